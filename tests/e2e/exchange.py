"""What the tests of the relay client's HTTP exchange share (test_exchange_*.py): the
driver's fixed node ID and body, the log lines it writes, and a relay case that checks the
shape of the requests."""

from support.cases import RelayCase

BODY = b'{"a":"b"}'
NODE_ID = "kel-test"
DEADLINE_ERROR = "no response within the 15s deadline"
CANCELLED_ERROR = "request cancelled: the node is stopping"
TOO_MANY_ERROR = "gave up after 10 requests, each answered with a redirect"


def accepted(url):
    return "register accepted for %s via %s" % (NODE_ID, url)


def rejected(url, text):
    return "register rejected for %s on %s: %s" % (NODE_ID, url, text)


def outbound(url, err):
    return "register outbound error for %s: %s" % (url, err)


class ExchangeCase(RelayCase):
    def assert_post(self, req, body=BODY):
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.body, body)
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Content-Length"), str(len(body)))
        self.assertIsNone(req.header("Expect"))

    def assert_bare_get(self, req):
        self.assertEqual(req.method, "GET")
        self.assertEqual(req.body, b"")
        self.assertIsNone(req.header("Content-Type"))
        self.assertIsNone(req.header("Content-Length"))

"""Kept connections that die without a word, as behind a home router that got a new
address or a NAT that forgot its table: in a network of the test's own, nftables drops
every packet of the node's kept connections, while new connections still get through."""

import os
import signal
import tempfile
import unittest

from support import certs, netns
from support.cases import NodeCase
from support.nginx import Nginx
from support.relay import Reply


def setUpModule():
    netns.enter_private_network()


def register_arrivals(relay):
    return [r for r in relay.requests if r.method == "POST" and r.path == "/api/nodes/register"]


class DeadConnectionTest(NodeCase):
    def tearDown(self):
        netns.heal()
        super().tearDown()

    def relay(self, host, *scripts):
        r = self.new_relay(host=host)
        for method, path, *replies in scripts:
            r.script(method, path, *replies)
        return r

    def nginx(self, backend=None):
        """nginx over HTTP/2 on 127.0.0.5; with `backend`, registrations go to that relay."""
        tmp = tempfile.mkdtemp(dir=self.dir)
        ca = certs.make_ca(tmp)
        cert, key = certs.make_cert(tmp, ca, names=("127.0.0.5",))
        extra = ""
        if backend:
            extra = "    location /api/nodes/register { proxy_pass %s; }\n" % backend.url
        n = Nginx(os.path.join(tmp, "ng"), cert, key, http2=True, hosts=["127.0.0.5"],
                  http="  keepalive_timeout 300s;", locations=extra).start()
        self.addCleanup(n.stop)
        return n, ca.cert_path

    def cycle_span(self, relays, cycle):
        """Seconds from the cycle's first request to its last, as the servers saw them."""
        times = []
        for r in relays:
            times += [q.time for q in r.requests[3 * (cycle - 1):3 * cycle]]
        return max(times) - min(times)

    def test_connections_that_die_between_cycles_cost_the_next_cycle_nothing(self):
        relays = [self.relay("127.0.0.%d" % i) for i in (2, 3, 4)]
        h2, ca = self.nginx()
        urls = [r.url for r in relays] + [h2.url]
        node = self.start(urls, env={"SSL_CERT_FILE": ca})
        node.wait_line(r"mailbox poll via %s: " % h2.url, timeout=20)
        first_span = self.cycle_span(relays, 1)
        kept = []
        for r in relays:
            kept += netns.connections_to(r.url.split("//")[1].split(":")[0], r.port)
        kept += netns.connections_to("127.0.0.5", h2.port)
        self.assertEqual(len(kept), 4, "one kept connection a relay")
        netns.drop_connections(kept)

        node.wait_line(r"mailbox poll via %s: " % h2.url, count=2, timeout=40)
        for u in urls:
            node.wait_line(r"register accepted for .* via %s/" % u, count=2, timeout=1)
            node.wait_line(r"heartbeat accepted for .* via %s/" % u, count=2, timeout=1)
        self.assertFalse([l for l in node.lines if " error " in l], node.lines)
        for r in relays:
            self.assertEqual(len(r.requests), 6)
            first = {q.conn_id for q in r.requests[:3]}
            second = {q.conn_id for q in r.requests[3:]}
            self.assertEqual(len(first), 1)
            self.assertEqual(len(second), 1)
            self.assertNotEqual(first, second, "the dead connection was not used again")
        self.assertLessEqual(self.cycle_span(relays, 2), first_span + 2,
                             "the second cycle took longer than the first and 2 s")
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)

    def test_an_answer_lost_with_its_connection_is_asked_for_again_and_a_slow_one_waited_for(
            self):
        # The second registration at `lost`, and at the server behind the HTTP/2 `front`,
        # is answered after 2 s into a connection dropped as soon as the request has come;
        # `slow` takes 12 s over its first.
        def delayed_second():
            return ("POST", "/api/nodes/register", Reply(), Reply(delay=2.0), Reply())
        lost = self.relay("127.0.0.2", delayed_second())
        backend = self.relay("127.0.0.4", delayed_second())
        front, ca = self.nginx(backend)
        slow = self.relay("127.0.0.3", ("POST", "/api/nodes/register", Reply(delay=12.0),
                                        Reply()))
        node = self.start([slow.url, lost.url, front.url], env={"SSL_CERT_FILE": ca})
        node.wait_line(r"register accepted for .* via %s/" % slow.url, timeout=20)
        self.assertEqual(len(register_arrivals(slow)), 1, "the slow relay was asked again")
        self.assertEqual({q.conn_id for q in slow.requests}, {slow.requests[0].conn_id})
        node.wait_line(r"mailbox poll via %s: " % front.url, timeout=20)

        for server, host, port in ((lost, "127.0.0.2", lost.port),
                                   (backend, "127.0.0.5", front.port)):
            with server.lock:
                while len(register_arrivals(server)) < 2:
                    server.lock.wait(30)
            netns.drop_connections(netns.connections_to(host, port))
        node.wait_line(r"mailbox poll via %s: " % front.url, count=2, timeout=30)
        for server, url in ((lost, lost.url), (backend, front.url)):
            regs = register_arrivals(server)
            self.assertEqual(len(regs), 3, "sent once more, and only once")
            self.assertLess(regs[2].time - regs[1].time, 9.5, "asked again within 10 s")
            node.wait_line(r"register accepted for .* via %s/" % url, count=2, timeout=1)
        self.assertNotEqual(register_arrivals(lost)[1].conn_id,
                            register_arrivals(lost)[2].conn_id)
        self.assertEqual(front.connections(), 2, front.log_entries())
        # Scripted registrations are not recorded, so `lost` refuses its heartbeats: but
        # they are sent.
        node.wait_line(r"heartbeat rejected for .* on %s/" % lost.url, count=2, timeout=1)
        node.send(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()

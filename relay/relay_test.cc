#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/fd.h"
#include "common/test_util.h"
#include "relay/exchange.h"
#include "relay/status_text.h"
#include "relay/url_check.h"

namespace tavrin {
namespace {

const char* checkName(EndpointCheck c) {
  switch (c) {
    case EndpointCheck::Ok:
      return "Ok";
    case EndpointCheck::BuildError:
      return "BuildError";
    case EndpointCheck::SendError:
      return "SendError";
  }
  return "?";
}

struct CheckCase {
  const char* URL;
  EndpointCheck Want;
  const char* Err;  // exact text; "" for Ok
};

void runCheckCases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.URL);
    Error err{"stale"};
    EXPECT_STREQ(checkName(checkEndpoint(c.URL, &err)), checkName(c.Want));
    EXPECT_EQ(err.Message, c.Err);
  }
}

TEST(CheckEndpointTest, BuildErrors) {
  runCheckCases({
      {"http://h/a\nb", EndpointCheck::BuildError, "the URL holds the control character 0x0a"},
      {"\thttp://h/", EndpointCheck::BuildError, "the URL holds the control character 0x09"},
      {"http://h/\x7f", EndpointCheck::BuildError, "the URL holds the control character 0x7f"},
      {"example.org/\x01", EndpointCheck::BuildError, "the URL holds the control character 0x01"},
      {"http://h/%zz", EndpointCheck::BuildError,
       "the URL holds a \"%\" that is not followed by two hex digits"},
      {"http://h/a%4", EndpointCheck::BuildError,
       "the URL holds a \"%\" that is not followed by two hex digits"},
      {"http://h/?q=%", EndpointCheck::BuildError,
       "the URL holds a \"%\" that is not followed by two hex digits"},
      {"http://u:p%g1@h/", EndpointCheck::BuildError,
       "the URL holds a \"%\" that is not followed by two hex digits"},
      {"ftp://h/#%", EndpointCheck::BuildError,
       "the URL holds a \"%\" that is not followed by two hex digits"},
      {":foo", EndpointCheck::BuildError, "the URL begins with \":\", leaving its scheme empty"},
      {"://h/x", EndpointCheck::BuildError, "the URL begins with \":\", leaving its scheme empty"},
      {"127.0.0.1:80/x", EndpointCheck::BuildError,
       "the URL has no scheme but a \":\" before its first \"/\""},
      {"1http://h/", EndpointCheck::BuildError,
       "the URL has no scheme but a \":\" before its first \"/\""},
      {"h_x:80/x", EndpointCheck::BuildError,
       "the URL has no scheme but a \":\" before its first \"/\""},
      {"[::1]:80", EndpointCheck::BuildError,
       "the URL has no scheme but a \":\" before its first \"/\""},
      {"http://h:abc/x", EndpointCheck::BuildError, "the port \"abc\" is not a number"},
      {"http://h:80x/", EndpointCheck::BuildError, "the port \"80x\" is not a number"},
      {"https://h:-1", EndpointCheck::BuildError, "the port \"-1\" is not a number"},
      {"http://u:p@h: 80/", EndpointCheck::BuildError, "the port \" 80\" is not a number"},
      {"http://[::1]:8o/", EndpointCheck::BuildError, "the port \"8o\" is not a number"},
      {"http://[::1/x", EndpointCheck::BuildError,
       "the host \"[::1\" lacks the \"]\" that closes its IPv6 address"},
      {"http://[::1]x/", EndpointCheck::BuildError,
       "\"x\" after the IPv6 address \"[::1]\" is not a port"},
      {"http://ho st/", EndpointCheck::BuildError,
       "the host \"ho st\" holds \" \", which no host name may hold"},
      {"http://u:p@h<x:80/", EndpointCheck::BuildError,
       "the host \"h<x\" holds \"<\", which no host name may hold"},
      {"http://h{/", EndpointCheck::BuildError,
       "the host \"h{\" holds \"{\", which no host name may hold"},
      {"http://h|/", EndpointCheck::BuildError,
       "the host \"h|\" holds \"|\", which no host name may hold"},
      {"http://h\\x/", EndpointCheck::BuildError,
       "the host \"h\\x\" holds \"\\\", which no host name may hold"},
      {"https://h^", EndpointCheck::BuildError,
       "the host \"h^\" holds \"^\", which no host name may hold"},
      {"http://`h", EndpointCheck::BuildError,
       "the host \"`h\" holds \"`\", which no host name may hold"},
      {"http://h\"/", EndpointCheck::BuildError,
       "the host \"h\"\" holds \"\"\", which no host name may hold"},
      {"ftp://a b/", EndpointCheck::BuildError,
       "the host \"a b\" holds \" \", which no host name may hold"},
      {"//ho st/x", EndpointCheck::BuildError,
       "the host \"ho st\" holds \" \", which no host name may hold"},
  });
}

TEST(CheckEndpointTest, SendErrors) {
  const char* noScheme = "the URL has no scheme; it must begin with http:// or https://";
  runCheckCases({
      {"example.org/x", EndpointCheck::SendError, noScheme},
      {"", EndpointCheck::SendError, noScheme},
      {"localhost", EndpointCheck::SendError, noScheme},
      {"//h/x", EndpointCheck::SendError, noScheme},
      {"h/x y", EndpointCheck::SendError, noScheme},
      {"example.org/x?y=a:b", EndpointCheck::SendError, noScheme},
      {"example.org/a:b", EndpointCheck::SendError, noScheme},
      {"h?x:y", EndpointCheck::SendError, noScheme},
      {"h#x:y", EndpointCheck::SendError, noScheme},
      {"localhost:80/x", EndpointCheck::SendError,
       "the scheme \"localhost\" is neither http nor https"},
      {"ftp://h/x", EndpointCheck::SendError, "the scheme \"ftp\" is neither http nor https"},
      {"file:///etc/passwd", EndpointCheck::SendError,
       "the scheme \"file\" is neither http nor https"},
      {"mailto:a@b", EndpointCheck::SendError, "the scheme \"mailto\" is neither http nor https"},
      {"git+ssh://h/x", EndpointCheck::SendError,
       "the scheme \"git+ssh\" is neither http nor https"},
      {"httpx://h/", EndpointCheck::SendError, "the scheme \"httpx\" is neither http nor https"},
      {"http:///x", EndpointCheck::SendError, "the URL names no host"},
      {"http://", EndpointCheck::SendError, "the URL names no host"},
      {"https:x", EndpointCheck::SendError, "the URL names no host"},
      {"http:/x", EndpointCheck::SendError, "the URL names no host"},
      {"http://u:p@/x", EndpointCheck::SendError, "the URL names no host"},
      {"http://:80/x", EndpointCheck::SendError, "the URL names no host"},
      {"http://?x", EndpointCheck::SendError, "the URL names no host"},
  });
}

TEST(CheckEndpointTest, SendableURLs) {
  runCheckCases({
      {"http://127.0.0.1:8080/api/nodes/register", EndpointCheck::Ok, ""},
      {"https://backend.example.org/mailbox?name=kel-0123456789ab", EndpointCheck::Ok, ""},
      {"HTTP://H", EndpointCheck::Ok, ""},
      {"hTTpS://h/", EndpointCheck::Ok, ""},
      {"http://u:p@h/x", EndpointCheck::Ok, ""},
      {"http://a@b:c@h/", EndpointCheck::Ok, ""},
      {"http://h:/x", EndpointCheck::Ok, ""},
      {"http://h:99999/x", EndpointCheck::Ok, ""},
      {"http://[::1]/", EndpointCheck::Ok, ""},
      {"http://[::1]:80/x", EndpointCheck::Ok, ""},
      {"http://b\u00fccher.example/", EndpointCheck::Ok, ""},
      {"http://%41/", EndpointCheck::Ok, ""},
      {"http://a-b._~!$&'()*+,;=c/", EndpointCheck::Ok, ""},
      {"http://h/a b<>{}|\\^`\"", EndpointCheck::Ok, ""},
      {"http://h/%41?q=%7e#f", EndpointCheck::Ok, ""},
      {"http://h?q=a:b", EndpointCheck::Ok, ""},
      {"http://h#f", EndpointCheck::Ok, ""},
  });
}

struct TextCase {
  const char* In;
  const char* Want;
};

// Checks `f(In) == Want` for each case.
template <typename F>
void expectEach(F f, std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(f(c.In), c.Want);
  }
}

TEST(URLSchemeTest, TakesTheTextBeforeTheFirstColon) {
  expectEach(urlScheme, {
                            {"http://h/", "http"},
                            {"HTTPS://h", "HTTPS"},
                            {"a+b-c.d:x", "a+b-c.d"},
                            {"localhost:80/x", "localhost"},
                            {"127.0.0.1:80", ""},
                            {"/x:y", ""},
                            {"x/y:z", ""},
                            {":x", ""},
                            {"", ""},
                            {"h", ""},
                            {"h_x:1", ""},
                        });
}

TEST(EncodeURLForSendingTest, EscapesWhatTheClientRefuses) {
  expectEach(encodeURLForSending,
             {
                 {"http://h/a b", "http://h/a%20b"},
                 {"http://h/\xc3\xbc", "http://h/%C3%BC"},
                 {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                 {"http://h/%41%20x?a=%7E", "http://h/%41%20x?a=%7E"},
                 {"http://h/a!$&'()*+,;=:@b~", "http://h/a!$&'()*+,;=:@b~"},
                 {"http://h?x y#f g", "http://h?x%20y#f%20g"},
                 {"http://a b:c d@h/", "http://a%20b:c%20d@h/"},
                 {"http://a@b:c@h/p", "http://a%40b:c@h/p"},
                 {"http://u:p<@h/", "http://u:p<@h/"},
                 {"http://b\u00fccher.example/\xc3\xbc", "http://b\u00fccher.example/%C3%BC"},
                 {"/rel ative?q=a b", "/rel%20ative?q=a%20b"},
                 {"//h x/p q", "//h x/p%20q"},
                 {"x y", "x%20y"},
                 {"", ""},
             });
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  expectEach(redactURL, {
                            {"http://u:p@h/p", "http://u:xxxxx@h/p"},
                            {"https://u:secret@127.0.0.1:8443", "https://u:xxxxx@127.0.0.1:8443"},
                            {"http://u:p:q@h/", "http://u:xxxxx@h/"},
                            {"http://u:p@x@h/", "http://u:xxxxx@h/"},
                            {"http://u:@h/", "http://u:xxxxx@h/"},
                            {"http://u:p@h/x?next=a:b@c", "http://u:xxxxx@h/x?next=a:b@c"},
                            {"http://u@h/", "http://u@h/"},
                            {"http://h/a:b@c", "http://h/a:b@c"},
                            {"localhost:80/x", "localhost:80/x"},
                            {"", ""},
                        });
}

TEST(MaskPasswordOfTest, HidesAProxysPasswordWhereverItsUserInfoStands) {
  const struct {
    const char* URL;
    const char* Text;
    const char* Want;
  } cases[] = {
      {"ftp://u:s3cret@127.0.0.1:1", "Unsupported proxy scheme for 'ftp://u:s3cret@127.0.0.1:1'",
       "Unsupported proxy scheme for 'ftp://u:xxxxx@127.0.0.1:1'"},
      {"u:s3cret@proxy:3128", "at u:s3cret@proxy:3128 and again u:s3cret@proxy",
       "at u:xxxxx@proxy:3128 and again u:xxxxx@proxy"},
      {"http://u:p@x@h:1/", "proxy u:p@x@h", "proxy u:xxxxx@h"},
      {"http://u@h:1", "proxy http://u@h:1 refused", "proxy http://u@h:1 refused"},
      {"http://h:1", "s3cret", "s3cret"},
      {"http://u:s3cret@h:1", "Failed to connect to h port 1", "Failed to connect to h port 1"},
      {"", "text", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(maskPasswordOf(c.URL, c.Text), c.Want);
  }
}

TEST(ReasonPhraseTest, KnowsTheRegisteredCodes) {
  struct Case {
    int Code;
    const char* Want;
  } cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Content Too Large"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(reasonPhrase(c.Code), c.Want);
  }
  std::set<int> registered;
  for (auto [from, to] : std::vector<std::pair<int, int>>{{100, 103},
                                                          {200, 208},
                                                          {226, 226},
                                                          {300, 305},
                                                          {307, 308},
                                                          {400, 418},
                                                          {421, 426},
                                                          {428, 429},
                                                          {431, 431},
                                                          {451, 451},
                                                          {500, 508},
                                                          {510, 511}}) {
    for (int code = from; code <= to; ++code) registered.insert(code);
  }
  for (int code = -1; code < 1000; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(reasonPhrase(code).empty(), registered.count(code) == 0);
  }
}

TEST(StatusTextTest, KeepsHTTP1LinesAndNamesHTTP2Codes) {
  struct Case {
    const char* Line;
    int Code;
    const char* Want;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 299 Fine By Me\r\n", 299, "299 Fine By Me"},
      {"HTTP/1.1 404\r\n", 404, "404"},
      {"HTTP/1.1 404 \r\n", 404, "404 "},
      {"HTTP/1.1 404  Two  Spaces \r\n", 404, "404  Two  Spaces "},
      {"HTTP/1.0 418 Teapot Ten\r\n", 418, "418 Teapot Ten"},
      {"HTTP/1.1 404 Bare LF\n", 404, "404 Bare LF"},
      {"HTTP/1.1 200 Gr\xc3\xbc\xc3\x9f\r\n", 200, "200 Gr\xc3\xbc\xc3\x9f"},
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/2 404 \r\n", 404, "404 Not Found"},
      {"HTTP/2 299 \r\n", 299, "299 "},
      {"HTTP/2 418 \r\n", 418, "418 I'm a teapot"},
      {"HTTP/2 204 \r\n", 204, "204 No Content"},
      {"HTTP/3 503 \r\n", 503, "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(statusText(c.Line, c.Code), c.Want);
  }
}

// Standard error sent to a file for one scope, for checking log lines.
struct CapturedStderr {
  CapturedStderr() {
    std::fflush(stderr);
    saved_.reset(dup(STDERR_FILENO));
    std::string path = dir_.Path + "/stderr";
    file_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    dup2(file_.get(), STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }
  void restore() {
    if (!saved_.valid()) return;
    dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }
  // The lines written so far, each without its "YYYY/MM/DD hh:mm:ss " prefix.
  std::vector<std::string> messages() {
    restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(file_.get(), 0, SEEK_SET);
    while ((n = read(file_.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  ScopedTempDir dir_;
  UniqueFD saved_;
  UniqueFD file_;
};

// Exchanges that end before anything is sent: nothing here needs a network.
TEST(PostJSONTest, LogsURLFaultsInOneLine) {
  struct Case {
    const char* Endpoint;
    const char* Want;
  } cases[] = {
      {"127.0.0.1:9/api/nodes/register",
       "register request error for 127.0.0.1:9/api/nodes/register: the URL has no scheme but a "
       "\":\" before its first \"/\""},
      {"http://u:secret@h:x/api/nodes/register",
       "register request error for http://u:xxxxx@h:x/api/nodes/register: the port \"x\" is not "
       "a number"},
      {"localhost:9/api/nodes/register",
       "register outbound error for localhost:9/api/nodes/register: the scheme \"localhost\" is "
       "neither http nor https"},
      {"example.org/api/nodes/register",
       "register outbound error for example.org/api/nodes/register: the URL has no scheme; it "
       "must begin with http:// or https://"},
      {"ftp://u:secret@h/api/nodes/register",
       "register outbound error for ftp://u:xxxxx@h/api/nodes/register: the scheme \"ftp\" is "
       "neither http nor https"},
      {"http:///api/nodes/register",
       "register outbound error for http:///api/nodes/register: the URL names no host"},
  };
  const JSONMap payload = {{"a", JSONValue::text("b")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Endpoint);
    Context ctx;
    CapturedStderr captured;
    EXPECT_FALSE(postJSON(&ctx, c.Endpoint, payload, "kel-test", "register"));
    EXPECT_EQ(captured.messages(), std::vector<std::string>{c.Want});
  }
}

TEST(PostJSONTest, FailsAtOnceOnceStopped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFD readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
  Context ctx;
  ctx.StopFD = readEnd.get();
  const JSONMap payload = {{"a", JSONValue::text("b")}};
  CapturedStderr captured;
  // The port is never connected to: the stop is seen before anything is sent.
  EXPECT_FALSE(
      postJSON(&ctx, "http://127.0.0.1:9/api/nodes/heartbeat", payload, "kel-test", "heartbeat"));
  EXPECT_TRUE(ctx.Cancelled);
  EXPECT_FALSE(postJSON(&ctx, "127.0.0.1:9/x", payload, "kel-test", "heartbeat"));
  EXPECT_EQ(captured.messages(),
            (std::vector<std::string>{
                "heartbeat outbound error for http://127.0.0.1:9/api/nodes/heartbeat: request "
                "cancelled: the node is stopping",
                "heartbeat request error for 127.0.0.1:9/x: the URL has no scheme but a \":\" "
                "before its first \"/\""}));
  // The stop is seen, never consumed.
  char c;
  EXPECT_EQ(read(readEnd.get(), &c, 1), 1);
}

TEST(HTTPExchangeTest, ReportsBuildAndSendFaultsApart) {
  Context ctx;
  HTTPClientScope client(1);
  HTTPOutcome out;
  const auto start = std::chrono::steady_clock::now();
  httpExchange(&ctx, HTTPMethod::Get, "http://h/%zz", {}, start, &out);
  EXPECT_EQ(out.Ended, HTTPOutcome::End::NotBuilt);
  EXPECT_EQ(out.Err.Message, "the URL holds a \"%\" that is not followed by two hex digits");

  httpExchange(&ctx, HTTPMethod::Get, "gopher://h/", {}, start, &out);
  EXPECT_EQ(out.Ended, HTTPOutcome::End::NoAnswer);
  EXPECT_EQ(out.Err.Message, "the scheme \"gopher\" is neither http nor https");
}

}  // namespace
}  // namespace tavrin

/*
 * Table-driven tests of the proxy rules. Each case passes nullptr for every proxy variable, sets
 * its own variables and compiles rules from the process environment through
 * proxyEnvFromEnvironment and compileProxyRules. It then compares proxyFor's answer with the
 * case's expected value. runNoProxyCases widens rows about the no-proxy list into full cases with
 * both http_proxy and https_proxy set.
 */
#include "relay/proxy.h"

#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"

namespace tavrin {
namespace {

// Every variable the proxy code reads. Each case first clears all of them, so no variable left in
// the test's environment can change its result.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY",  "all_proxy",
                                           "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};

struct ProxyCase {
  std::vector<std::pair<const char*, const char*>> Env;  // all others unset
  const char* Scheme;
  const char* Host;
  int Port;          // 0: the scheme's own
  const char* Want;  // "": direct
};

std::string describe(const ProxyCase& c) {
  std::string s;
  // Used as the trace message, so a failing row shows its variables, scheme, host and port.
  for (const auto& [name, value] : c.Env) s.append(name).append("=").append(value).append(" ");
  return s + c.Scheme + "://" + c.Host + ":" + std::to_string(c.Port);
}

void runProxyCases(const std::vector<ProxyCase>& cases) {
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(describe(c));
    ScopedEnv env;
    for (const char* name : kProxyVariables) env.set(name, nullptr);
    for (const auto& [name, value] : c.Env) env.set(name, value);
    ProxyRules rules = compileProxyRules(proxyEnvFromEnvironment());
    EXPECT_EQ(proxyFor(rules, c.Scheme, c.Host, c.Port), c.Want);
  }
}

constexpr const char* kProxy = "http://proxy.test:3128";
constexpr const char* kOther = "http://other.test:8080";
// The proxy text is returned as given whatever its scheme, so a socks5h URL is a valid expected
// answer for an http request.
constexpr const char* kAll = "socks5h://all.test:1080";
// Any REQUEST_METHOD that is not empty marks the process as CGI.
constexpr std::pair<const char*, const char*> kCGI{"REQUEST_METHOD", "GET"};

// The last row shows that a non-empty NO_PROXY is taken whole. no_proxy's "h" is never consulted,
// so "h" is proxied.
TEST(ProxyForTest, VariablesUpperCaseFirstAndTheFirstNotEmptyWins) {
  runProxyCases({
      {{{"HTTP_PROXY", kProxy}}, "http", "h", 0, kProxy},
      {{{"http_proxy", kProxy}}, "http", "h", 0, kProxy},
      {{{"HTTP_PROXY", kProxy}, {"http_proxy", kOther}}, "http", "h", 0, kProxy},
      {{{"HTTP_PROXY", ""}, {"http_proxy", kOther}}, "http", "h", 0, kOther},
      {{{"HTTPS_PROXY", kProxy}}, "https", "h", 0, kProxy},
      {{{"https_proxy", kProxy}}, "https", "h", 0, kProxy},
      {{{"HTTPS_PROXY", kProxy}, {"https_proxy", kOther}}, "https", "h", 0, kProxy},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", kOther}}, "https", "h", 0, kOther},
      {{{"http_proxy", "proxy.test:3128"}}, "http", "h", 0, "proxy.test:3128"},  // as given
      {{{"http_proxy", kProxy}, {"NO_PROXY", "h"}}, "http", "h", 0, ""},
      {{{"http_proxy", kProxy}, {"no_proxy", "h"}}, "http", "h", 0, ""},
      {{{"http_proxy", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "h"}}, "http", "h", 0, ""},
      {{{"http_proxy", kProxy}, {"NO_PROXY", "x"}, {"no_proxy", "h"}}, "http", "h", 0, kProxy},
  });
}

// A REQUEST_METHOD set to "" reads as unset, so the last row is not CGI and HTTP_PROXY applies.
TEST(ProxyForTest, UnderCGIUpperCaseHTTPProxyIsIgnored) {
  runProxyCases({
      {{kCGI, {"HTTP_PROXY", kProxy}}, "http", "h", 0, ""},
      {{kCGI, {"HTTP_PROXY", kProxy}, {"http_proxy", kOther}}, "http", "h", 0, kOther},
      {{kCGI, {"HTTP_PROXY", kProxy}, {"ALL_PROXY", kAll}}, "http", "h", 0, kAll},
      {{kCGI, {"HTTPS_PROXY", kProxy}}, "https", "h", 0, kProxy},
      {{{"REQUEST_METHOD", ""}, {"HTTP_PROXY", kProxy}}, "http", "h", 0, kProxy},  // not CGI
  });
}

// ALL_PROXY fills in only for a scheme with no proxy of its own. With HTTP_PROXY set, http uses it
// and https falls back to ALL_PROXY.
TEST(ProxyForTest, AllProxyServesEitherSchemeLast) {
  runProxyCases({
      {{{"ALL_PROXY", kAll}}, "http", "h", 0, kAll},
      {{{"ALL_PROXY", kAll}}, "https", "h", 0, kAll},
      {{{"all_proxy", kAll}}, "https", "h", 0, kAll},
      {{{"ALL_PROXY", kAll}, {"all_proxy", kOther}}, "http", "h", 0, kAll},
      {{{"ALL_PROXY", ""}, {"all_proxy", kOther}}, "http", "h", 0, kOther},
      {{{"HTTP_PROXY", kProxy}, {"ALL_PROXY", kAll}}, "http", "h", 0, kProxy},
      {{{"HTTP_PROXY", kProxy}, {"ALL_PROXY", kAll}}, "https", "h", 0, kAll},
      {{{"https_proxy", kOther}, {"ALL_PROXY", kAll}}, "https", "h", 0, kOther},
      {{{"ALL_PROXY", kAll}, {"NO_PROXY", "h"}}, "https", "h", 0, ""},
  });
}

// An empty or unknown scheme goes direct even with ALL_PROXY set, and the letter case of the
// scheme is ignored.
TEST(ProxyForTest, EachSchemeItsOwnProxyAndNoneForOthers) {
  runProxyCases({
      {{{"https_proxy", kProxy}}, "http", "h", 0, ""},
      {{{"http_proxy", kProxy}}, "https", "h", 0, ""},
      {{{"http_proxy", kProxy}, {"https_proxy", kOther}}, "https", "h", 0, kOther},
      {{{"http_proxy", kProxy}, {"https_proxy", kOther}, {"ALL_PROXY", kAll}}, "ftp", "h", 0, ""},
      {{{"ALL_PROXY", kAll}}, "", "h", 0, ""},
      {{{"http_proxy", kProxy}}, "HTTP", "h", 0, kProxy},
      {{{"https_proxy", kProxy}}, "HttpS", "h", 0, kProxy},
  });
}

// Rows for the no-proxy list, with http_proxy and https_proxy both set.
struct NoProxyCase {
  const char* NoProxy;
  const char* Scheme;
  const char* Host;
  int Port;  // 0: the scheme's own
  bool Direct;
};

void runNoProxyCases(const std::vector<NoProxyCase>& cases) {
  std::vector<ProxyCase> full;
  for (const NoProxyCase& c : cases) {
    // Direct rows expect "" and the others expect kProxy. NO_PROXY is set even when it is empty,
    // which reads the same as unset.
    full.push_back({{{"http_proxy", kProxy}, {"https_proxy", kProxy}, {"NO_PROXY", c.NoProxy}},
                    c.Scheme,
                    c.Host,
                    c.Port,
                    c.Direct ? "" : kProxy});
  }
  runProxyCases(full);
}

TEST(ProxyForTest, LocalhostAndLoopbackAreNeverProxied) {
  runNoProxyCases({
      {"", "http", "localhost", 0, true},
      {"", "http", "LocalHost", 8080, true},
      {"", "https", "127.0.0.1", 0, true},
      {"", "http", "127.255.1.2", 0, true},
      {"", "http", "::1", 0, true},
      {"", "http", "::ffff:127.0.0.1", 0, true},
      {"", "http", "localhost.test", 0, false},
      {"", "http", "128.0.0.1", 0, false},
      {"", "http", "::2", 0, false},
      {"", "http", "::ffff:128.0.0.1", 0, false},
  });
  runProxyCases({{{{"ALL_PROXY", kAll}}, "http", "127.0.0.2", 0, ""}});
}

// "a.test," leaves an empty trailing entry, which is skipped. Spaces and tabs around entries are
// trimmed. "*h.test" is a literal domain that matches no real name.
TEST(ProxyForTest, NoProxyStarAndListForm) {
  runNoProxyCases({
      {"*", "http", "any.test", 0, true},
      {"*", "https", "10.1.2.3", 0, true},
      {"a.test, *", "http", "b.test", 0, true},
      {" , a.test ,, h.test\t", "http", "h.test", 0, true},
      {"H.Test", "http", "h.test", 0, true},
      {"h.test", "http", "WWW.H.TEST", 0, true},
      {"a.test,", "http", "h.test", 0, false},
      {"*h.test", "http", "h.test", 0, false},  // not "*" alone
  });
}

TEST(ProxyForTest, NoProxyNetworks) {
  runNoProxyCases({
      {"10.0.0.0/8", "http", "10.1.2.3", 0, true},
      {"10.0.0.0/8", "http", "11.0.0.1", 0, false},
      {"10.0.0.0/8", "http", "::ffff:10.9.9.9", 0, true},
      {"10.0.0.0/8", "http", "10.test", 0, false},
      {"10.1.2.3/8", "http", "10.200.0.1", 0, true},
      {"192.168.1.0/24", "http", "192.168.1.255", 0, true},
      {"192.168.1.0/24", "http", "192.168.2.1", 0, false},
      {"192.168.1.128/25", "http", "192.168.1.127", 0, false},
      {"1.2.3.4/32", "http", "1.2.3.4", 0, true},
      {"0.0.0.0/0", "https", "8.8.8.8", 0, true},
      {"fd00::/8", "http", "fd12:3456::1", 0, true},
      {"fd00::/8", "http", "fe80::1", 0, false},
      {"2001:db8::/32", "http", "2001:DB8:1::5", 0, true},
      {"::/0", "http", "1.2.3.4", 0, false},  // an IPv6 network holds no IPv4 address
      {"10.0.0.0/33,10.0.0.0/x,10.0.0.0/,10.0.0.0/-1", "http", "10.0.0.1", 0, false},
  });
}

TEST(ProxyForTest, NoProxyAddressesWithAndWithoutPort) {
  runNoProxyCases({
      {"1.2.3.4", "http", "1.2.3.4", 0, true},
      {"1.2.3.4", "http", "1.2.3.4", 8080, true},
      {"1.2.3.4", "http", "1.2.3.5", 0, false},
      {"1.2.3.4", "http", "::ffff:1.2.3.4", 0, true},
      {"1.2.3.4:8080", "http", "1.2.3.4", 8080, true},
      {"1.2.3.4:8080", "http", "1.2.3.4", 0, false},
      {"1.2.3.4:80", "http", "1.2.3.4", 0, true},
      {"1.2.3.4:80", "https", "1.2.3.4", 0, false},
      {"[2001:db8::1]:443", "https", "2001:db8::1", 0, true},
      {"[2001:db8::1]:443", "https", "2001:db8::1", 8443, false},
      {"2001:db8::1", "http", "2001:db8:0::1", 0, true},
      {"[2001:db8::1]", "http", "2001:db8::1", 0, true},
  });
}

// A leading "." or "*." leaves out the domain itself. A port on a domain entry applies to the
// names below it too.
TEST(ProxyForTest, NoProxyDomainsWithAndWithoutPort) {
  runNoProxyCases({
      {"example.com", "http", "example.com", 0, true},
      {"example.com", "http", "a.example.com", 0, true},
      {"example.com", "http", "b.a.example.com", 0, true},
      {"example.com", "http", "badexample.com", 0, false},
      {"example.com", "http", "example.com.test", 0, false},
      {".example.com", "http", "example.com", 0, false},
      {".example.com", "http", "a.example.com", 0, true},
      {"*.example.com", "http", "example.com", 0, false},
      {"*.example.com", "http", "a.example.com", 0, true},
      {"example.com:8080", "http", "example.com", 8080, true},
      {"example.com:8080", "http", "a.example.com", 8080, true},
      {"example.com:8080", "http", "example.com", 0, false},
      {"example.com:80", "http", "example.com", 0, true},
      {"example.com:443", "https", "example.com", 0, true},
      {"example.com:80", "https", "example.com", 0, false},
      {".example.com:8080", "http", "a.example.com", 8080, true},
      {".example.com:8080", "http", "a.example.com", 80, false},
      {"example.com:", "http", "example.com", 8080, true},  // no port after the colon: any
  });
}

// Every entry here is refused. ":80" has an empty host and "http" is not a number. 99999 and 0
// fall outside 1..65535, and "*." and "." leave no name. "[h.test]" is bracketed but not an
// address, and "[::1" has no "]". "80x" has trailing text, and -1 is below 1.
TEST(ProxyForTest, MalformedNoProxyEntriesAreSkipped) {
  runNoProxyCases({
      {":80", "http", "h.test", 0, false},
      {":80,h.test", "http", "h.test", 0, true},
      {"h.test:http", "http", "h.test", 0, false},
      {"h.test:99999", "http", "h.test", 0, false},
      {"h.test:0", "http", "h.test", 0, false},
      {"*.,.,[h.test]:80,[::1", "http", "h.test", 0, false},
      {"[1.2.3.4]:80x,1.2.3.4:-1", "http", "1.2.3.4", 0, false},
  });
}

}  // namespace
}  // namespace tavrin

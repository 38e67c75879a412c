// Which proxy, if any, a request to a relay goes through, by the usual
// environment variables. Pure: the environment is read once, into a record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The proxy variables as the environment holds them; "" when unset.
struct ProxyEnv {
  std::string HTTPProxy;        // HTTP_PROXY
  std::string HTTPProxyLower;   // http_proxy
  std::string HTTPSProxy;       // HTTPS_PROXY
  std::string HTTPSProxyLower;  // https_proxy
  std::string AllProxy;         // ALL_PROXY
  std::string AllProxyLower;    // all_proxy
  std::string NoProxy;          // NO_PROXY
  std::string NoProxyLower;     // no_proxy
  std::string RequestMethod;    // REQUEST_METHOD: not empty when run as a CGI program
};

// One entry of the no-proxy list, compiled.
struct NoProxyEntry {
  enum class Kind { Address, Network, Domain };
  Kind Type = Kind::Domain;
  // Address and Network: 16 bytes, an IPv4 address in its IPv4-mapped form
  // (::ffff:a.b.c.d), so that both spellings of it are one.
  unsigned char Address[16] = {};
  int PrefixBits = 128;       // Network: the leading bits of Address that count
  std::string Domain;         // Domain: lower case, without a leading "." or "*."
  bool DomainItself = false;  // Domain: matches Domain as well as the names below it
  int Port = 0;               // 0: any port
};

// What compileProxyRules makes of a ProxyEnv.
struct ProxyRules {
  std::string HTTPProxy;    // for http URLs; "" for none
  std::string HTTPSProxy;   // for https URLs; "" for none
  bool NoProxyAll = false;  // the no-proxy list held "*"
  std::vector<NoProxyEntry> NoProxy;
};

// Returns the proxy variables of this process's environment.
ProxyEnv proxyEnvFromEnvironment();

// Returns the rules `env` sets. Of each pair of variables the upper-case one
// is taken first and the first that is not empty wins, except that under CGI
// (`RequestMethod` not empty) HTTP_PROXY is ignored, since it would carry a
// request's "Proxy:" header. ALL_PROXY serves either scheme that has no
// proxy of its own. The no-proxy list is split at commas, each entry trimmed
// and lower-cased; empty and malformed entries (such as ":80") are skipped.
// An entry is "*" (every host), an IPv4 or IPv6 network in CIDR notation, an
// IP address with an optional port ("1.2.3.4:8080", "[::1]:443"), or a
// domain with an optional port: "example.com" covers it and every name
// below it, ".example.com" and "*.example.com" only the names below it.
ProxyRules compileProxyRules(const ProxyEnv& env);

// Returns the proxy for a request to `host` (lower or upper case, IPv6
// without brackets) on `port` (0 or less: the scheme's own, 80 or 443) by
// `scheme` ("http" or "https", any letter case), as the variable gave it;
// "" for a direct connection. Other schemes, "localhost" and loopback
// addresses (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) are never proxied.
std::string proxyFor(const ProxyRules& rules, std::string_view scheme, std::string_view host,
                     int port);

}  // namespace tavrin

/*
 * Turns the proxy environment variables into rules and picks a proxy for each request.
 * proxyEnvFromEnvironment reads the variables into a ProxyEnv. compileProxyRules then chooses one
 * proxy per scheme and parses each no-proxy entry into a NoProxyEntry. proxyFor checks a request's
 * scheme, then a loopback host, then those entries in order. IP addresses are compared in a
 * 16-byte form with IPv4 mapped, so either spelling of an IPv4 address meets the same entries.
 */
#include "relay/proxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace tavrin {
namespace {

// An unset variable and an empty one both give "", so in either case the next variable of a pair
// wins.
std::string getenvText(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

// Returns a reference to one of its arguments, so the result is valid only while both arguments
// live. compileProxyRules passes members of env.
const std::string& firstNotEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const unsigned char* address) {
  return std::equal(kMappedPrefix, kMappedPrefix + 12, address);
}

// Parses an IPv4 or IPv6 address into its 16-byte form (IPv4 mapped);
// `bits` is the width of the text's own family, 32 or 128.
bool parseAddress(const std::string& text, unsigned char out[16], int* bits = nullptr) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::copy(kMappedPrefix, kMappedPrefix + 12, out);
    std::copy(v4, v4 + 4, out + 12);
    if (bits != nullptr) *bits = 32;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out) == 1) {
    if (bits != nullptr) *bits = 128;
    return true;
  }
  return false;
}

// Reads all of `text` as a decimal number from `min` to `max`.
bool parseNumber(std::string_view text, int min, int max, int* out) {
  // More than five characters can never be a port or prefix length, so such text is refused before
  // parsing. from_chars accepts a leading '-', so "-1" is parsed and then refused by min.
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) return false;
  *out = n;
  return true;
}

bool prefixMatches(const unsigned char* a, const unsigned char* b, int bits) {
  // Whole bytes are compared first, then the top rest bits of the next byte. For 25 bits, whole is
  // 3 and mask is 0x80. With 128 bits, rest is 0, so a[16] is never read.
  int whole = bits / 8;
  if (!std::equal(a, a + whole, b)) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a[whole] & mask) == (b[whole] & mask);
}

// "10.0.0.0/8", "fd00::/8"; false for anything else.
bool parseNetwork(const std::string& entry, NoProxyEntry* out) {
  size_t slash = entry.find('/');
  int bits = 0;
  int prefix = 0;
  if (!parseAddress(entry.substr(0, slash), out->Address, &bits) ||
      !parseNumber(std::string_view(entry).substr(slash + 1), 0, bits, &prefix)) {
    return false;
  }
  out->Type = NoProxyEntry::Kind::Network;
  out->PrefixBits = prefix + (bits == 32 ? 96 : 0);
  return true;
}

// An address or a domain, each with an optional ":port"; false when malformed.
bool parseHostEntry(const std::string& entry, NoProxyEntry* out) {
  std::string host = entry;
  std::string_view port;
  bool bracketed = false;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(entry).substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = entry.substr(1, close - 1);
    port = rest.empty() ? rest : rest.substr(1);
    bracketed = true;
  } else if (size_t colon = entry.find(':');
             colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    // Only an entry with exactly one colon gets here, such as "h.test:8080". With two or more
    // colons the whole entry stays the host, as a bare IPv6 address.
    host = entry.substr(0, colon);
    port = std::string_view(entry).substr(colon + 1);
  }  // else no colon, or a bare IPv6 address
  if (host.empty()) return false;
  // An empty port after the colon leaves the entry for every port.
  if (!port.empty() && !parseNumber(port, 1, 65535, &out->Port)) return false;
  if (parseAddress(host, out->Address)) {
    out->Type = NoProxyEntry::Kind::Address;
    return true;
  }
  if (bracketed) return false;
  std::string_view name = host;
  // Only the '*' is removed, so "*.example.com" continues as ".example.com" and takes the same
  // path as that spelling. "*h.test" stays a literal name.
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  out->DomainItself = name.front() != '.';
  if (!out->DomainItself) name.remove_prefix(1);
  if (name.empty()) return false;
  out->Type = NoProxyEntry::Kind::Domain;
  out->Domain = name;
  return true;
}

bool entryMatches(const NoProxyEntry& e, const std::string& host, bool isIP,
                  const unsigned char* address, int port) {
  if (e.Port != 0 && e.Port != port) return false;
  switch (e.Type) {
    case NoProxyEntry::Kind::Address:
      return isIP && std::equal(e.Address, e.Address + 16, address);
    case NoProxyEntry::Kind::Network:
      // An IPv6 network holds no IPv4 address, even one written in IPv6 form.
      return isIP && isMapped(e.Address) == isMapped(address) &&
             prefixMatches(e.Address, address, e.PrefixBits);
    case NoProxyEntry::Kind::Domain:
      if (e.DomainItself && host == e.Domain) return true;
      // The character before the suffix must be a dot, so "example.com" matches "a.example.com"
      // but not "badexample.com".
      return host.size() > e.Domain.size() &&
             host.compare(host.size() - e.Domain.size(), e.Domain.size(), e.Domain) == 0 &&
             host[host.size() - e.Domain.size() - 1] == '.';
  }
  return false;
}

}  // namespace

ProxyEnv proxyEnvFromEnvironment() {
  ProxyEnv env;
  env.HTTPProxy = getenvText("HTTP_PROXY");
  env.HTTPProxyLower = getenvText("http_proxy");
  env.HTTPSProxy = getenvText("HTTPS_PROXY");
  env.HTTPSProxyLower = getenvText("https_proxy");
  env.AllProxy = getenvText("ALL_PROXY");
  env.AllProxyLower = getenvText("all_proxy");
  env.NoProxy = getenvText("NO_PROXY");
  env.NoProxyLower = getenvText("no_proxy");
  env.RequestMethod = getenvText("REQUEST_METHOD");
  return env;
}

ProxyRules compileProxyRules(const ProxyEnv& env) {
  ProxyRules rules;
  const std::string& all = firstNotEmpty(env.AllProxy, env.AllProxyLower);
  // A CGI program receives a request's "Proxy:" header as HTTP_PROXY.
  const bool cgi = !env.RequestMethod.empty();
  // Under CGI, only the lower-case http_proxy is consulted before ALL_PROXY. Otherwise the order
  // is HTTP_PROXY, then http_proxy, then ALL_PROXY.
  rules.HTTPProxy = firstNotEmpty(
      cgi ? env.HTTPProxyLower : firstNotEmpty(env.HTTPProxy, env.HTTPProxyLower), all);
  rules.HTTPSProxy = firstNotEmpty(firstNotEmpty(env.HTTPSProxy, env.HTTPSProxyLower), all);
  std::string_view list = firstNotEmpty(env.NoProxy, env.NoProxyLower);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lowerASCII(trimSpace(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.NoProxyAll = true;
      continue;
    }
    NoProxyEntry e;
    bool ok =
        entry.find('/') != std::string::npos ? parseNetwork(entry, &e) : parseHostEntry(entry, &e);
    if (ok) rules.NoProxy.push_back(std::move(e));
  }
  return rules;
}

std::string proxyFor(const ProxyRules& rules, std::string_view scheme, std::string_view host,
                     int port) {
  const std::string lowerScheme = lowerASCII(scheme);
  const std::string* proxy = nullptr;
  if (lowerScheme == "http") {
    proxy = &rules.HTTPProxy;
    if (port <= 0) port = 80;
  } else if (lowerScheme == "https") {
    proxy = &rules.HTTPSProxy;
    if (port <= 0) port = 443;
  }
  // Schemes other than http and https leave proxy null and go direct. So does an empty proxy, or a
  // "*" in the list.
  if (proxy == nullptr || proxy->empty() || rules.NoProxyAll) return "";
  const std::string name = lowerASCII(host);
  if (name == "localhost") return "";
  unsigned char address[16] = {};
  const bool isIP = parseAddress(name, address);
  if (isIP) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(address, address + 16, kLoopback6)) return "";
    if (isMapped(address) && address[12] == 127) return "";
  }
  // The first matching entry sends the request direct. Otherwise the proxy text is returned
  // exactly as the variable gave it, without being parsed.
  for (const NoProxyEntry& e : rules.NoProxy) {
    if (entryMatches(e, name, isIP, address, port)) return "";
  }
  return *proxy;
}

}  // namespace tavrin

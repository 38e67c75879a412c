#include "relay/endpoint.h"

#include <charconv>
#include <utility>

#include "relay/client.h"

namespace tavrin {
namespace {

bool isHTTPS(std::string_view scheme) {
  if (scheme.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != "https"[i]) return false;
  }
  return true;
}

// Works out the endpoint from one parse of `url`; with client `c`, places
// it on a handle and chooses its proxy too.
Endpoint describe(SharedClient* c, std::string_view url) {
  Endpoint e;
  URLParts parts = splitURL(url);
  Error fault;
  e.Check = checkURLParts(url, &parts, &fault);
  if (e.Check != EndpointCheck::Ok) {
    e.Fault = std::make_unique<std::string>(std::move(fault.Message));
    return e;
  }
  // Encoding touches only the user info and what follows the authority, so
  // the pieces found here still describe the sendable form.
  std::string sendable = encodeURLPartsForSending(url, parts);
  if (c != nullptr) {
    std::string proxy = proxyOf(c->Proxies, parts);
    if (!proxy.empty()) e.Proxy = std::make_unique<std::string>(std::move(proxy));
    if (isHTTPS(parts.Scheme)) {
      std::string origin(parts.Host);
      for (char& ch : origin) {
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
      }
      origin.append(":").append(parts.Port.empty() ? std::string_view("443") : parts.Port);
      e.HandleIndex = static_cast<uint32_t>(sessionHandleFor(c, origin, /*newOrigin=*/true));
    }
  }
  if (sendable != url) e.Sendable = std::make_unique<std::string>(std::move(sendable));
  return e;
}

}  // namespace

std::string proxyOf(const ProxyRules& rules, const URLParts& parts) {
  std::string_view host = parts.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;  // the scheme's own; also for a port too large to be one
  std::from_chars(parts.Port.data(), parts.Port.data() + parts.Port.size(), port);
  return proxyFor(rules, parts.Scheme, host, port);
}

const Endpoint& endpointFor(SharedClient* c, const std::string& url) {
  EndpointTable& t = c->Endpoints;
  auto found = t.Kept.find(url);
  if (found != t.Kept.end()) return found->second;
  if (t.Kept.size() >= kMaxKeptEndpoints) {
    t.Unkept = describe(c, url);
    return t.Unkept;
  }
  return t.Kept.emplace(url, describe(c, url)).first->second;
}

Endpoint endpointWithoutClient(std::string_view url) { return describe(nullptr, url); }

}  // namespace tavrin

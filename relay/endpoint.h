// Endpoint URLs as the client sends to them: checked, in the form handed
// to libcurl, placed on a handle and behind a proxy, all worked out from
// one parse, once per URL. For the relay client's own files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/proxy.h"
#include "relay/url_check.h"

namespace tavrin {

struct SharedClient;

// What the client knows of an endpoint URL. A thousand relays make three
// thousand endpoints, so an entry holds only what differs from the URL as
// given.
struct Endpoint {
  EndpointCheck Check = EndpointCheck::Ok;
  uint32_t HandleIndex = 0;               // the handle whose TLS sessions it shares
  std::unique_ptr<std::string> Fault;     // why it can't be built or sent (not Ok)
  std::unique_ptr<std::string> Sendable;  // the form libcurl is given, when not the URL
  std::unique_ptr<std::string> Proxy;     // none: a direct connection
};

// The endpoints met so far, by URL as given. They come from the relay set
// and repeat every cycle; past kMaxKeptEndpoints, a new one is worked out
// afresh at each use, into Unkept.
struct EndpointTable {
  std::unordered_map<std::string, Endpoint> Kept;
  Endpoint Unkept;
};

constexpr size_t kMaxKeptEndpoints = 1 << 16;

// Returns what `url` is, worked out at its first use with client `c`, which
// places it on a handle and chooses its proxy.
const Endpoint& endpointFor(SharedClient* c, const std::string& url);

// Returns what `url` is without a client: checked and made sendable, on the
// first handle, never proxied. For when the client can't start.
Endpoint endpointWithoutClient(std::string_view url);

// Returns the proxy for a request to the checked URL of pieces `parts` by
// `rules`; "" for a direct connection.
std::string proxyOf(const ProxyRules& rules, const URLParts& parts);

}  // namespace tavrin

// Redirects: which answers are followed, where they lead, and where a
// relay URL's credentials may travel. For the relay client's own files.
#pragma once

#include <string>

#include "common/error.h"
#include "relay/proxy.h"

namespace tavrin {

// Whether an answer with status `code` and a Location is followed: 301, 302,
// 303, 307 and 308. Any other answer ends the exchange.
bool isFollowedRedirect(int code);

// Resolves `location` (a Location header's value, absolute or relative)
// against the URL `current` into `next`, the URL of the next request, and
// sets `proxy` to the proxy it goes through by `rules` ("" for none). User
// info travels only with the URL that holds it, or to the same scheme, host
// and port. Fails, naming the target with any password masked, when it
// can't be resolved or is not a URL the node sends to.
Error resolveRedirect(const std::string& current, const std::string& location,
                      const ProxyRules& rules, std::string* next, std::string* proxy);

}  // namespace tavrin

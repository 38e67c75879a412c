// Texts of URLs as the node shows them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Returns `url` with the password of its user info replaced by "xxxxx"
// ("https://u:xxxxx@host/p"); a URL without a password comes back unchanged.
std::string redactURL(std::string_view url);

// Returns redactURL(`url`), worked out once per URL: `url` itself when it
// holds no user info. The text stays valid for the life of the process
// (or, for a URL given after very many others, until the next call).
const std::string& shownURL(const std::string& url);

}  // namespace tavrin

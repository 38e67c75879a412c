// Texts of URLs as the node shows them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Returns `url` with the password of its user info replaced by "xxxxx"
// ("https://u:xxxxx@host/p"); a URL without a password comes back unchanged.
std::string redactURL(std::string_view url);

}  // namespace tavrin

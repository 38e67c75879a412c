// Texts of URLs as the node shows them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Returns `url` with the password of its user info replaced by "xxxxx"
// ("https://u:xxxxx@host/p"); a URL without a password comes back unchanged.
std::string redactURL(std::string_view url);

// Returns `text` (an error message, say) with the password of `url`'s user
// info replaced by "xxxxx" wherever that user info appears in it, with or
// without the rest of `url`; a scheme is not needed ("u:p@proxy:3128").
// `text` comes back unchanged when `url` holds no password.
std::string maskPasswordOf(std::string_view url, std::string_view text);

}  // namespace tavrin

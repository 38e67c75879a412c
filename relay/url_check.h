// Endpoint URLs before any request is made: whether they can be built and
// sent, and the form in which they are handed to the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/url_text.h"  // redactURL, for every URL the node writes anywhere

namespace tavrin {

// The pieces of a URL as written, as views into it.
struct URLParts {
  std::string_view Scheme;  // "" when it has none (see urlScheme)
  bool HasAuthority = false;
  bool HasUserInfo = false;
  std::string_view UserInfo;  // before the authority's last "@"
  std::string_view HostPort;
  size_t RestStart = 0;  // where the path, query and fragment begin
  // Filled by checkEndpoint once the authority has passed its checks:
  std::string_view Host;  // without the port; an IPv6 address keeps its brackets
  std::string_view Port;  // "" when none is written
};

// Returns the pieces of `url`; never fails, and checks nothing.
URLParts splitURL(std::string_view url);

enum class EndpointCheck {
  Ok,          // parsable, http or https, with a host
  BuildError,  // not a parsable URL
  SendError,   // parsable, but not a URL a request can be sent to
};

// Classifies `url` and names its fault in `err` (left empty for Ok).
// BuildError: a control character, a malformed %-escape, text beginning with
// ":", no scheme and a ":" in the first path segment, a port that is not
// digits, or a character not allowed in a host name. SendError: no scheme, a
// scheme other than http or https (in any letter case), or no host.
EndpointCheck checkEndpoint(std::string_view url, Error* err);

// As above, for the pieces `parts` of `url` as splitURL made them; fills
// their Host and Port when the authority is sound.
EndpointCheck checkURLParts(std::string_view url, URLParts* parts, Error* err);

// Returns the scheme of `url` as written: the text before the first ":" when
// it begins with a letter and holds only letters, digits, "+", "-" and ".";
// "" when there is none.
std::string_view urlScheme(std::string_view url);

// Returns `url` (an endpoint or a redirect's location, absolute or relative)
// with the bytes the HTTP client refuses but the check accepts %-encoded: in
// the path, query and fragment a space, bytes from 0x80 and `"<>\^`{|}`; in
// the user info a space and "@". Existing escapes and the host stay as they are.
std::string encodeURLForSending(std::string_view url);

// As above, for the pieces `parts` of `url` as splitURL made them.
std::string encodeURLPartsForSending(std::string_view url, const URLParts& parts);

}  // namespace tavrin

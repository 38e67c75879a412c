// Endpoint URLs before any request is made: whether they can be built and
// sent, and the form in which they are handed to the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/url_text.h"  // redactURL, for every URL the node writes anywhere

namespace tavrin {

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

// Returns the scheme of `url` as written: the text before the first ":" when
// it begins with a letter and holds only letters, digits, "+", "-" and ".";
// "" when there is none.
std::string_view urlScheme(std::string_view url);

// Returns `url` (an endpoint or a redirect's location, absolute or relative)
// with the bytes the HTTP client refuses but the check accepts %-encoded: in
// the path, query and fragment a space, bytes from 0x80 and `"<>\^`{|}`; in
// the user info a space and "@". Existing escapes and the host stay as they are.
std::string encodeURLForSending(std::string_view url);

}  // namespace tavrin

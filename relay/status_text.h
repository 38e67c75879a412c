// The status text of an HTTP answer, as the node logs it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The standard reason phrase of `code`, or "" when it has none.
std::string_view reasonPhrase(int code);

// Returns the status text of an answer with status code `code` whose status
// line, as received and line end included, is `statusLine`. Over HTTP/1.x it
// is the line after the protocol version and one space, as sent ("404 Not
// Found", "404"); over HTTP/2 and HTTP/3, which carry no reason phrase, the
// code, a space and reasonPhrase(code) ("404 Not Found", "299 ").
std::string statusText(std::string_view statusLine, int code);

}  // namespace tavrin

/*
 * Hides passwords in URLs: redactURL replaces the password in a URL's user-info with "xxxxx", and
 * maskPasswordOf takes a URL's "user:password@" part and masks every copy of it inside another
 * text, such as an error message.
 */
#include "common/url_text.h"

namespace tavrin {

std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  // rfind makes the last '@' end the user-info, so an '@' inside the password stays with the
  // password.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Only the part before '@' is searched, and its first ':' splits user from password.
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size() + 5);
  out.append(url.substr(0, authStart + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(authStart + at));
  return out;
}

std::string maskPasswordOf(std::string_view url, std::string_view text) {
  size_t scheme = url.find("://");
  // Without "://", the authority is taken from the start of the URL.
  size_t authStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string_view userInfo = authority.substr(0, at + 1);  // "u:p@"
  size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string masked = std::string(userInfo.substr(0, colon + 1)).append("xxxxx@");
  std::string out;
  out.reserve(text.size());
  for (size_t from = 0;;) {
    // The whole "user:password@" is searched for, so the user name alone is never masked.
    size_t found = text.find(userInfo, from);
    if (found == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, found - from)).append(masked);
    // The search goes on after the match, so the masked text is never scanned again.
    from = found + userInfo.size();
  }
}

}  // namespace tavrin

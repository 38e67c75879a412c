#include "common/url_text.h"

#include <unordered_map>

namespace tavrin {
namespace {

// Past this many URLs with user info, the masked text is made afresh each time.
constexpr size_t kMaxShownURLs = 1 << 16;

}  // namespace

std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size() + 5);
  out.append(url.substr(0, authStart + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(authStart + at));
  return out;
}

const std::string& shownURL(const std::string& url) {
  // Only user info can hold a password.
  if (url.find('@') == std::string::npos) return url;
  static std::unordered_map<std::string, std::string> shown;
  static std::string uncounted;
  auto found = shown.find(url);
  if (found != shown.end()) return found->second;
  if (shown.size() < kMaxShownURLs) return shown.emplace(url, redactURL(url)).first->second;
  uncounted = redactURL(url);
  return uncounted;
}

}  // namespace tavrin

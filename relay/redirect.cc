#include "relay/redirect.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <string_view>

#include "relay/endpoint.h"
#include "relay/url_check.h"

namespace tavrin {
namespace {

struct URLHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK) return nullptr;
  return CurlText(p);
}

bool sameText(const CurlText& a, const CurlText& b) {
  if (!a || !b) return !a && !b;
  return std::string_view(a.get()) == std::string_view(b.get());
}

bool sameTextFolded(const CurlText& a, const CurlText& b) {
  if (!a || !b) return !a && !b;
  return strcasecmp(a.get(), b.get()) == 0;
}

}  // namespace

bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Error resolveRedirect(const std::string& current, const std::string& location,
                      const ProxyRules& rules, std::string* next, std::string* proxy) {
  const std::string loc = encodeURLForSending(location);
  const std::string shown = redactURL(loc);
  Error fault;
  if (!urlScheme(loc).empty() && checkEndpoint(loc, &fault) != EndpointCheck::Ok) {
    return errorf("the redirect to %s can't be followed: %s", shown.c_str(), fault.Message.c_str());
  }
  // libcurl's parser resolves a relative reference by the same rules as it
  // will then send the result.
  URLHandle from(curl_url());
  URLHandle to(curl_url());
  if (!from || !to) return errorf("the redirect to %s can't be followed", shown.c_str());
  CURLUcode uc = curl_url_set(from.get(), CURLUPART_URL, current.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(to.get(), CURLUPART_URL, current.c_str(), 0);
  if (uc == CURLUE_OK) {
    uc = curl_url_set(to.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (uc != CURLUE_OK) {
    return errorf("the redirect to %s can't be followed: %s", shown.c_str(), curl_url_strerror(uc));
  }
  const bool sameOrigin =
      sameTextFolded(urlPart(from.get(), CURLUPART_SCHEME), urlPart(to.get(), CURLUPART_SCHEME)) &&
      sameTextFolded(urlPart(from.get(), CURLUPART_HOST), urlPart(to.get(), CURLUPART_HOST)) &&
      sameText(urlPart(from.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
               urlPart(to.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (sameOrigin && !urlPart(to.get(), CURLUPART_USER)) {
    CurlText user = urlPart(from.get(), CURLUPART_USER);
    CurlText password = urlPart(from.get(), CURLUPART_PASSWORD);
    if (user) curl_url_set(to.get(), CURLUPART_USER, user.get(), 0);
    if (password) curl_url_set(to.get(), CURLUPART_PASSWORD, password.get(), 0);
  }
  CurlText resolved = urlPart(to.get(), CURLUPART_URL);
  if (!resolved) return errorf("the redirect to %s can't be followed", shown.c_str());
  URLParts parts = splitURL(resolved.get());
  if (checkURLParts(resolved.get(), &parts, &fault) != EndpointCheck::Ok) {
    return errorf("the redirect to %s can't be followed: %s", redactURL(resolved.get()).c_str(),
                  fault.Message.c_str());
  }
  *proxy = proxyOf(rules, parts);
  next->assign(resolved.get());
  return Error{};
}

}  // namespace tavrin

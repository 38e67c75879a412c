/*
 * Splits endpoint URLs into views of their scheme, user info, host with port, and rest, classifies
 * them as buildable and sendable, and escapes the bytes the HTTP client refuses. splitURL feeds
 * both checkURLParts and encodeURLPartsForSending. Its parts are views into the URL and RestStart
 * is an offset in it, so the same URL text must be passed alongside them and outlive them.
 */
#include "relay/url_check.h"

#include <cstddef>

namespace tavrin {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only a's capital letters are folded, so b must be given in lower case, as the literals of both
// callers are.
bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

URLParts splitURL(std::string_view url) {
  URLParts p;
  p.Scheme = urlScheme(url);
  size_t pos = p.Scheme.empty() ? 0 : p.Scheme.size() + 1;
  p.RestStart = pos;
  // Without "//" there is no authority and the rest begins right after the scheme's colon:
  // "mailto:x" gives RestStart 7.
  if (url.substr(pos, 2) != "//") return p;
  p.HasAuthority = true;
  size_t start = pos + 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last "@" splits, so an "@" in the user info stays in it: "a@b@h" gives user info "a@b".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    p.HasUserInfo = true;
    p.UserInfo = authority.substr(0, at);
    p.HostPort = authority.substr(at + 1);
  } else {
    p.HostPort = authority;
  }
  p.RestStart = end;
  return p;
}

namespace {

bool allDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A set of bytes, looked up in one step: every endpoint is checked byte by byte.
struct ByteSet {
  bool In[256] = {};
};

// Evaluated at compile time, so each set is a 256-entry table of the chosen classes plus every
// byte of `others`.
constexpr ByteSet byteSet(bool letters, bool digits, bool high, std::string_view others) {
  ByteSet s;
  for (int c = 0; c < 256; ++c) {
    s.In[c] = (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
              (digits && c >= '0' && c <= '9') || (high && c >= 0x80);
  }
  for (char c : others) s.In[static_cast<unsigned char>(c)] = true;
  return s;
}

// "%" only ever starts an escape here: malformed ones are refused first.
constexpr ByteSet kAllowedInHost = byteSet(true, true, true, "-._~!$&'()*+,;=:[]%");
bool allowedInHost(unsigned char c) { return kAllowedInHost.In[c]; }

// Sets `host` to `hostPort` without its port, and `port` to the port; fails
// when the port is not digits or an IPv6 address is left open.
Error splitHostPort(std::string_view hostPort, std::string_view* host, std::string_view* port) {
  *port = {};
  bool hasPort = false;
  // A bracketed address keeps its own colons, and a port can only follow the "]": "[::1]:8080"
  // gives host "[::1]" and port "8080".
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return errorf("the host \"%.*s\" lacks the \"]\" that closes its IPv6 address",
                    static_cast<int>(hostPort.size()), hostPort.data());
    }
    *host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return errorf("\"%.*s\" after the IPv6 address \"%.*s\" is not a port",
                      static_cast<int>(after.size()), after.data(), static_cast<int>(host->size()),
                      host->data());
      }
      hasPort = true;
      *port = after.substr(1);
    }
  } else {
    // Otherwise the last colon starts the port: "h:80" gives "h" and "80". With no colon, substr
    // up to npos keeps the whole text as the host.
    size_t colon = hostPort.rfind(':');
    *host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      *port = hostPort.substr(colon + 1);
    }
  }
  // An empty port after a colon passes, since allDigits holds for "": "h:" gives host "h" and port
  // "".
  if (hasPort && !allDigits(*port)) {
    return errorf("the port \"%.*s\" is not a number", static_cast<int>(port->size()),
                  port->data());
  }
  return Error{};
}

// Every byte from 0x80 is in the set besides these; control bytes and "%" are not, so they are
// copied as they are.
constexpr ByteSet kRefusedInRest = byteSet(false, false, true, " \"<>\\^`{|}");
bool isRefusedInRest(unsigned char c) { return kRefusedInRest.In[c]; }

void appendEscaped(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  // High nibble first, then low: 0xE9 becomes "%E9".
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

}  // namespace

std::string_view urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  // A leading colon, or a first byte that is not a letter, means no scheme: both ":x" and "1x:y"
  // give "".
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = url[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

EndpointCheck checkEndpoint(std::string_view url, Error* err) {
  URLParts parts = splitURL(url);
  return checkURLParts(url, &parts, err);
}

// The first fault found is the one reported, and every BuildError check runs before any SendError
// one, so a URL faulty both ways is classed as BuildError.
EndpointCheck checkURLParts(std::string_view url, URLParts* parts, Error* err) {
  *err = Error{};
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      *err = errorf("the URL holds the control character 0x%02x", c);
      return EndpointCheck::BuildError;
    }
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Two bytes must follow the "%": for "a%4", i is 1 and i + 2 is 3, equal to the size, so it is
    // refused.
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      *err = errorf("the URL holds a \"%%\" that is not followed by two hex digits");
      return EndpointCheck::BuildError;
    }
  }
  if (!url.empty() && url[0] == ':') {
    *err = errorf("the URL begins with \":\", leaving its scheme empty");
    return EndpointCheck::BuildError;
  }
  const URLParts& p = *parts;
  if (p.Scheme.empty()) {
    // Without a scheme a colon in the first segment would make the text
    // before it read as one: "127.0.0.1:80/x".
    std::string_view first = url.substr(0, url.find_first_of("/?#"));
    if (first.find(':') != std::string_view::npos) {
      *err = errorf("the URL has no scheme but a \":\" before its first \"/\"");
      return EndpointCheck::BuildError;
    }
  }
  std::string_view host, port;
  if (p.HasAuthority) {
    Error e = splitHostPort(p.HostPort, &host, &port);
    if (!e.ok()) {
      *err = e;
      return EndpointCheck::BuildError;
    }
    // Only the host is tested, after the port is split off; brackets and colons pass so IPv6
    // addresses do.
    for (unsigned char c : host) {
      if (!allowedInHost(c)) {
        *err = errorf("the host \"%.*s\" holds \"%c\", which no host name may hold",
                      static_cast<int>(host.size()), host.data(), c);
        return EndpointCheck::BuildError;
      }
    }
    // Host and Port are set only once the authority passes; without an authority they stay as
    // splitURL left them.
    parts->Host = host;
    parts->Port = port;
  }
  if (p.Scheme.empty()) {
    *err = errorf("the URL has no scheme; it must begin with http:// or https://");
    return EndpointCheck::SendError;
  }
  if (!equalsFolded(p.Scheme, "http") && !equalsFolded(p.Scheme, "https")) {
    *err = errorf("the scheme \"%.*s\" is neither http nor https",
                  static_cast<int>(p.Scheme.size()), p.Scheme.data());
    return EndpointCheck::SendError;
  }
  if (host.empty()) {
    *err = errorf("the URL names no host");
    return EndpointCheck::SendError;
  }
  return EndpointCheck::Ok;
}

std::string encodeURLForSending(std::string_view url) {
  return encodeURLPartsForSending(url, splitURL(url));
}

// Copies the URL unchanged up to the user info, then the user info with spaces and "@" escaped,
// then everything after, escaping each refused byte from RestStart on; the scheme, host and port
// are never altered.
std::string encodeURLPartsForSending(std::string_view url, const URLParts& p) {
  std::string out;
  out.reserve(url.size() + 16);
  size_t i = 0;
  if (p.HasUserInfo) {
    size_t userStart = static_cast<size_t>(p.UserInfo.data() - url.data());
    out.append(url.substr(0, userStart));
    for (unsigned char c : p.UserInfo) {
      if (c == ' ' || c == '@') {
        appendEscaped(&out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    i = userStart + p.UserInfo.size();
  }
  // The rest is copied in runs between the bytes to escape, most often in one.
  size_t run = i;
  for (i = p.RestStart; i < url.size(); ++i) {
    const unsigned char c = url[i];
    if (!isRefusedInRest(c)) continue;
    out.append(url.substr(run, i - run));
    appendEscaped(&out, c);
    run = i + 1;
  }
  // The tail after the last escaped byte, or the whole rest when none was escaped.
  out.append(url.substr(run));
  return out;
}

}  // namespace tavrin

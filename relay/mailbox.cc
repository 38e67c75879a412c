/*
 * Polls the mailbox of one node on each relay with a GET that has no body, to /mailbox?name=
 * followed by the escaped node ID. Each poll logs one line: a warning when the URL could not be
 * built or no answer came, otherwise the answer's status, whatever its code.
 */
#include <chrono>

#include "common/log.h"
#include "common/url_text.h"
#include "relay/relay.h"

namespace tavrin {

// Form-style escaping: unreserved bytes stay as they are, a space becomes '+' and every other byte
// becomes %XX in upper-case hex, so "a b/c" becomes "a+b%2Fc". Three bytes out per byte in is the
// worst case, which the reserve covers.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Reading the bytes as unsigned char keeps c >> 4 within 0..15 for bytes above 0x7F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void pollMailbox(Context* ctx, const std::string& relayURL, const std::string& nodeID) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = relayURL + "/mailbox?name=" + queryEscape(nodeID);
  exchangeLogged(ctx, HTTPMethod::Get, url, {}, start, [&](const HTTPOutcome& out) {
    const std::string shown = redactURL(relayURL);
    switch (out.Ended) {
      case HTTPOutcome::End::NotBuilt:
        logAt(LogLevel::Warning, "mailbox request error on %s: %s", shown.c_str(),
              out.Err.Message.c_str());
        break;
      case HTTPOutcome::End::NoAnswer:
        logAt(LogLevel::Warning, "mailbox outbound error on %s: %s", shown.c_str(),
              out.Err.Message.c_str());
        break;
      case HTTPOutcome::End::Answered:
        logLine("mailbox poll via %s: %s", shown.c_str(), out.StatusText.c_str());
        break;
    }
  });
}

// Relays are polled one after another, and each exchange has its own deadline counted from its own
// start.
void pollMailboxAll(Context* ctx, const std::vector<std::string>& relayURLs,
                    const std::string& nodeID) {
  for (const std::string& relayURL : relayURLs) pollMailbox(ctx, relayURL, nodeID);
}

}  // namespace tavrin

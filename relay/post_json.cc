/*
 * Posts JSON to a relay and reports whether it was accepted. postJSON encodes a payload compactly
 * and passes it to postEncodedJSON. postEncodedJSON runs one logged exchange and returns true only
 * for a final 2xx answer.
 */
#include <chrono>

#include "common/log.h"
#include "common/url_text.h"
#include "relay/exchange.h"

namespace tavrin {

bool postJSON(Context* ctx, const std::string& endpoint, const JSONMap& payload,
              const std::string& nodeID, const char* label) {
  const auto start = std::chrono::steady_clock::now();
  // The encoded body is a temporary that lives until this full expression ends, so it outlives the
  // exchange and its dropAnswer. start is taken before encoding, so encoding counts against the
  // deadline.
  return postEncodedJSON(ctx, endpoint, encodeMap(payload, JSONLayout::Compact), nodeID, label,
                         start);
}

bool postEncodedJSON(Context* ctx, const std::string& endpoint, std::string_view body,
                     const std::string& nodeID, const char* label,
                     std::chrono::steady_clock::time_point start) {
  return exchangeLogged(ctx, HTTPMethod::Post, endpoint, body, start, [&](const HTTPOutcome& out) {
    const std::string shown = redactURL(endpoint);
    switch (out.Ended) {
      case HTTPOutcome::End::NotBuilt:
        logAt(LogLevel::Warning, "%s request error for %s: %s", label, shown.c_str(),
              out.Err.Message.c_str());
        return false;
      case HTTPOutcome::End::NoAnswer:
        logAt(LogLevel::Warning, "%s outbound error for %s: %s", label, shown.c_str(),
              out.Err.Message.c_str());
        return false;
      case HTTPOutcome::End::Answered:
        break;
    }
    // Only 200 through 299 count as accepted. A final 404, for example, is logged with its status
    // text and returns false.
    if (out.Code >= 200 && out.Code <= 299) {
      logLine("%s accepted for %s via %s", label, nodeID.c_str(), shown.c_str());
      return true;
    }
    logAt(LogLevel::Warning, "%s rejected for %s on %s: %s", label, nodeID.c_str(), shown.c_str(),
          out.StatusText.c_str());
    return false;
  });
}

}  // namespace tavrin

// One HTTP exchange with a relay over the process-wide client: a request,
// its redirects and the status of the final answer, under a deadline and
// the node's stop. Answer bodies are never read: a small one is dropped so
// that its connection can be kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"

namespace tavrin {

// Counted from before the request body is built to the final answer's head,
// redirects included.
constexpr std::chrono::seconds kRequestTimeout{15};

// At most this many requests in one exchange; a redirect answer to the last
// of them ends it without a response.
constexpr int kMaxRequests = 10;

struct HTTPOutcome {
  bool Responded = false;  // a final answer's head arrived
  int Code = 0;
  std::string StatusText;  // "404 Not Found"; see statusText() in status_text.h
  Error Err;               // why no answer arrived (when !Responded)
};

enum class HTTPMethod { Post, Get };

// Sends one request for `url` (a POST of `body` as application/json, or a GET
// without body) and follows its redirects, under a deadline of
// kRequestTimeout from `start` (a steady-clock time taken by the caller
// before it built the body) and under the stop of `ctx`. Returns false only
// when `url` can't be built, with `buildErr` filled; otherwise true, with
// `out` telling the final answer or why none arrived. The caller logs the
// outcome and then calls closeAnswer, while `body` is still alive.
bool httpExchange(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                  std::chrono::steady_clock::time_point start, HTTPOutcome* out, Error* buildErr);

// Ends the last exchange's answer: drops what is left of its body, unread,
// as long as it stays within 64 KiB and arrives within a second of its head
// (and the exchange's deadline), so that its connection is kept; a larger
// or slower body is cut off with its connection, and so is any at a stop.
void closeAnswer(Context* ctx);

// Posts `payload`, compact-encoded, to `endpoint` and logs the outcome in
// exactly one line named by `label` ("register", "heartbeat"); `nodeID`
// appears only in that line. True when the relay answered 2xx.
bool postJSON(Context* ctx, const std::string& endpoint, const JSONMap& payload,
              const std::string& nodeID, const char* label);

// As postJSON, for a body encoded beforehand (compact, keys in byte order);
// `start` is when the caller began building it, where the deadline starts.
bool postEncodedJSON(Context* ctx, const std::string& endpoint, std::string_view body,
                     const std::string& nodeID, const char* label,
                     std::chrono::steady_clock::time_point start);

// Sizes the shared client's cache of connections for `relayCount` relays,
// and never below 32, but always leaving a reserve of the soft limit on open
// descriptors free: past it, the least recently used connection is closed.
void sizeConnectionCache(size_t relayCount);

}  // namespace tavrin

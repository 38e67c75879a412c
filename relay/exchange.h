// One HTTP exchange with a relay over the process-wide client: a request,
// its redirects and the status of the final answer, under a deadline and
// the node's stop. Answer bodies are never read: a small one is dropped so
// that its connection can be kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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

struct SharedClient;  // client.h
struct SharedClientDeleter {
  void operator()(SharedClient* c) const;
};

// The process-wide HTTP client that every exchange shares (its connections,
// TLS sessions and DNS answers), open while this lives: made by whoever runs
// the exchanges before the first of them, and closed at the end of its
// scope, before the process's exit handlers (the TLS library's among them)
// run. Its cache keeps a connection for each of `relayCount` relays, never
// fewer than 32, but always leaves a reserve of the soft limit on open
// descriptors free: past it, the least recently used connection is closed.
// One at a time.
struct HTTPClientScope {
  explicit HTTPClientScope(size_t relayCount);
  ~HTTPClientScope();
  HTTPClientScope(const HTTPClientScope&) = delete;
  HTTPClientScope& operator=(const HTTPClientScope&) = delete;

  size_t MaxConnections;
  // Made at the first exchange; made again at the next one should libcurl
  // fail to start.
  std::unique_ptr<SharedClient, SharedClientDeleter> Client;
};

enum class HTTPMethod { Post, Get };

struct HTTPOutcome {
  enum class End {
    NotBuilt,  // the URL is not a valid URL at all (Err says why)
    NoAnswer,  // no final answer arrived (Err says why)
    Answered,  // a final answer's head arrived
  };
  End Ended = End::NoAnswer;
  int Code = 0;
  std::string StatusText;  // "404 Not Found"; see statusText() in status_text.h
  Error Err;
};

// Sends one request for `url` (a POST of `body` as application/json, or a GET
// without body) and follows its redirects, under a deadline of
// kRequestTimeout from `start` (a steady-clock time taken by the caller
// before it built the body) and under the stop of `ctx`; fills `out`. The
// caller logs the outcome and then calls dropAnswer, while `body` is still
// alive: exchangeLogged does all three.
void httpExchange(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                  std::chrono::steady_clock::time_point start, HTTPOutcome* out);

// Ends the last exchange's answer: drops what is left of its body, unread,
// as long as it stays within 64 KiB and arrives within a second of its head
// (and the exchange's deadline), so that its connection is kept; a larger
// or slower body is cut off with its connection, and so is any at a stop.
void dropAnswer(Context* ctx);

// One exchange from end to end: httpExchange, then `logOutcome(outcome)`,
// which writes the exchange's one log line, then dropAnswer. Returns what
// `logOutcome` returns, if anything.
template <typename LogOutcome>
auto exchangeLogged(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                    std::chrono::steady_clock::time_point start, LogOutcome&& logOutcome) {
  HTTPOutcome out;
  httpExchange(ctx, method, url, body, start, &out);
  const HTTPOutcome& outcome = out;
  // The answer's body is dropped, unread, only once it has been logged.
  if constexpr (std::is_void_v<decltype(logOutcome(outcome))>) {
    logOutcome(outcome);
    dropAnswer(ctx);
  } else {
    auto result = logOutcome(outcome);
    dropAnswer(ctx);
    return result;
  }
}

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

}  // namespace tavrin

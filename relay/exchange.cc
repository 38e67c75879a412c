#include "relay/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/clock_check.h"
#include "common/url_text.h"
#include "relay/answer.h"
#include "relay/client.h"
#include "relay/endpoint.h"
#include "relay/redirect.h"
#include "relay/status_text.h"
#include "relay/tls_context.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's clock may run a little apart from ours; a timeout this close to
// the deadline is the deadline's, not the connect limit's.
constexpr std::chrono::milliseconds kDeadlineSlack{100};

// CURLE_TOO_LARGE, which libcurl has from 8.6 on: named by its number, which
// libcurl never reuses, so that a build against 7.88's headers knows it too
// when it runs on a newer libcurl.
constexpr CURLcode kCurlTooLarge = static_cast<CURLcode>(100);
constexpr const char* kHeadTooLargeText =
    "the answer's head is too large to read (or memory ran out)";

// A relay's certificate refused as not yet valid by a node whose clock
// reads earlier than its own build: the clock is wrong, not the relay, and
// the operator is told so, at the first such refusal and then once in a
// while (clock_check.h) beside the refusals' own lines.
void sayIfClockLooksWrong(SharedClient* c) {
  long verifyResult = 0;
  if (curl_easy_getinfo(c->Current.Easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK ||
      !refusedAsNotYetValid(verifyResult)) {
    return;
  }
  const int64_t now = std::time(nullptr);
  if (clockLooksWrong(now) && clockWarningDue(&c->ClockSaid, Clock::now())) {
    warnClockLooksWrong(now);
  }
}

// `proxy` is the proxy the request went through ("" for none): libcurl's
// texts may name it, password and all, and they go to the log.
Error noAnswerError(SharedClient* c, CURLcode rc, const std::string& proxy) {
  if (rc == CURLE_SSL_CACERT_BADFILE && !c->TrustError.ok()) return c->TrustError;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) sayIfClockLooksWrong(c);
  std::string_view text = c->ErrorBuffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A header line over libcurl's 100 KB limit: 7.88 reports a bare
  // out-of-memory, which would send a reader looking in the wrong place, and
  // 8.6 on a bare CURLE_TOO_LARGE, whose text is no clearer. Both say the
  // same here, whichever libcurl the node runs on.
  if (text.empty() && (rc == CURLE_OUT_OF_MEMORY || rc == kCurlTooLarge)) {
    text = kHeadTooLargeText;
  }
  if (text.empty()) text = curl_easy_strerror(rc);
  const std::string shown = proxy.empty() ? std::string(text) : maskPasswordOf(proxy, text);
  if (descriptorsExhausted()) {
    return errorf("%s (the node has run out of file descriptors)", shown.c_str());
  }
  return Error{shown};
}

Error deadlineError() {
  return errorf("no response within the %llds deadline",
                static_cast<long long>(kRequestTimeout.count()));
}

Error cancelledError() { return errorf("request cancelled: the node is stopping"); }

// One request of an exchange, on the handle whose TLS sessions it shares.
struct Request {
  const std::string* URL;
  const std::string* Proxy;  // "": direct
  HTTPMethod Method;
};

// libcurl 7.88 loses the head of an HTTP/2 answer that came whole while the
// request's body was still being sent, when the server then ended the stream
// with RST_STREAM(NO_ERROR), as a server that answers without reading the
// body may: the send fails with CURLE_HTTP2_STREAM, and no text. A reset
// with an error, or a stream ended before its head was whole, comes with a
// text of its own, and stays a failure. The status of the head that was lost
// is still among the transfer's headers; a redirect's is of no use without
// its Location, which is not.
bool recoverAnswerBeforeReset(SharedClient* c, CURLcode rc) {
  if (rc != CURLE_HTTP2_STREAM || c->ErrorBuffer[0] != '\0') return false;
  Answer& a = c->Current;
  struct curl_header* status = nullptr;
  if (curl_easy_header(a.Easy, ":status", 0, CURLH_PSEUDO, -1, &status) != CURLHE_OK) return false;
  if (status->amount > 1 && curl_easy_header(a.Easy, ":status", status->amount - 1, CURLH_PSEUDO,
                                             -1, &status) != CURLHE_OK) {
    return false;
  }
  const std::string_view value = status->value;
  int code = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
  if (ec != std::errc() || end != value.data() + value.size() || code < 200 || code > 999 ||
      isFollowedRedirect(code)) {
    return false;
  }
  a.StatusLine = std::string("HTTP/2 ").append(value).append(" \r\n");
  a.Code = code;
  a.HeadDone = true;
  return true;
}

// Sends `r` and runs it until its answer's head; returns false, with `out`
// filled, when the exchange ends without an answer. A request whose kept
// connection turns out dead before any byte of its answer came (a keepalive
// probe or a write that went unanswered) is sent again on a new connection
// by libcurl itself, within the same deadline, once.
bool sendAndAwaitHead(SharedClient* c, Context* ctx, Handle* h, const Request& r,
                      std::string_view body, HTTPOutcome* out) {
  if (isCancelled(ctx)) {
    out->Err = cancelledError();
    return false;
  }
  const auto left = c->Deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    out->Err = deadlineError();
    return false;
  }
  const long timeoutMs = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  Answer& answer = c->Current;
  answer = Answer{};
  answer.Easy = h->Curl.get();
  c->ErrorBuffer[0] = '\0';
  c->TrustError = Error{};
  CURLcode rc = setUpRequest(c, h, *r.URL, *r.Proxy, r.Method, body, timeoutMs);
  if (rc != CURLE_OK) {
    out->Err = noAnswerError(c, rc, *r.Proxy);
    return false;
  }
  if (CURLMcode mc = curl_multi_add_handle(c->Requests.get(), h->Curl.get()); mc != CURLM_OK) {
    out->Err = errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    return false;
  }
  c->Attached = h;
  TransferEnd end;
  Error err = runTransfer(c, ctx, c->Deadline + kDeadlineSlack, /*untilHead=*/true, &end);
  if (!answer.HeadDone && err.ok() && answer.TransferDone) recoverAnswerBeforeReset(c, end.Result);
  if (answer.HeadDone) {
    answer.HeadAt = Clock::now();
    return true;
  }
  if (!err.ok()) {
    out->Err = err;
  } else if (end.Stopped) {
    out->Err = cancelledError();
  } else if (!answer.TransferDone || (end.Result == CURLE_OPERATION_TIMEDOUT &&
                                      c->Deadline - Clock::now() < kDeadlineSlack)) {
    out->Err = deadlineError();
  } else {
    out->Err = noAnswerError(c, end.Result, *r.Proxy);
  }
  return false;
}

// Runs the requests of one exchange, the first on handle `handle`; fills
// `out`. The final answer's transfer stays attached, to be drained once
// logged.
void exchange(SharedClient* c, Context* ctx, Request request, Handle* handle, std::string_view body,
              HTTPOutcome* out) {
  std::string url, proxy;  // a redirect's; the first ones are used in place
  for (int sent = 1;; ++sent) {
    detachTransfer(c);
    if (!sendAndAwaitHead(c, ctx, handle, request, body, out)) return;
    const Answer& answer = c->Current;
    if (!answer.Redirect) {
      out->Ended = HTTPOutcome::End::Answered;
      out->Code = answer.Code;
      out->StatusText = statusText(answer.StatusLine, answer.Code);
      return;
    }
    if (sent == kMaxRequests) {
      out->Err = errorf("gave up after %d requests, each answered with a redirect", sent);
      return;
    }
    std::string next, nextProxy;
    if (Error err = resolveRedirect(*request.URL, answer.Location, c->Proxies, &next, &nextProxy);
        !err.ok()) {
      out->Err = err;
      return;
    }
    // The redirect's own body goes first, so that the next request can
    // take the same connection.
    dropRestOfAnswer(c, ctx);
    url = std::move(next);
    proxy = std::move(nextProxy);
    request.URL = &url;
    request.Proxy = &proxy;
    // A redirect stays with the handle it came from, as its target is no
    // relay of the set.
    if (answer.Code != 307 && answer.Code != 308) request.Method = HTTPMethod::Get;
  }
}

}  // namespace

void httpExchange(Context* ctx, HTTPMethod method, const std::string& url, std::string_view body,
                  std::chrono::steady_clock::time_point start, HTTPOutcome* out) {
  *out = HTTPOutcome{};
  SharedClient* c = nullptr;
  const Error openErr = openClient(&c);
  Endpoint withoutClient;
  if (!openErr.ok()) withoutClient = endpointWithoutClient(url);
  const Endpoint& e = openErr.ok() ? endpointFor(c, url) : withoutClient;
  switch (e.Check) {
    case EndpointCheck::BuildError:
      out->Ended = HTTPOutcome::End::NotBuilt;
      out->Err = Error{*e.Fault};
      return;
    case EndpointCheck::SendError:
      out->Err = Error{*e.Fault};
      return;
    case EndpointCheck::Ok:
      break;
  }
  if (isCancelled(ctx)) {
    out->Err = cancelledError();
    return;
  }
  if (!openErr.ok()) {
    out->Err = openErr;
    return;
  }
  c->Deadline = start + kRequestTimeout;
  const std::string direct;
  const Request first{e.Sendable ? e.Sendable.get() : &url, e.Proxy ? e.Proxy.get() : &direct,
                      method};
  exchange(c, ctx, first, &c->Handles[e.HandleIndex], body, out);
  // Only an answer that arrived is drained; anything else goes now.
  if (out->Ended != HTTPOutcome::End::Answered) detachTransfer(c);
}

void dropAnswer(Context* ctx) {
  if (SharedClient* c = madeClient(); c != nullptr) dropRestOfAnswer(c, ctx);
}

}  // namespace tavrin

#include "relay/answer.h"

#include <algorithm>
#include <string_view>

#include "relay/client.h"
#include "relay/redirect.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// An upper bound only: libcurl wakes earlier for its own timers.
constexpr int kPollMs = 1000;

// Returns the value of header line `line` when its name is `name` (ASCII
// letter case ignored), without surrounding blanks and line end.
bool headerValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != name[i]) return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  v = v.substr(0, v.find_last_not_of(" \t\r\n") + 1);  // npos + 1 == 0: all blank
  size_t first = v.find_first_not_of(" \t");
  *value = first == std::string_view::npos ? std::string_view() : v.substr(first);
  return true;
}

}  // namespace

size_t onAnswerHead(char* data, size_t size, size_t count, void* user) {
  Answer* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (a->HeadDone) return len;
  if (line.starts_with("HTTP/")) {
    a->StatusLine.assign(line);
    a->Location.clear();
    a->LocationSeen = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(a->Easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    a->HeadDone = true;
    a->Code = static_cast<int>(code);
    a->Redirect = isFollowedRedirect(a->Code) && !a->Location.empty();
    curl_off_t length = -1;
    curl_easy_getinfo(a->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > kMaxDrainBytes ? 0 : len;
  }
  std::string_view value;
  if (!a->LocationSeen && headerValue(line, "location", &value)) {
    a->Location.assign(value);
    a->LocationSeen = true;
  }
  return len;
}

size_t onAnswerBody(char*, size_t size, size_t count, void* user) {
  Answer* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  if (!a->HeadDone) return 0;
  a->BodyBytes += static_cast<curl_off_t>(len);
  return a->BodyBytes > kMaxDrainBytes ? 0 : len;
}

Error runTransfer(SharedClient* c, Context* ctx, Clock::time_point limit, bool untilHead,
                  TransferEnd* end) {
  CURLM* m = c->Requests.get();
  for (;;) {
    const Clock::time_point signOfLifeDue = keepSignsOfLife(ctx, Clock::now());
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c->Attached->Curl.get()) {
        end->Result = msg->data.result;
        c->Current.TransferDone = true;
      }
    }
    if (c->Current.TransferDone || (untilHead && c->Current.HeadDone)) return Error{};
    const Clock::time_point now = Clock::now();
    if (now >= limit) return Error{};
    const int waitMs = pollMillis(now, std::min(limit, signOfLifeDue), kPollMs);
    struct curl_waitfd stop {};
    stop.fd = ctx->StopFD;
    stop.events = CURL_WAIT_POLLIN;
    const bool watchStop = ctx->StopFD >= 0;
    mc = curl_multi_poll(m, watchStop ? &stop : nullptr, watchStop ? 1 : 0, waitMs, nullptr);
    if (mc != CURLM_OK) return errorf("the HTTP client failed: %s", curl_multi_strerror(mc));
    if (stop.revents & CURL_WAIT_POLLIN) {
      ctx->Cancelled = true;
      end->Stopped = true;
      return Error{};
    }
  }
}

void dropRestOfAnswer(SharedClient* c, Context* ctx) {
  if (c->Attached == nullptr) return;
  if (!c->Current.TransferDone && !isCancelled(ctx)) {
    const Clock::time_point limit = std::min(c->Current.HeadAt + kMaxDrainTime, c->Deadline);
    TransferEnd end;
    // Whatever stops the drain, the answer is already known; what is left
    // of the body goes with its connection.
    (void)runTransfer(c, ctx, limit, /*untilHead=*/false, &end);
  }
  detachTransfer(c);
}

}  // namespace tavrin

// One request's answer: its transfer run until the head that decides the
// exchange, and the body after it, dropped unread while it is small enough
// for its connection to be kept. For the relay client's own files.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tavrin {

struct SharedClient;

// An answer's body is read and dropped, so that its connection can carry the
// next request, only while it is small and arrives at once.
constexpr curl_off_t kMaxDrainBytes = 64 * 1024;
constexpr std::chrono::seconds kMaxDrainTime{1};

// What the callbacks learn about the answer to the attached request.
struct Answer {
  CURL* Easy = nullptr;
  std::string StatusLine;  // of the head being read, line end included
  std::string Location;
  bool LocationSeen = false;
  bool HeadDone = false;  // the head that ends this request's answer arrived
  bool Redirect = false;  // ... and it is a redirect to follow
  int Code = 0;
  std::chrono::steady_clock::time_point HeadAt;
  curl_off_t BodyBytes = 0;   // dropped so far
  bool TransferDone = false;  // libcurl has finished with the request
};

// libcurl's header callback, `user` an Answer: skips 1xx heads; at any other
// head the answer's outcome is known, and a body announced as too large to
// drain is cut off right there.
size_t onAnswerHead(char* data, size_t size, size_t count, void* user);

// libcurl's write callback, `user` an Answer: drops the body unread, and cuts
// it off once it grows too large.
size_t onAnswerBody(char* data, size_t size, size_t count, void* user);

// How a run of the attached transfer ended.
struct TransferEnd {
  CURLcode Result = CURLE_OK;  // libcurl's, once the transfer is done
  bool Stopped = false;        // the context's stop arrived
};

// Runs the attached transfer until its answer's head is done (when
// `untilHead`), the transfer ends, `limit` passes, or the stop of `ctx`
// arrives. Fails only when libcurl's multi interface does.
Error runTransfer(SharedClient* c, Context* ctx, std::chrono::steady_clock::time_point limit,
                  bool untilHead, TransferEnd* end);

// Reads what is left of the attached answer, whose head has arrived, and
// drops it, so that libcurl keeps the connection: at most kMaxDrainBytes,
// within kMaxDrainTime of the head and the exchange's deadline, and nothing
// once the stop has come; a larger or slower body is cut off with its
// connection. Then detaches the transfer.
void dropRestOfAnswer(SharedClient* c, Context* ctx);

}  // namespace tavrin

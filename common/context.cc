#include "common/context.h"

#include <errno.h>
#include <poll.h>

namespace tavrin {

bool isCancelled(Context* ctx) {
  if (ctx->Cancelled || ctx->StopFD < 0) return ctx->Cancelled;
  struct pollfd p {ctx->StopFD, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && (p.revents & POLLIN)) ctx->Cancelled = true;
  return ctx->Cancelled;
}

void workDone(Context* ctx) {
  if (ctx->WorkDone != nullptr) ctx->WorkDone(ctx->WorkDoneArg);
}

}  // namespace tavrin

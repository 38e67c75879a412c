#include "common/context.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

namespace tavrin {

using Clock = std::chrono::steady_clock;

bool isCancelled(Context* ctx) {
  if (ctx->Cancelled || ctx->StopFD < 0) return ctx->Cancelled;
  struct pollfd p {
    ctx->StopFD, POLLIN, 0
  };
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && (p.revents & POLLIN)) ctx->Cancelled = true;
  return ctx->Cancelled;
}

Clock::time_point keepSignsOfLife(Context* ctx, Clock::time_point now) {
  if (ctx->SignOfLifeEvery <= Clock::duration::zero() || ctx->SignOfLife == nullptr) {
    return Clock::time_point::max();
  }
  if (now >= ctx->NextSignOfLife) {
    ctx->SignOfLife(ctx->SignOfLifeArg);
    // Counted from now: a late wake delays the next one rather than bunching
    // two together.
    ctx->NextSignOfLife = now + ctx->SignOfLifeEvery;
  }
  return ctx->NextSignOfLife;
}

int pollMillis(Clock::time_point now, Clock::time_point until, int cap) {
  if (until == Clock::time_point::max()) return cap;
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(cap < 0 ? std::min<long long>(ms, 1 << 30)
                                  : std::min<long long>(ms, cap));
}

}  // namespace tavrin

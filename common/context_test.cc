#include "common/context.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void countSign(void* arg) { ++*static_cast<int*>(arg); }

TEST(KeepSignsOfLifeTest, GivesOneWhenDueAndSaysWhenTheNextIs) {
  int signs = 0;
  Context ctx;
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  ctx.SignOfLifeEvery = milliseconds(1000);
  ctx.NextSignOfLife = t0;
  ctx.SignOfLife = countSign;
  ctx.SignOfLifeArg = &signs;

  EXPECT_EQ(keepSignsOfLife(&ctx, t0), t0 + milliseconds(1000));
  EXPECT_EQ(signs, 1);
  EXPECT_EQ(keepSignsOfLife(&ctx, t0 + milliseconds(999)), t0 + milliseconds(1000));
  EXPECT_EQ(signs, 1);
  // A late wake gives one sign, and the next is a whole interval later.
  EXPECT_EQ(keepSignsOfLife(&ctx, t0 + milliseconds(3500)), t0 + milliseconds(4500));
  EXPECT_EQ(signs, 2);
}

TEST(KeepSignsOfLifeTest, WithoutSignsNoWaitIsCut) {
  int signs = 0;
  Context off;
  EXPECT_EQ(keepSignsOfLife(&off, Clock::now()), Clock::time_point::max());
  Context noHook;
  noHook.SignOfLifeEvery = milliseconds(10);
  noHook.SignOfLifeArg = &signs;
  EXPECT_EQ(keepSignsOfLife(&noHook, Clock::now()), Clock::time_point::max());
  EXPECT_EQ(signs, 0);
}

TEST(PollMillisTest, RoundsUpAndCaps) {
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  const struct {
    Clock::time_point Until;
    int Cap;
    int Want;
  } cases[] = {
      {Clock::time_point::max(), -1, -1},
      {Clock::time_point::max(), 1000, 1000},
      {t0, 1000, 0},
      {t0 - milliseconds(5), 1000, 0},
      {t0 + std::chrono::microseconds(1), 1000, 1},
      {t0 + milliseconds(250), 1000, 250},
      {t0 + milliseconds(2500), 1000, 1000},
      {t0 + milliseconds(2500), -1, 2500},
      {t0 + std::chrono::hours(24 * 365), -1, 1 << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(pollMillis(t0, c.Until, c.Cap), c.Want);
  }
}

}  // namespace
}  // namespace tavrin

#include "common/clock_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace tavrin {
namespace {

TEST(ClockWarningTextTest, NamesTheClockAndTheBuild) {
  EXPECT_EQ(clockWarningText(946684805, 1797529504),
            "system clock looks wrong: it says 2000-01-01T00:00:05Z, before this build of "
            "2026-12-17T17:45:04Z; heartbeats will fail until it is set");
}

TEST(ClockLooksWrongTest, OnlyEarlierThanTheBuild) {
  const int64_t built = buildTime();
  EXPECT_TRUE(clockLooksWrong(built - 1));
  EXPECT_TRUE(clockLooksWrong(0));
  EXPECT_FALSE(clockLooksWrong(built));
  EXPECT_FALSE(clockLooksWrong(built + 86400));
  // Dated by its sources, not by when it was compiled: never later than a
  // clock that is right, this machine's, or the node would warn here.
  EXPECT_LE(built, static_cast<int64_t>(std::time(nullptr)));
}

TEST(ClockWarningDueTest, TheFirstRefusalThenOnceAnHour) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  const struct {
    std::chrono::steady_clock::duration At;
    bool Due;
  } steps[] = {
      {0s, true},     {1s, false},           {59min + 59s, false}, {60min, true},
      {61min, false}, {60min + 60min, true}, {5h, true},           {5h + 1ms, false},
  };
  ClockWarnings w;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.At).count());
    EXPECT_EQ(clockWarningDue(&w, t0 + s.At), s.Due);
  }
}

}  // namespace
}  // namespace tavrin

#include "cmd/tavrinnode-healthcheck/health.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/test_util.h"
#include "node/period.h"
#include "relay/exchange.h"
#include "status/status.h"
#include "status/test_node.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWritten = 1750000000123;  // when the test's status file was written

TEST(MaxStatusAgeTest, CoversTheLongestGapBetweenTwoCycleEnds) {
  for (size_t relays : {0, 1, 2, 10, 1000}) {
    SCOPED_TRACE(relays);
    // Every mailbox poll, the wait for a tick, and every registration and
    // heartbeat of the next cycle, each at its deadline.
    const auto longestGap = kHeartbeatPeriod + 3 * static_cast<int64_t>(relays) * kRequestTimeout;
    EXPECT_GE(maxStatusAge(relays), longestGap + kHeartbeatPeriod);
    EXPECT_LT(maxStatusAge(relays), longestGap + 2 * kHeartbeatPeriod);
  }
}

struct CheckHealthTest : ::testing::Test {
  ScopedTempDir Dir;
  std::string Path = Dir.Path + "/tavrin-node-status.json";

  // Writes the status file as the node does, dated `kWritten`.
  void writeStatus(std::vector<std::string> relays, std::vector<std::string> accepted) {
    tavrinNode n = sampleNode();
    n.HeartbeatCount = n.LastHeight = 4;
    n.RelayURLs = relays;
    n.LastRelayOK = accepted;
    for (const std::string& r : relays) {
      if (std::find(accepted.begin(), accepted.end(), r) == accepted.end()) {
        n.LastRelayFailed.push_back(r);
      }
    }
    ASSERT_OK(writeWholeFile(Path, encodeNodeStatus(n)));
    setWritten(kWritten);
  }

  void setWritten(int64_t unixMillis) {
    struct timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(unixMillis / 1000);
    times[0].tv_nsec = static_cast<long>(unixMillis % 1000 * 1000000);
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), times, 0), 0);
  }
};

TEST_F(CheckHealthTest, JudgesByAgeAndAcceptedRelays) {
  if (kHeartbeatPeriod != 15s) GTEST_SKIP() << "a build with a test period";
  const std::vector<std::string> one = {"http://a"}, three = {"http://a", "http://b", "http://c"};
  struct Case {
    const char* Name;
    std::vector<std::string> Relays, Accepted;
    int64_t AgeMillis;
    bool WantReady;
    bool Healthy;
    std::string Line;
  } cases[] = {
      {"fresh", one, one, 0, false, true,
       "live: the last cycle ended 0s ago, within the 1m15s allowed with 1 relay"},
      {"at the bound", one, one, 75000, false, true,
       "live: the last cycle ended 1m15s ago, within the 1m15s allowed with 1 relay"},
      {"past the bound", one, one, 75001, false, false,
       "not live: the last cycle ended 1m15s ago, more than the 1m15s allowed with 1 relay"},
      {"the bound follows the relays",
       three,
       {},
       160000,
       false,
       true,
       "live: the last cycle ended 2m40s ago, within the 2m45s allowed with 3 relays"},
      {"no relay",
       {},
       {},
       31000,
       false,
       false,
       "not live: the last cycle ended 31s ago, more than the 30s allowed with 0 relays"},
      // A clock set back since the file was written.
      {"a little ahead", one, one, -20000, false, true,
       "live: the last cycle ended 0s ago, within the 1m15s allowed with 1 relay"},
      {"far ahead", one, one, -3600000, false, false,
       "not live: the status file is dated 1h0m0s ahead of the clock, more than the 1m15s "
       "allowed with 1 relay"},
      // Relays that are down leave the node live, but not ready.
      {"down relays, live",
       three,
       {},
       5000,
       false,
       true,
       "live: the last cycle ended 5s ago, within the 2m45s allowed with 3 relays"},
      {"down relays, not ready",
       three,
       {},
       5000,
       true,
       false,
       "not ready: no relay accepted the last heartbeat (3 relays in the set), 5s ago"},
      {"one relay up",
       three,
       {"http://b"},
       5999,
       true,
       true,
       "ready: 1 of 3 relays accepted the last heartbeat, 5s ago"},
      {"all up", one, one, 1000, true, true,
       "ready: 1 of 1 relay accepted the last heartbeat, 1s ago"},
      {"ready but stale", one, one, 80000, true, false,
       "not live: the last cycle ended 1m20s ago, more than the 1m15s allowed with 1 relay"},
      {"empty relay set",
       {},
       {},
       1000,
       true,
       false,
       "not ready: no relay accepted the last heartbeat (0 relays in the set), 1s ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writeStatus(c.Relays, c.Accepted);
    HealthVerdict v = checkHealth(Path, kWritten + c.AgeMillis, c.WantReady);
    EXPECT_EQ(v.Line, c.Line);
    EXPECT_EQ(v.Healthy, c.Healthy);
  }
}

TEST_F(CheckHealthTest, FindsNoNodeInWhatIsNoStatusFile) {
  struct Case {
    const char* Name;
    const char* Contents;  // null: no file at the path
    std::string Line;
  } cases[] = {
      {"absent", nullptr, "not live: no status file at " + Path + " (no cycle has ended yet)"},
      {"empty", "", "not live: " + Path + " is no node status file: json: document is empty"},
      {"cut short", "{\n  \"node_id\": \"kel-0123",
       "not live: " + Path + " is no node status file: json: document ends early at offset 24"},
      {"a key file", R"({"node_id":"kel-0123456789ab","public_key":"pk"})",
       "not live: " + Path +
           " is no node status file: its mode is not background_signed_validator_heartbeat"},
      {"relays of the wrong shape",
       R"({"mode":"background_signed_validator_heartbeat","relay_urls":"http://a"})",
       "not live: " + Path +
           " is no node status file: json: relay_urls at offset 61 is text, not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ::unlink(Path.c_str());
    if (c.Contents != nullptr) {
      ASSERT_OK(writeWholeFile(Path, c.Contents));
      setWritten(kWritten);
    }
    for (bool wantReady : {false, true}) {
      HealthVerdict v = checkHealth(Path, kWritten, wantReady);
      EXPECT_EQ(v.Line, c.Line);
      EXPECT_FALSE(v.Healthy);
    }
  }
}

TEST_F(CheckHealthTest, SaysWhyAFileCannotBeRead) {
  ASSERT_EQ(::mkdir(Path.c_str(), 0700), 0);
  HealthVerdict v = checkHealth(Path, kWritten, false);
  EXPECT_EQ(v.Line, "not live: read " + Path + ": Is a directory");
  EXPECT_FALSE(v.Healthy);
}

}  // namespace
}  // namespace tavrin

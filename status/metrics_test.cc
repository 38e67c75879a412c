#include "status/metrics.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

NodeFigures twoRelays() {
  NodeFigures f;
  f.StartTime = 1741064767.25;
  f.Cycles = 2;
  f.LastCycleEnd = 1741064782.5;
  f.LastCycleSeconds = 0.0125;
  f.RelaysAccepted = 1;
  f.Relays.resize(2);
  f.Relays[0] = {2, 2, 0, 0, 1741064782.375};
  f.Relays[1] = {1, 0, 1, 1, 0};
  return f;
}

TEST(EncodeMetricsTest, WritesEveryFamilyWithHelpAndTypeAndNoTimestamps) {
  const std::vector<std::string> relays = {"https://a.example", "http://u:secret@b\"\\x"};
  EXPECT_EQ(encodeMetrics(twoRelays(), relays, {"1.1.1-dev.3+gabc", "0123abc\"\\"}),
            "# HELP tavrinnode_build_info The node's version and commit, as labels; always 1.\n"
            "# TYPE tavrinnode_build_info gauge\n"
            "tavrinnode_build_info{commit=\"0123abc\\\"\\\\\",version=\"1.1.1-dev.3+gabc\"} 1\n"
            "# HELP tavrinnode_start_time_seconds When the node started, in seconds since the "
            "Unix epoch.\n"
            "# TYPE tavrinnode_start_time_seconds gauge\n"
            "tavrinnode_start_time_seconds 1741064767.250\n"
            "# HELP tavrinnode_cycles_total Heartbeat cycles run to their end.\n"
            "# TYPE tavrinnode_cycles_total counter\n"
            "tavrinnode_cycles_total 2\n"
            "# HELP tavrinnode_last_cycle_end_timestamp_seconds When the last cycle ended, in "
            "seconds since the Unix epoch.\n"
            "# TYPE tavrinnode_last_cycle_end_timestamp_seconds gauge\n"
            "tavrinnode_last_cycle_end_timestamp_seconds 1741064782.500\n"
            "# HELP tavrinnode_last_cycle_duration_seconds How long the last cycle took.\n"
            "# TYPE tavrinnode_last_cycle_duration_seconds gauge\n"
            "tavrinnode_last_cycle_duration_seconds 0.013\n"
            "# HELP tavrinnode_relays Relays in the relay set.\n"
            "# TYPE tavrinnode_relays gauge\n"
            "tavrinnode_relays 2\n"
            "# HELP tavrinnode_relays_accepted Relays that accepted the registration and the "
            "heartbeat in the last cycle.\n"
            "# TYPE tavrinnode_relays_accepted gauge\n"
            "tavrinnode_relays_accepted 1\n"
            "# HELP tavrinnode_registrations_accepted_total Registrations the relay accepted.\n"
            "# TYPE tavrinnode_registrations_accepted_total counter\n"
            "tavrinnode_registrations_accepted_total{relay=\"https://a.example\"} 2\n"
            "tavrinnode_registrations_accepted_total{relay=\"http://u:xxxxx@b\\\"\\\\x\"} 1\n"
            "# HELP tavrinnode_heartbeats_accepted_total Signed heartbeats the relay accepted.\n"
            "# TYPE tavrinnode_heartbeats_accepted_total counter\n"
            "tavrinnode_heartbeats_accepted_total{relay=\"https://a.example\"} 2\n"
            "tavrinnode_heartbeats_accepted_total{relay=\"http://u:xxxxx@b\\\"\\\\x\"} 0\n"
            "# HELP tavrinnode_relay_failures_total Requests to the relay that it rejected or did "
            "not answer, by stage.\n"
            "# TYPE tavrinnode_relay_failures_total counter\n"
            "tavrinnode_relay_failures_total{relay=\"https://a.example\",stage=\"register\"} 0\n"
            "tavrinnode_relay_failures_total{relay=\"https://a.example\",stage=\"heartbeat\"} 0\n"
            "tavrinnode_relay_failures_total{relay=\"http://u:xxxxx@b\\\"\\\\x\",stage="
            "\"register\"} 1\n"
            "tavrinnode_relay_failures_total{relay=\"http://u:xxxxx@b\\\"\\\\x\",stage="
            "\"heartbeat\"} 1\n"
            "# HELP tavrinnode_last_heartbeat_accepted_timestamp_seconds When the relay last "
            "accepted a heartbeat, in seconds since the Unix epoch; 0 if it never did.\n"
            "# TYPE tavrinnode_last_heartbeat_accepted_timestamp_seconds gauge\n"
            "tavrinnode_last_heartbeat_accepted_timestamp_seconds{relay=\"https://a.example\"} "
            "1741064782.375\n"
            "tavrinnode_last_heartbeat_accepted_timestamp_seconds{relay=\"http://u:xxxxx@b\\\""
            "\\\\x\"} 0.000\n");
}

TEST(EncodeMetricsTest, RelaysShownAlikeStayDistinctSeries) {
  NodeFigures f;
  f.Relays.resize(3);
  const std::string doc =
      encodeMetrics(f, {"http://u:a@h", "http://u:b@h", "http://u:c@h"}, {"1.1.0", "c"});
  for (const char* label : {"{relay=\"http://u:xxxxx@h\"}", "{relay=\"http://u:xxxxx@h #2\"}",
                            "{relay=\"http://u:xxxxx@h #3\"}"}) {
    SCOPED_TRACE(label);
    EXPECT_NE(doc.find(std::string("tavrinnode_heartbeats_accepted_total") + label + " 0\n"),
              std::string::npos);
  }
  EXPECT_EQ(doc.find(":a@"), std::string::npos);
}

TEST(WriteMetricsTest, ReplacesTheFileReadableByAllAndDoesNothingWithoutAPath) {
  ScopedTempDir dir;
  const std::string path = dir.Path + "/prom/tavrinnode.prom";
  NodeFigures f = twoRelays();
  writeMetrics(NodeFigures{}, {"https://a.example"});  // no path: nothing to do
  f.Path = path;
  const mode_t old = umask(022);
  writeMetrics(f, {"https://a.example", "https://b.example"});
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string text;
  Error err;
  ASSERT_EQ(readWholeFile(path, &text, &err), ReadStatus::Okay) << err.Message;
  EXPECT_EQ(text, encodeMetrics(f, {"https://a.example", "https://b.example"}, thisBuild()));
}

}  // namespace
}  // namespace tavrin

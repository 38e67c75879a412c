#include "node/cycle.h"

#include <limits>

#include "common/test_util.h"

namespace tavrin {
namespace {

TEST(BeginCycleTest, AdvancesCountersAndSetsFreshValues) {
  tavrinNode n;
  n.LastRelayOK = {"a"};
  n.LastRelayFailed = {"b"};
  beginCycle(&n, 1741064767123, "00", "11");
  EXPECT_EQ(n.HeartbeatCount, 1u);
  EXPECT_EQ(n.LastHeight, 1);
  EXPECT_TRUE(n.LastRelayOK.empty());
  EXPECT_TRUE(n.LastRelayFailed.empty());
  EXPECT_EQ(n.LastTip, "tavrin-tip-00");
  EXPECT_EQ(n.LastStateRoot, "tavrin-state-11");
  EXPECT_EQ(n.LastNonce, "0000001741064767123-00000001");
  EXPECT_EQ(n.LastNonce.size(), 28u);
  beginCycle(&n, 5, "", "");
  EXPECT_EQ(n.HeartbeatCount, 2u);
  EXPECT_EQ(n.LastHeight, 2);
  EXPECT_EQ(n.LastNonce, "0000000000000000005-00000002");
}

TEST(BeginCycleTest, HeightStartsAgainAtOnePastTheLargestValue) {
  tavrinNode n;
  n.LastHeight = std::numeric_limits<int64_t>::max();
  beginCycle(&n, 0, "", "");
  EXPECT_EQ(n.LastHeight, 1);
  n.LastHeight = std::numeric_limits<int64_t>::max() - 1;
  beginCycle(&n, 0, "", "");
  EXPECT_EQ(n.LastHeight, std::numeric_limits<int64_t>::max());
}

TEST(FormatNonceTest, PadsAndWritesLongCountsInFull) {
  EXPECT_EQ(formatNonce(0, 0), "0000000000000000000-00000000");
  EXPECT_EQ(formatNonce(1, 123456789), "0000000000000000001-123456789");
}

TEST(RandomHexTest, GivesFreshLowercaseHex) {
  std::string a = randomHex(16), b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tavrin

#include "node/node_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

tavrinNode sampleNode() {
  tavrinNode n;
  n.NodeID = "kel-0123456789ab";
  n.PublicKey = "pk";
  n.HardwareCommitment = "hc";
  n.StartedAt = "2025-03-04T05:06:07Z";
  n.StatusPath = "/s.json";
  n.KeyPath = "/k.json";
  return n;
}

TEST(EncodeNodeStatusTest, WritesAllSixteenMembersInOrder) {
  tavrinNode n = sampleNode();
  EXPECT_EQ(encodeNodeStatus(n),
            "{\n"
            "  \"node_id\": \"kel-0123456789ab\",\n"
            "  \"public_key\": \"pk\",\n"
            "  \"hardware_commitment\": \"hc\",\n"
            "  \"mode\": \"background_signed_validator_heartbeat\",\n"
            "  \"started_at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"heartbeat_count\": 0,\n"
            "  \"last_nonce\": \"\",\n"
            "  \"last_tip\": \"\",\n"
            "  \"last_state_root\": \"\",\n"
            "  \"last_height\": 0,\n"
            "  \"relay_urls\": null,\n"
            "  \"last_relay_ok\": null,\n"
            "  \"last_relay_failed\": null,\n"
            "  \"status_path\": \"/s.json\",\n"
            "  \"key_path\": \"/k.json\",\n"
            "  \"real_signed_heartbeat\": true\n"
            "}");

  n.HeartbeatCount = 18446744073709551615u;
  n.LastHeight = -3;
  n.RelayURLs = {"http://a", "https://u:secret@b/p"};
  n.LastRelayOK = {"http://a"};
  std::string doc = encodeNodeStatus(n);
  EXPECT_NE(doc.find("  \"heartbeat_count\": 18446744073709551615,\n"), std::string::npos);
  EXPECT_NE(doc.find("  \"last_height\": -3,\n"), std::string::npos);
  EXPECT_NE(doc.find("  \"relay_urls\": [\n    \"http://a\",\n    \"https://u:xxxxx@b/p\"\n  ],\n"
                     "  \"last_relay_ok\": [\n    \"http://a\"\n  ],\n"
                     "  \"last_relay_failed\": null,\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("secret"), std::string::npos);
}

struct WriteStatusTest : ::testing::Test {
  ScopedTempDir Dir;
  std::string read(const std::string& path) {
    std::string s;
    Error err;
    EXPECT_EQ(readWholeFile(path, &s, &err), ReadStatus::Okay) << err.Message;
    return s;
  }
};

TEST_F(WriteStatusTest, CreatesFoldersAndFilePrivatelyAndKeepsExistingBits) {
  tavrinNode n = sampleNode();
  n.StatusPath = Dir.Path + "/a/b/status.json";
  mode_t old = umask(022);
  writeStatus(n);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(n.StatusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((Dir.Path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));

  ASSERT_EQ(chmod(n.StatusPath.c_str(), 0644), 0);
  n.HeartbeatCount = 2;
  writeStatus(n);
  ASSERT_EQ(stat(n.StatusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));
}

TEST_F(WriteStatusTest, WritesThroughASymbolicLink) {
  tavrinNode n = sampleNode();
  std::string target = Dir.Path + "/real.json";
  n.StatusPath = Dir.Path + "/link.json";
  ASSERT_EQ(symlink(target.c_str(), n.StatusPath.c_str()), 0);
  writeStatus(n);
  EXPECT_EQ(read(target), encodeNodeStatus(n));
  struct stat st {};
  ASSERT_EQ(lstat(n.StatusPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(WriteStatusTest, FailuresAreSilentAndHarmless) {
  tavrinNode n = sampleNode();
  std::string blocker = Dir.Path + "/file";
  ASSERT_OK(writeWholeFile(blocker, "x"));
  n.StatusPath = blocker + "/sub/status.json";  // parent can't be made
  writeStatus(n);
  EXPECT_EQ(read(blocker), "x");
  n.StatusPath = Dir.Path;  // a folder can't be opened for writing
  writeStatus(n);
  n.StatusPath = "";
  writeStatus(n);
}

}  // namespace
}  // namespace tavrin

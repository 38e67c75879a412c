#include "status/status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/fd.h"
#include "common/file.h"
#include "common/test_util.h"
#include "status/test_node.h"

namespace tavrin {
namespace {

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
  // The names in `folder`, sorted: a temporary file left behind shows here.
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A node whose status file, Dir/status.json, has been written once.
  tavrinNode written() {
    tavrinNode n = sampleNode();
    n.StatusPath = Dir.Path + "/status.json";
    writeStatus(n);
    return n;
  }
};

TEST_F(WriteStatusTest, CreatesPrivateFoldersAGroupReadableFileAndKeepsExistingBits) {
  tavrinNode n = sampleNode();
  n.StatusPath = Dir.Path + "/a/b/status.json";
  mode_t old = umask(022);
  writeStatus(n);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(n.StatusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((Dir.Path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));

  for (mode_t mode : {0644, 0640}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(n.StatusPath.c_str(), mode), 0);
    n.HeartbeatCount++;
    writeStatus(n);
    ASSERT_EQ(stat(n.StatusPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));
  }
  EXPECT_EQ(names(Dir.Path + "/a/b"), std::vector<std::string>{"status.json"});
}

TEST_F(WriteStatusTest, KeepsTheOwnerOfAnExistingFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  tavrinNode n = written();
  ASSERT_EQ(chown(n.StatusPath.c_str(), 65534, 65534), 0);
  n.HeartbeatCount = 3;
  writeStatus(n);
  struct stat st {};
  ASSERT_EQ(stat(n.StatusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));
}

TEST_F(WriteStatusTest, AReaderOfTheOldFileSeesItWhole) {
  tavrinNode n = written();
  const std::string before = read(n.StatusPath);
  UniqueFD held(open(n.StatusPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  n.HeartbeatCount = 7;
  writeStatus(n);
  std::string seen(before.size() + 16, '\0');
  ssize_t got = pread(held.get(), seen.data(), seen.size(), 0);
  ASSERT_GE(got, 0);
  seen.resize(static_cast<size_t>(got));
  EXPECT_EQ(seen, before);  // the new document went to a new file
  EXPECT_EQ(read(n.StatusPath), encodeNodeStatus(n));
}

TEST_F(WriteStatusTest, AWriteCutShortLeavesTheOldFileAndNoTemporaryFile) {
  tavrinNode n = written();
  const std::string before = read(n.StatusPath);
  n.LastNonce = std::string(4096, 'n');
  // A file-size limit cuts the write short with EFBIG, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction oldAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  writeStatus(n);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &oldAction, nullptr);
  std::string after = read(n.StatusPath);
  EXPECT_TRUE(after == before) << after.size() << " bytes, not the " << before.size() << " before";
  EXPECT_EQ(names(Dir.Path), std::vector<std::string>{"status.json"});
}

TEST_F(WriteStatusTest, ReplacesTheFinalTargetOfSymbolicLinks) {
  ASSERT_EQ(mkdir((Dir.Path + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((Dir.Path + "/data").c_str(), 0700), 0);
  struct Link {
    std::string Path;
    std::string Target;  // as written in the link
  };
  struct Case {
    const char* Name;
    std::vector<Link> Links;  // the first is the status path
    std::string Final;        // the file that must hold the document
  } cases[] = {
      {"absolute",
       {{Dir.Path + "/abs.json", Dir.Path + "/data/abs.json"}},
       Dir.Path + "/data/abs.json"},
      {"relative", {{Dir.Path + "/rel.json", "data/rel.json"}}, Dir.Path + "/data/rel.json"},
      {"chain, each relative to its own folder",
       {{Dir.Path + "/chain.json", "sub/hop.json"},
        {Dir.Path + "/sub/hop.json", "../data/chain.json"}},
       Dir.Path + "/data/chain.json"},
  };
  const mode_t mask = umask(0);
  umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const Link& l : c.Links) ASSERT_EQ(symlink(l.Target.c_str(), l.Path.c_str()), 0);
    tavrinNode n = sampleNode();
    n.StatusPath = c.Links[0].Path;
    for (int round = 0; round < 2; ++round) {  // made through the links, then replaced
      n.HeartbeatCount = static_cast<uint64_t>(round);
      writeStatus(n);
      EXPECT_EQ(read(c.Final), encodeNodeStatus(n));
      struct stat st {};
      ASSERT_EQ(lstat(c.Final.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
      for (const Link& l : c.Links) {
        std::string text(4096, '\0');
        ssize_t len = readlink(l.Path.c_str(), text.data(), text.size());
        ASSERT_GT(len, 0) << l.Path << " is no longer a symbolic link";
        EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), l.Target);
      }
    }
  }
  EXPECT_EQ(names(Dir.Path + "/data"),
            (std::vector<std::string>{"abs.json", "chain.json", "rel.json"}));
  EXPECT_EQ(names(Dir.Path + "/sub"), std::vector<std::string>{"hop.json"});
}

TEST_F(WriteStatusTest, WritesInPlaceWhatIsNoRegularFile) {
  std::string fifo = Dir.Path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = Dir.Path + "/link";
  ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  UniqueFD reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    tavrinNode n = sampleNode();
    n.StatusPath = path;
    writeStatus(n);
    std::string got(8192, '\0');
    ssize_t len = ::read(reader.get(), got.data(), got.size());
    ASSERT_GE(len, 0);
    EXPECT_EQ(got.substr(0, static_cast<size_t>(len)), encodeNodeStatus(n));
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  EXPECT_EQ(names(Dir.Path), (std::vector<std::string>{"fifo", "link"}));
}

TEST_F(WriteStatusTest, WritesInPlaceThroughTheKernelsOwnLinks) {
  // /dev/stdout on a redirected standard output: the link's text is no path
  // to rename to, and the open file must see the document.
  std::string file = Dir.Path + "/out";
  ASSERT_OK(writeWholeFile(file, "old"));
  UniqueFD out(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(out.valid());
  tavrinNode n = sampleNode();
  n.StatusPath = "/proc/self/fd/" + std::to_string(out.get());
  writeStatus(n);
  std::string got(8192, '\0');
  ssize_t len = pread(out.get(), got.data(), got.size(), 0);
  ASSERT_GE(len, 0);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(len)), encodeNodeStatus(n));
  EXPECT_EQ(names(Dir.Path), std::vector<std::string>{"out"});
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
  EXPECT_EQ(names(Dir.Path), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace tavrin

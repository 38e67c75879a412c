/*
 * Checks two logging helpers: formatLogLine, which builds one line from a time, a message and a
 * level and adds a "<n>" level prefix only when the line goes to the journal, and isJournalStream,
 * which compares a "device:inode" text with an open descriptor. The first test pins the time zone
 * so the stamp is fixed, and the second opens a real file to get a real device and inode.
 */
#include "common/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

TEST(FormatLogLineTest, PrefixesTheLevelOnlyForTheJournal) {
  ScopedEnv env;
  env.set("TZ", "UTC");
  // Changing TZ alone is not enough: tzset makes the C library read it again before the local time
  // is formatted.
  tzset();
  const std::time_t when = 1741064767;  // 2025-03-04 05:06:07 UTC
  struct Case {
    LogLevel Level;
    bool Journal;
    const char* Message;
    const char* Line;
  } cases[] = {
      {LogLevel::Info, false, "heartbeat accepted", "2025/03/04 05:06:07 heartbeat accepted\n"},
      {LogLevel::Warning, false, "outbound error", "2025/03/04 05:06:07 outbound error\n"},
      {LogLevel::Info, true, "started", "<6>2025/03/04 05:06:07 started\n"},
      {LogLevel::Warning, true, "rejected", "<4>2025/03/04 05:06:07 rejected\n"},
      {LogLevel::Error, true, "node key error: x\n", "<3>2025/03/04 05:06:07 node key error: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // The last case shows that a message already ending in a newline gets no second one.
    EXPECT_EQ(formatLogLine(when, c.Message, c.Level, c.Journal), c.Line);
  }
}

TEST(IsJournalStreamTest, MatchesTheDescriptorsDeviceAndInodeOnly) {
  ScopedTempDir dir;
  const std::string path = dir.Path + "/stream";
  UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  // One more than the file's own inode keeps the device right and makes only the inode part
  // differ.
  const std::string other = std::to_string(st.st_ino + 1);
  struct Case {
    std::string Value;
    bool Matches;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + other, false},
      {":" + ino, false},
      {dev + ":", false},
      {dev + ino, false},
      {dev + ":" + ino + "x", false},
      {"x" + dev + ":" + ino, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(isJournalStream(c.Value.c_str(), fd.get()), c.Matches);
  }
  // A null text and an invalid descriptor both report no match.
  EXPECT_FALSE(isJournalStream(nullptr, fd.get()));
  EXPECT_FALSE(isJournalStream((dev + ":" + ino).c_str(), -1));
}

}  // namespace
}  // namespace tavrin

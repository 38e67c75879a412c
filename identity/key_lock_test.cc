#include "identity/key_lock.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/file.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

// flock(2) locks belong to an open file description, so two lockKeyFile
// calls in one process contend as two nodes would.
struct KeyLockTest : ::testing::Test {
  ScopedTempDir Dir;
  std::string Key;

  void SetUp() override {
    Key = Dir.Path + "/key.json";
    ASSERT_OK(writeWholeFile(Key, "{}"));
  }
  std::string path(const std::string& name) { return Dir.Path + "/" + name; }
  LockOutcome lock(const std::string& keyPath, KeyLock* held) {
    Error err;
    LockOutcome outcome = lockKeyFile(keyPath, held, &err);
    EXPECT_EQ(err.ok(), outcome != LockOutcome::Unavailable) << err.Message;
    return outcome;
  }
};

TEST_F(KeyLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  KeyLock first;
  ASSERT_EQ(lock(Key, &first), LockOutcome::Held);
  EXPECT_TRUE(first.LockFile.valid());
  EXPECT_TRUE(first.KeyFile.valid());
  struct stat st {};
  ASSERT_EQ(stat(path("key.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  KeyLock second;
  EXPECT_EQ(lock(Key, &second), LockOutcome::Busy);
  EXPECT_FALSE(second.LockFile.valid());
  EXPECT_FALSE(second.KeyFile.valid());

  first = KeyLock{};
  EXPECT_EQ(lock(Key, &second), LockOutcome::Held);
  EXPECT_TRUE(second.LockFile.valid());
}

TEST(KeyLockConflictTest, EveryPathToTheKeyAndEveryReplacementOfOneFileStillConflicts) {
  // Each case in a folder of its own, `d`, with the first lock held on d/key.json.
  using Step = std::function<void(const std::string& d)>;
  auto replaceKey = [](const std::string& d) {
    ASSERT_OK(writeWholeFile(d + "/new.json", "{}"));
    ASSERT_EQ(rename((d + "/new.json").c_str(), (d + "/key.json").c_str()), 0);
  };
  auto removeLockFile = [](const std::string& d) {
    ASSERT_EQ(unlink((d + "/key.json.lock").c_str()), 0);
  };
  struct Case {
    const char* Name;
    Step Change;
    const char* Second;  // the path the second lock is taken through
    LockOutcome Want;
  } cases[] = {
      {"the same path", [](const std::string&) {}, "key.json", LockOutcome::Busy},
      {"an absolute symbolic link",
       [](const std::string& d) {
         ASSERT_EQ(symlink((d + "/key.json").c_str(), (d + "/abs").c_str()), 0);
       },
       "abs", LockOutcome::Busy},
      {"a chain of relative links from another folder",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
         ASSERT_EQ(symlink("../hop", (d + "/sub/key.json").c_str()), 0);
         ASSERT_EQ(symlink("key.json", (d + "/hop").c_str()), 0);
       },
       "sub/key.json", LockOutcome::Busy},
      {"a hard link in another folder, beside another lock file",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/other").c_str(), 0700), 0);
         ASSERT_EQ(link((d + "/key.json").c_str(), (d + "/other/key.json").c_str()), 0);
       },
       "other/key.json", LockOutcome::Busy},
      {"the key file replaced by a rename", replaceKey, "key.json", LockOutcome::Busy},
      {"the lock file removed", removeLockFile, "key.json", LockOutcome::Busy},
      // What neither lock can see: both files gone from under the first holder.
      {"the lock file removed and the key file replaced",
       [&](const std::string& d) {
         removeLockFile(d);
         replaceKey(d);
       },
       "key.json", LockOutcome::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    ASSERT_OK(writeWholeFile(dir.Path + "/key.json", "{}"));
    KeyLock first, second;
    Error err;
    ASSERT_EQ(lockKeyFile(dir.Path + "/key.json", &first, &err), LockOutcome::Held);
    c.Change(dir.Path);
    EXPECT_EQ(lockKeyFile(dir.Path + "/" + c.Second, &second, &err), c.Want);
    EXPECT_OK(err);
    EXPECT_EQ(second.KeyFile.valid(), c.Want == LockOutcome::Held);
  }
}

TEST_F(KeyLockTest, WithoutALockFileTheKeyFileAloneIsLocked) {
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Block;  // put in the lock file's way
  } cases[] = {
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"a symbolic link, never followed",
       [](const std::string& p) { ASSERT_EQ(symlink("elsewhere", p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    const std::string key = dir.Path + "/key.json";
    ASSERT_OK(writeWholeFile(key, "{}"));
    c.Block(key + ".lock");
    KeyLock first, second;
    ASSERT_EQ(lock(key, &first), LockOutcome::Held);
    EXPECT_FALSE(first.LockFile.valid());
    EXPECT_TRUE(first.KeyFile.valid());
    EXPECT_EQ(lock(key, &second), LockOutcome::Busy);
    EXPECT_FALSE(access((dir.Path + "/elsewhere").c_str(), F_OK) == 0);
  }
}

TEST_F(KeyLockTest, NeitherLockIsUnavailableAndSaysWhy) {
  const std::string fifo = path("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((fifo + ".lock").c_str(), 0700), 0);
  KeyLock held;
  Error err;
  EXPECT_EQ(lockKeyFile(fifo, &held, &err), LockOutcome::Unavailable);
  EXPECT_EQ(err.Message,
            "open " + fifo + ".lock: Is a directory; lock " + fifo + ": not a regular file");
  EXPECT_FALSE(held.LockFile.valid());
  EXPECT_FALSE(held.KeyFile.valid());
}

TEST(LockFilePathTest, IsBesideTheFileAtTheEndOfTheLinks) {
  ScopedTempDir dir;
  const std::string d = dir.Path;
  ASSERT_EQ(mkdir((d + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real/key.json", (d + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((d + "/rel").c_str(), (d + "/abs").c_str()), 0);
  struct Case {
    std::string Key, Want;
  } cases[] = {
      {d + "/plain.json", d + "/plain.json.lock"},
      {d + "/rel", d + "/real/key.json.lock"},
      {d + "/abs", d + "/real/key.json.lock"},
      {"key.json", "key.json.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key);
    std::string got;
    EXPECT_OK(lockFilePath(c.Key, &got));
    EXPECT_EQ(got, c.Want);
  }
}

}  // namespace
}  // namespace tavrin

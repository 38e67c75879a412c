/*
 * Tests the helpers of common/file.h, each in a fresh temporary folder: reads that tell a missing
 * path from other faults and stop at a size limit, parent-folder creation and its modes, folder
 * syncing, and exclusive creation of a whole file. Results are checked with stat and with namesIn,
 * a sorted listing that shows any temporary name left behind.
 */
#include "common/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace tavrin {
namespace {

TEST(ReadWholeFileTest, TellsAbsentFromFailedAndRefusesWhatIsNoFile) {
  ScopedTempDir dir;
  std::string fifo = dir.Path + "/fifo";
  // A FIFO with no writer would block an ordinary open or read; readWholeFile must refuse it as
  // Failed without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir.Path + "/big";
  ASSERT_OK(writeWholeFile(big, std::string(2000, 'x')));
  struct Case {
    std::string Path;
    ReadStatus Want;
  } cases[] = {
      {dir.Path + "/missing", ReadStatus::NotFound},
      {dir.Path + "/missing/below", ReadStatus::NotFound},
      {dir.Path, ReadStatus::Failed},
      {fifo, ReadStatus::Failed},  // must not wait for a writer
      {"/dev/zero", ReadStatus::Failed},
      {big, ReadStatus::Okay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // Seeded with stale text so the check below shows a failed read empties `contents` instead of
    // leaving it as it was.
    std::string contents = "stale";
    Error err;
    EXPECT_EQ(readWholeFile(c.Path, &contents, &err), c.Want);
    EXPECT_EQ(err.ok(), c.Want == ReadStatus::Okay) << err.Message;
    if (c.Want != ReadStatus::Okay) {
      EXPECT_EQ(contents, "");
    }
  }
  std::string contents;
  Error err;
  // The limit is inclusive: the 2000-byte file fails with a limit of 1999 and reads with a limit
  // of exactly 2000.
  EXPECT_EQ(readWholeFile(big, &contents, &err, 1999), ReadStatus::Failed);
  EXPECT_EQ(readWholeFile(big, &contents, &err, 2000), ReadStatus::Okay);
}

TEST(MakeParentDirsTest, MakesMissingLevelsOnlyAndFailsOnAFile) {
  ScopedTempDir dir;
  // The umask is cleared so the stat below sees the default 0700 itself rather than 0700 after
  // masking, then restored at once.
  mode_t old = umask(0);
  EXPECT_OK(makeParentDirs(dir.Path + "//a/./b/file"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir.Path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod((dir.Path + "/a").c_str(), 0750), 0);
  std::vector<std::string> made;
  EXPECT_OK(makeParentDirs(dir.Path + "/a/b/c/d/file", &made));
  // Only the two levels that were missing are reported, outermost first.
  EXPECT_EQ(made, (std::vector<std::string>{dir.Path + "/a/b/c", dir.Path + "/a/b/c/d"}));
  ASSERT_EQ(stat((dir.Path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // existing folders are left as they are
  ASSERT_OK(writeWholeFile(dir.Path + "/f", ""));
  EXPECT_FALSE(makeParentDirs(dir.Path + "/f/x/file").ok());
  // A bare relative name has no parent folder to make, so the call succeeds.
  EXPECT_OK(makeParentDirs("relative-file"));
}

TEST(SyncDirTest, SyncsAFolderAndFailsOnWhatIsNone) {
  ScopedTempDir dir;
  EXPECT_OK(syncDir(dir.Path));
  ASSERT_OK(writeWholeFile(dir.Path + "/f", ""));
  EXPECT_FALSE(syncDir(dir.Path + "/f").ok());
  EXPECT_FALSE(syncDir(dir.Path + "/missing").ok());
}

// The names in the folder `dir`, sorted. (std::filesystem reads large
// directory offsets where a 32-bit readdir(3) under qemu-user fails.)
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  // The error_code overload keeps a missing folder from throwing; the loop then sees no entries.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CreateWholeFileTest, MakesTheFileWholeAndLeavesNothingElse) {
  // With 0277 the expected mode is 0600 & ~0277 = 0400, a file its owner may not write, yet its
  // contents must still match.
  for (mode_t mask : {022, 077, 0277}) {
    SCOPED_TRACE(mask);
    ScopedTempDir dir;
    const std::string path = dir.Path + "/key.json";
    bool existed = true;
    mode_t old = umask(mask);
    Error err = createWholeFile(path, "{\"a\": 1}", &existed);
    umask(old);
    ASSERT_OK(err);
    EXPECT_FALSE(existed);
    std::string contents;
    ASSERT_EQ(readWholeFile(path, &contents, &err), ReadStatus::Okay);
    EXPECT_EQ(contents, "{\"a\": 1}");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    // One link and a folder holding only key.json show that no temporary name is left beside the
    // file.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(namesIn(dir.Path), std::vector<std::string>{"key.json"});
  }
}

TEST(CreateWholeFileTest, LeavesWhateverStandsAtThePath) {
  struct Case {
    const char* Name;
    bool Link;  // a symbolic link to nothing, else a file
  } cases[] = {{"a file", false}, {"a dangling symbolic link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    const std::string path = dir.Path + "/key.json";
    if (c.Link) {
      ASSERT_EQ(symlink("gone.json", path.c_str()), 0);
    } else {
      ASSERT_OK(writeWholeFile(path, "theirs"));
    }
    bool existed = false;
    ASSERT_OK(createWholeFile(path, "mine", &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(namesIn(dir.Path), std::vector<std::string>{"key.json"});
    std::string contents;
    Error err;
    EXPECT_EQ(readWholeFile(path, &contents, &err),
              c.Link ? ReadStatus::NotFound : ReadStatus::Okay);
    EXPECT_EQ(contents, c.Link ? "" : "theirs");
  }
}

TEST(CreateWholeFileTest, FailsWithoutItsFolder) {
  ScopedTempDir dir;
  bool existed = true;
  Error err = createWholeFile(dir.Path + "/missing/key.json", "x", &existed);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(existed);
  EXPECT_EQ(namesIn(dir.Path), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin

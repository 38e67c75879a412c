#include "common/file.h"

#include <sys/stat.h>

#include "common/test_util.h"

namespace tavrin {
namespace {

TEST(ReadWholeFileTest, TellsAbsentFromFailedAndRefusesWhatIsNoFile) {
  ScopedTempDir dir;
  std::string fifo = dir.Path + "/fifo";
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
  EXPECT_EQ(readWholeFile(big, &contents, &err, 1999), ReadStatus::Failed);
  EXPECT_EQ(readWholeFile(big, &contents, &err, 2000), ReadStatus::Okay);
}

TEST(MakeParentDirsTest, MakesMissingLevelsOnlyAndFailsOnAFile) {
  ScopedTempDir dir;
  mode_t old = umask(0);
  EXPECT_OK(makeParentDirs(dir.Path + "//a/./b/file"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir.Path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod((dir.Path + "/a").c_str(), 0750), 0);
  std::vector<std::string> made;
  EXPECT_OK(makeParentDirs(dir.Path + "/a/b/c/d/file", &made));
  EXPECT_EQ(made, (std::vector<std::string>{dir.Path + "/a/b/c", dir.Path + "/a/b/c/d"}));
  ASSERT_EQ(stat((dir.Path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // existing folders are left as they are
  ASSERT_OK(writeWholeFile(dir.Path + "/f", ""));
  EXPECT_FALSE(makeParentDirs(dir.Path + "/f/x/file").ok());
  EXPECT_OK(makeParentDirs("relative-file"));
}

TEST(SyncDirTest, SyncsAFolderAndFailsOnWhatIsNone) {
  ScopedTempDir dir;
  EXPECT_OK(syncDir(dir.Path));
  ASSERT_OK(writeWholeFile(dir.Path + "/f", ""));
  EXPECT_FALSE(syncDir(dir.Path + "/f").ok());
  EXPECT_FALSE(syncDir(dir.Path + "/missing").ok());
}

}  // namespace
}  // namespace tavrin

#include "relay/root_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/test_util.h"

namespace tavrin {
namespace {

// Roots laid out as on a Debian system: a bundle, and a hashed folder holding
// a file and a link into another folder. Every time is set a day back, so that
// a change made right after shows even within one tick of the file system's
// clock.
struct Roots {
  ScopedTempDir Dir;
  std::string Bundle = Dir.Path + "/bundle.pem";
  std::string Folder = Dir.Path + "/certs";
  std::string Store = Dir.Path + "/store";
  std::string File = Folder + "/1a2b3c4d.0";  // a root in a file of its own
  std::string Link = Folder + "/5e6f7a8b.0";  // a link to Target
  std::string Target = Store + "/ca.pem";

  Roots() {
    EXPECT_EQ(mkdir(Folder.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Store.c_str(), 0755), 0);
    write(Bundle, "bundle A");
    write(File, "root A");
    write(Target, "link target A");
    EXPECT_EQ(symlink("../store/ca.pem", Link.c_str()), 0);
    for (const std::string& p : {Bundle, File, Target, Folder, Store}) age(p);
  }

  RootSources sources(const std::string& moreFolders = "") const {
    RootSources r;
    r.File = Bundle;
    r.Folders = Folder + moreFolders;
    return r;
  }

  // Rewrites `path` in place, as `cat new >path` and `cp` over a file do.
  static void write(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  static void age(const std::string& path) {
    struct timespec dayBack[2];
    clock_gettime(CLOCK_REALTIME, &dayBack[0]);
    dayBack[0].tv_sec -= 86400;
    dayBack[1] = dayBack[0];
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), dayBack, 0), 0) << path;
  }
};

TEST(DescribeRootSourcesTest, EveryKindOfChangeShows) {
  // Same sizes where the kind allows: only the times and inodes can tell.
  const struct {
    const char* Change;
    std::function<void(const Roots&)> Make;
  } cases[] = {
      {"a file of the folder rewritten in place",
       [](const Roots& r) { r.write(r.File, "root B"); }},
      {"the file a link leads to rewritten in place",
       [](const Roots& r) { r.write(r.Target, "link target B"); }},
      {"the file a link leads to replaced by a rename",
       [](const Roots& r) {
         r.write(r.Store + "/new.pem", "link target A");
         ASSERT_EQ(rename((r.Store + "/new.pem").c_str(), r.Target.c_str()), 0);
       }},
      {"an entry added", [](const Roots& r) { r.write(r.Folder + "/9c0d1e2f.0", "root C"); }},
      {"an entry removed", [](const Roots& r) { ASSERT_EQ(unlink(r.File.c_str()), 0); }},
      {"an entry renamed over",
       [](const Roots& r) {
         r.write(r.Dir.Path + "/new.pem", "root B");
         ASSERT_EQ(rename((r.Dir.Path + "/new.pem").c_str(), r.File.c_str()), 0);
       }},
      {"a link pointed elsewhere",
       [](const Roots& r) {
         r.write(r.Store + "/other.pem", "link target A");
         ASSERT_EQ(symlink("../store/other.pem", (r.Folder + "/new-link").c_str()), 0);
         ASSERT_EQ(rename((r.Folder + "/new-link").c_str(), r.Link.c_str()), 0);
       }},
      {"a file of the folder made readable",
       [](const Roots& r) { ASSERT_EQ(chmod(r.File.c_str(), 0600), 0); }},
      {"the bundle rewritten in place", [](const Roots& r) { r.write(r.Bundle, "bundle B"); }},
      {"the bundle removed", [](const Roots& r) { ASSERT_EQ(unlink(r.Bundle.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Change);
    Roots roots;
    const std::string before = describeRootSources(roots.sources());
    c.Make(roots);
    EXPECT_NE(describeRootSources(roots.sources()), before);
  }
}

TEST(DescribeRootSourcesTest, AFolderThatAppearsShows) {
  Roots roots;
  const std::string later = roots.Dir.Path + "/later";
  const RootSources sources = roots.sources("::" + later);
  const std::string before = describeRootSources(sources);
  ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
  EXPECT_NE(describeRootSources(sources), before);
}

TEST(DescribeRootSourcesTest, StaysTheSameWhileNothingChanges) {
  Roots roots;
  const std::string before = describeRootSources(roots.sources());
  // Reading a root, as the store does, changes no more than its access time.
  for (const std::string& p : {roots.Bundle, roots.File, roots.Link}) {
    char buf[64];
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << p;
    EXPECT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
  }
  EXPECT_EQ(describeRootSources(roots.sources()), before);
  EXPECT_NE(before.find("1a2b3c4d.0"), std::string::npos) << before;
  EXPECT_NE(before.find("5e6f7a8b.0"), std::string::npos) << before;
}

}  // namespace
}  // namespace tavrin

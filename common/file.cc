#include "common/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"

namespace tavrin {

ReadStatus readWholeFile(const std::string& path, std::string* contents, Error* err,
                         size_t limit) {
  contents->clear();
  // Non-blocking, so that a FIFO at the path can't hold start-up forever.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    int e = errno;
    *err = errorf("open %s: %s", path.c_str(), strerror(e));
    return e == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = errorf("read %s: %s", path.c_str(),
                  S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    return ReadStatus::Failed;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errorf("read %s: %s", path.c_str(), strerror(errno));
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      *err = errorf("read %s: larger than %zu bytes", path.c_str(), limit);
      return ReadStatus::Failed;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  *contents = std::move(data);
  *err = {};
  return ReadStatus::Okay;
}

Error makeParentDirs(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  // Walk down from the top so each missing level is made in turn.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (dir[pos - 1] == '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return errorf("mkdir %s: %s", part.c_str(), strerror(e));
  }
  return {};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error writeWholeFile(const std::string& path, std::string_view contents, bool makeParents) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  UniqueFD fd(::open(path.c_str(), kFlags, 0600));
  // Trying the open first spares a rewrite of an existing file the walk
  // over its folders.
  if (!fd.valid() && errno == ENOENT && makeParents) {
    if (Error err = makeParentDirs(path); !err.ok()) return err;
    fd.reset(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return errorf("open %s: %s", path.c_str(), strerror(errno));
  if (int e = writeAll(fd.get(), contents); e != 0) {
    return errorf("write %s: %s", path.c_str(), strerror(e));
  }
  if (::close(fd.release()) != 0) return errorf("close %s: %s", path.c_str(), strerror(errno));
  return {};
}

}  // namespace tavrin

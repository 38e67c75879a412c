#include "common/file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/fd.h"
#include "common/secret.h"

namespace tavrin {

ReadStatus readWholeFile(const std::string& path, std::string* contents, Error* err, size_t limit) {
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
  // The file may be the key file. Its bytes are read straight into one
  // buffer sized from the file, and whatever buffer is given up on the way,
  // a smaller one outgrown or this one on a failure, is wiped first: no copy
  // is left behind in freed memory or on the stack.
  const size_t sized = static_cast<size_t>(st.st_size > 0 ? st.st_size : 0);
  std::string data(std::min(std::max(sized, size_t{4095}), limit) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) {
        wipeString(&data);
        *err = errorf("read %s: larger than %zu bytes", path.c_str(), limit);
        return ReadStatus::Failed;
      }
      std::string bigger(std::min(used * 2, limit + 1), '\0');
      std::copy(data.begin(), data.end(), bigger.begin());
      wipeString(&data);
      data.swap(bigger);
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      wipeString(&data);
      *err = errorf("read %s: %s", path.c_str(), strerror(errno));
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);  // shrinks in place
  *contents = std::move(data);
  *err = {};
  return ReadStatus::Okay;
}

Error makeParentDirs(const std::string& path, std::vector<std::string>* made, mode_t mode) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  // Walk down from the top so each missing level is made in turn.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (dir[pos - 1] == '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) {
      if (made != nullptr) made->push_back(std::move(part));
      continue;
    }
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return errorf("mkdir %s: %s", part.c_str(), strerror(e));
  }
  return {};
}

Error syncDir(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EACCES) return {};
    return errorf("open %s: %s", path.c_str(), strerror(errno));
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return errorf("sync %s: %s", path.c_str(), strerror(errno));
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

Error writeWholeFile(const std::string& path, std::string_view contents, bool makeParents,
                     mode_t newMode, mode_t dirMode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  UniqueFD fd(::open(path.c_str(), kFlags, newMode));
  // Trying the open first spares a rewrite of an existing file the walk
  // over its folders.
  if (!fd.valid() && errno == ENOENT && makeParents) {
    if (Error err = makeParentDirs(path, nullptr, dirMode); !err.ok()) return err;
    fd.reset(::open(path.c_str(), kFlags, newMode));
  }
  if (!fd.valid()) return errorf("open %s: %s", path.c_str(), strerror(errno));
  if (int e = writeAll(fd.get(), contents); e != 0) {
    return errorf("write %s: %s", path.c_str(), strerror(e));
  }
  if (::close(fd.release()) != 0) return errorf("close %s: %s", path.c_str(), strerror(errno));
  return {};
}

namespace {

// Writes `contents` into the new file `fd`, syncs and closes it. Returns 0 or
// the errno of the failure.
int writeSyncClose(UniqueFD fd, std::string_view contents) {
  int failure = writeAll(fd.get(), contents);
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (failure == 0 && ::close(fd.release()) != 0) failure = errno;
  return failure;
}

Error createExclusively(const std::string& path, std::string_view contents, bool* existed) {
  UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == EEXIST) {
    *existed = true;
    return {};
  }
  if (!fd.valid()) return errorf("create %s: %s", path.c_str(), strerror(errno));
  if (int failure = writeSyncClose(std::move(fd), contents); failure != 0) {
    ::unlink(path.c_str());
    return errorf("write %s: %s", path.c_str(), strerror(failure));
  }
  return {};
}

}  // namespace

Error createWholeFile(const std::string& path, std::string_view contents, bool* existed) {
  *existed = false;
  const size_t slash = path.find_last_of('/') + 1;  // 0 when there is none
  std::string tmp = path.substr(0, slash) + "." + path.substr(slash) + ".XXXXXX";
  UniqueFD fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return errorf("create %s: %s", tmp.c_str(), strerror(errno));
  if (int failure = writeSyncClose(std::move(fd), contents); failure != 0) {
    ::unlink(tmp.c_str());
    return errorf("write %s: %s", tmp.c_str(), strerror(failure));
  }
  // link(2), unlike rename(2), never replaces what stands at the name: of
  // racing creators exactly one succeeds, and the others see its file whole.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int e = errno;
  // Once linked, the temporary name is a second name of the new file; failing
  // to drop it leaves the file as it is.
  (void)::unlink(tmp.c_str());
  if (linked == 0) return {};
  if (e == EEXIST) {
    *existed = true;
    return {};
  }
  // vfat and some FUSE file systems have no hard links, and a service
  // manager's system call filter may refuse link(2) with EPERM.
  if (e == EPERM || e == EOPNOTSUPP) return createExclusively(path, contents, existed);
  return errorf("link %s: %s", path.c_str(), strerror(e));
}

Error resolveSymlinks(const std::string& path, std::string* target) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::string at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = std::move(at);
      return {};
    }
    std::string folder = at.substr(0, at.find_last_of('/') + 1);
    struct statfs fs {};
    if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
        fs.f_type == PROC_SUPER_MAGIC) {
      return errorf("%s: a link of the kernel's own", at.c_str());
    }
    std::string text(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) return errorf("readlink %s: %s", at.c_str(), strerror(errno));
    if (n == 0 || static_cast<size_t>(n) == text.size()) {
      return errorf("readlink %s: %s", at.c_str(), n == 0 ? "empty" : "changed while read");
    }
    text.resize(static_cast<size_t>(n));
    at = text.front() == '/' ? std::move(text) : folder + text;
  }
  return errorf("%s: %s", path.c_str(), strerror(ELOOP));
}

namespace {

// Gives the file at `fd` the owner and mode of `existing`; false when that
// is not allowed (another user's file, for a process without the right).
bool takeOwnerAndMode(int fd, const struct stat& existing) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return false;
  if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return false;
  }
  return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

}  // namespace

Error replaceWholeFile(const std::string& path, std::string_view contents, bool makeParents,
                       mode_t newMode, mode_t dirMode) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Only a regular file is replaced: a rename over a device or a FIFO would
  // put a plain file in its place (as root, even over a device node).
  if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) {
    return writeWholeFile(path, contents, makeParents, newMode, dirMode);
  }
  std::string target;
  Error resolveErr = resolveSymlinks(path, &target);
  if (!resolveErr.ok()) return exists ? writeWholeFile(path, contents) : resolveErr;
  struct stat seen {};
  if (exists && (::lstat(target.c_str(), &seen) != 0 || seen.st_dev != st.st_dev ||
                 seen.st_ino != st.st_ino)) {
    return writeWholeFile(path, contents);  // changed under us: the kernel knows best
  }
  const size_t slash = target.find_last_of('/') + 1;  // 0 when there is none
  if (slash == target.size()) {
    return writeWholeFile(path, contents, makeParents, newMode, dirMode);
  }
  std::string tmp = target.substr(0, slash) + "." + target.substr(slash) + ".XXXXXX";
  const std::string pattern = tmp;
  UniqueFD fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && makeParents && target == path) {
    if (Error err = makeParentDirs(path, nullptr, dirMode); !err.ok()) return err;
    tmp = pattern;
    fd.reset(::mkostemp(tmp.data(), O_CLOEXEC));
  }
  if (!fd.valid()) {
    // A folder that takes no new file may still hold a file this process
    // may write: updated in place it stays current, if not atomically.
    if (exists) return writeWholeFile(path, contents);
    return errorf("create %s: %s", pattern.c_str(), strerror(errno));
  }
  // mkostemp makes its file 0600, whatever the umask.
  if (!exists && newMode != 0600) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd.get(), newMode & ~mask);
  }
  // Replaced by a file of our own, someone else's would change hands:
  // where it may not keep its owner, it is written in place.
  if (exists && !takeOwnerAndMode(fd.get(), st)) {
    fd.reset();
    ::unlink(tmp.c_str());
    return writeWholeFile(path, contents);
  }
  // No fsync: the file is advisory and rewritten every cycle, and a crash
  // of the process (not of the machine) already leaves one whole version.
  int failure = writeAll(fd.get(), contents);
  if (failure == 0 && ::close(fd.release()) != 0) failure = errno;
  if (failure == 0 && ::rename(tmp.c_str(), target.c_str()) == 0) return {};
  const bool renameFailed = failure == 0;
  if (renameFailed) failure = errno;
  ::unlink(tmp.c_str());
  // A mount point or a sticky folder refuses the rename, yet the file is
  // still writable where it is.
  if (renameFailed && exists) return writeWholeFile(path, contents);
  return errorf("write %s: %s", tmp.c_str(), strerror(failure));
}

}  // namespace tavrin

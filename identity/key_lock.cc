#include "identity/key_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <utility>

#include "common/file.h"

namespace tavrin {
namespace {

enum class Take { Held, Busy, Failed };

// Opens `path` with `flags` and takes its exclusive lock into `held`. Failed,
// with `why`, when it can't be opened, is no regular file, or can't be
// locked for a reason other than another holder.
Take takeLock(const std::string& path, int flags, UniqueFD* held, Error* why) {
  UniqueFD fd(::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *why = errorf("open %s: %s", path.c_str(), strerror(errno));
    return Take::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = errorf("lock %s: not a regular file", path.c_str());
    return Take::Failed;
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    *held = std::move(fd);
    return Take::Held;
  }
  if (errno == EWOULDBLOCK) return Take::Busy;
  *why = errorf("lock %s: %s", path.c_str(), strerror(errno));
  return Take::Failed;
}

}  // namespace

Error lockFilePath(const std::string& keyPath, std::string* lockPath) {
  std::string target;
  if (Error err = resolveSymlinks(keyPath, &target); !err.ok()) return err;
  *lockPath = target + ".lock";
  return {};
}

LockOutcome lockKeyFile(const std::string& keyPath, KeyLock* lock, Error* err) {
  *lock = KeyLock{};
  *err = {};
  // A lock file already there is never followed through a link: it could
  // lead a node to make a file anywhere its account may write.
  std::string lockPath;
  Error lockFileWhy = lockFilePath(keyPath, &lockPath);
  if (lockFileWhy.ok() &&
      takeLock(lockPath, O_CREAT | O_NOFOLLOW, &lock->LockFile, &lockFileWhy) == Take::Busy) {
    return LockOutcome::Busy;
  }
  Error keyFileWhy;
  switch (takeLock(keyPath, 0, &lock->KeyFile, &keyFileWhy)) {
    case Take::Busy:
      *lock = KeyLock{};
      return LockOutcome::Busy;
    case Take::Held:
      return LockOutcome::Held;
    case Take::Failed:
      break;
  }
  if (lock->LockFile.valid()) return LockOutcome::Held;
  *err = errorf("%s; %s", lockFileWhy.Message.c_str(), keyFileWhy.Message.c_str());
  return LockOutcome::Unavailable;
}

}  // namespace tavrin

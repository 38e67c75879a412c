// The Landlock rules on writing, set through the raw system calls: glibc
// 2.36 has no wrappers for them.

#include "hardening/hardening.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/fd.h"
#include "common/file.h"

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // ABI 3, newer than these headers
#endif

namespace tavrin {
namespace {

// Everything that changes the file system, and starting a program from it.
// Reading is left out on purpose: the trusted roots, the resolver's files and
// the NSS modules are read long after start-up.
constexpr uint64_t kHandledABI1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// What replacing a file in its folder takes: a new file beside it, written,
// renamed over the old one (which removes it), or the old one rewritten in
// place, truncated.
constexpr uint64_t kInFolder = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
// A device or FIFO is only ever written in place.
constexpr uint64_t kOnFile = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// The kernel's Landlock ABI, or 0 with errno set when there is none to use.
int landlockABI() {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// What errno says of a kernel with no Landlock to offer, as against a
// filter that refuses the call (EPERM, or whatever errno it was told).
bool landlockMissing(int err) { return err == ENOSYS || err == EOPNOTSUPP; }

// Fills `why` with the call that failed, as errno tells.
bool refused(const char* call, Error* why) {
  if (why != nullptr) *why = errorf("%s: %s", call, strerror(errno));
  return false;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Allows `access` (within `handled`) beneath the file or folder at `path`.
// A path that can't be opened gets no rule: nothing can be written there.
// False only when the kernel (or a filter) refuses the rule: restricted
// without it, the node could not write its own files.
bool allow(int ruleset, const std::string& path, int flags, uint64_t access, uint64_t handled) {
  UniqueFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
  if (!fd.valid()) return true;
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = access & handled;
  rule.parent_fd = fd.get();
  return ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// The rule for one file the node will write. The status file is replaced
// by a rename at the end of its chain of links, so that folder is the one
// allowed; a path with no link gets its missing folders now, as its first
// write would make them, since a rule can only name a folder that exists.
bool allowFile(int ruleset, const std::string& path, uint64_t handled) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return allow(ruleset, path, 0, kOnFile, handled);
  }
  std::string target;
  if (!resolveSymlinks(path, &target).ok()) return true;
  if (target == path) (void)makeParentDirs(path);  // a failure shows at the first write
  return allow(ruleset, folderOf(target), O_DIRECTORY, kInFolder, handled);
}

}  // namespace

bool restrictWrites(const std::vector<std::string>& writtenFiles, Error* why) {
  if (why != nullptr) *why = {};
  const int abi = landlockABI();
  if (abi == 0) return landlockMissing(errno) ? false : refused("landlock_create_ruleset", why);
  uint64_t handled = kHandledABI1;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = handled;
  UniqueFD ruleset(
      static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return refused("landlock_create_ruleset", why);
  for (const std::string& path : writtenFiles) {
    if (!allowFile(ruleset.get(), path, handled)) return refused("landlock_add_rule", why);
  }
  // Landlock asks for no-new-privileges from a process without CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refused("prctl", why);
  if (::syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return refused("landlock_restrict_self", why);
  }
  return true;
}

}  // namespace tavrin

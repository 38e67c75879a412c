#include "hardening/hardening.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/log.h"

namespace tavrin {
namespace {

void mendStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since the ones below are open.
    // No CLOEXEC: these are the standard streams.
    int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace

void hardenProcess() {
  mendStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  // Not dumpable: /proc/PID/mem and ptrace are closed to the account (root
  // keeps them), /proc/PID is root's, and a crash writes no core. No core
  // limit stops a core too where the system dumps such processes anyway
  // (fs.suid_dumpable 2); the hard limit is lowered as well, for good.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
}

void confineProcess(const std::vector<std::string>& writtenFiles) {
  // Without Landlock the node writes as before; said only where it could
  // have had it, as a kernel without it is no fault of the setup.
  if (Error why; !restrictWrites(writtenFiles, &why) && !why.ok()) {
    logAt(LogLevel::Warning,
          "writes are not confined: %s (a system call filter must allow "
          "landlock_create_ruleset, landlock_add_rule and landlock_restrict_self)",
          why.Message.c_str());
  }
  (void)filterSystemCalls();  // without seccomp: calls as before
}

}  // namespace tavrin

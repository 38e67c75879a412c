#include "hardening/hardening.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/file.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

// Runs `body` in a child process, since a confinement lasts for the rest of
// the process; returns what the body said went wrong, or why the child
// ended otherwise. The body returns "" when all went as it should.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string said = body();
    (void)writeAll(fds[1], said);
    _exit(0);  // no exit handlers: the parent's state stays the parent's
  }
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    said += " (the child ended with status " + std::to_string(status) + ")";
  }
  return said;
}

// "" when `result` is -1 with errno `want`, else what happened.
std::string expectErrno(const char* what, long result, int want) {
  int got = errno;
  if (result == -1 && got == want) return "";
  return std::string(what) + ": got " + std::to_string(result) + " (" + strerror(got) + "), want " +
         strerror(want) + "\n";
}

int landlockABI() {
  long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U /* VERSION */);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

TEST(HardenProcessTest, MendsClosedStreamsIgnoresSIGPIPEAndCannotBeDumped) {
  const auto body = [] {
    std::string out;
    close(0);
    close(2);
    hardenProcess();
    for (int fd : {0, 2}) {
      char link[64] = {};
      std::string at = "/proc/self/fd/" + std::to_string(fd);
      if (readlink(at.c_str(), link, sizeof link - 1) < 0 || std::string(link) != "/dev/null") {
        out += "descriptor " + std::to_string(fd) + " is " + link + "\n";
      }
    }
    if (prctl(PR_GET_DUMPABLE) != 0) out += "still dumpable\n";
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_cur != 0 || core.rlim_max != 0) out += "core limit not 0\n";
    int p[2];
    if (pipe(p) != 0) return out + "pipe failed\n";
    close(p[0]);
    out += expectErrno("write to a closed pipe", write(p[1], "x", 1), EPIPE);
    return out;
  };
  EXPECT_EQ(inChild(body), "");
}

TEST(FilterSystemCallsTest, RefusesEscapesAndLetsThreadsStart) {
  if (const char* emulator = getenv("TAVRIN_EMULATOR"); emulator != nullptr) {
    GTEST_SKIP() << emulator << " installs no filter for the program it runs: it would apply "
                 << "to the emulator itself";
  }
  const auto body = [] {
    if (!filterSystemCalls()) return std::string("no filter was installed");
    std::string out;
    // A program that fails, so that an exec that works shows.
    char* const argv[] = {const_cast<char*>("false"), nullptr};
    out += expectErrno("execve", execve("/bin/false", argv, environ), EPERM);
    out += expectErrno("execveat", syscall(SYS_execveat, AT_FDCWD, "/bin/false", argv, environ, 0),
                       EPERM);
    struct clone_args args {};
    args.exit_signal = SIGCHLD;
    out += expectErrno("clone3", syscall(SYS_clone3, &args, sizeof args), ENOSYS);
    out += expectErrno("unshare", unshare(CLONE_NEWUSER), EPERM);
    long made = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
    if (made == 0) _exit(0);  // a namespace was made after all: the child ends
    out += expectErrno("clone into a new user namespace", made, EPERM);
    // Refused before their arguments are looked at: unfiltered,
    // each would fail otherwise.
    UniqueFD null(open("/dev/null", O_RDWR | O_CLOEXEC));
    char c = 'x';
    out += expectErrno("TIOCSTI", ioctl(null.get(), TIOCSTI, &c), EPERM);
    out += expectErrno("process_vm_readv",
                       syscall(SYS_process_vm_readv, -1, nullptr, 0, nullptr, 0, 0), EPERM);
    out += expectErrno(
        "keyctl", syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0), EPERM);
    out += expectErrno("io_uring_setup", syscall(SYS_io_uring_setup, 1, nullptr), EPERM);
#ifndef __SANITIZE_ADDRESS__  // a build with LeakSanitizer keeps ptrace
    out += expectErrno("ptrace", ptrace(PTRACE_PEEKDATA, -1, nullptr, nullptr), EPERM);
#endif
    // What the node does make still works: threads, as glibc falls
    // back from clone3 to clone.
    bool ran = false;
    std::thread t([&ran] { ran = true; });
    t.join();
    if (!ran) out += "a thread did not run\n";
    return out;
  };
  EXPECT_EQ(inChild(body), "");
}

TEST(RestrictWritesTest, WritesOnlyWhereTheNodesFilesAre) {
  if (landlockABI() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedTempDir dir;
  const std::string d = dir.Path;
  ASSERT_EQ(mkdir((d + "/links").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../real/status.json", (d + "/links/status.json").c_str()), 0);
  ASSERT_OK(writeWholeFile(d + "/readable.txt", "read me"));
  ASSERT_OK(writeWholeFile(d + "/blocker", "not a folder"));
  const auto body = [&d] {
    // A status file whose folders do not exist yet, one behind a
    // link, a device, and one whose folder can never be made.
    if (!restrictWrites({d + "/cfg/sub/status.json", d + "/links/status.json", "/dev/null",
                         d + "/blocker/x/status.json"})) {
      return std::string("no Landlock rules were set");
    }
    std::string out;
    for (const std::string& path : {d + "/cfg/sub/status.json", d + "/links/status.json"}) {
      for (int i = 0; i < 2; ++i) {  // made, then replaced
        if (Error err = replaceWholeFile(path, "{}", true); !err.ok()) {
          out += err.Message + "\n";
        }
      }
    }
    std::string back;
    Error err;
    if (readWholeFile(d + "/real/status.json", &back, &err) != ReadStatus::Okay || back != "{}") {
      out += "the link's target was not written\n";
    }
    if (Error e = writeWholeFile("/dev/null", "x"); !e.ok()) out += e.Message + "\n";
    for (const std::string& path : {d + "/other.txt", d + "/links/new.txt", d + "/readable.txt"}) {
      out += expectErrno(path.c_str(), open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                         EACCES);
    }
    out += expectErrno("mkdir beside the status file", mkdir((d + "/cfg/sub/x").c_str(), 0700),
                       EACCES);
    out += expectErrno("unlink outside", unlink((d + "/readable.txt").c_str()), EACCES);
    if (readWholeFile(d + "/readable.txt", &back, &err) != ReadStatus::Okay || back != "read me") {
      out += "a file outside could not be read\n";
    }
    char* const argv[] = {const_cast<char*>("false"), nullptr};
    out += expectErrno("execve", execve("/bin/false", argv, environ), EACCES);
    return out;
  };
  EXPECT_EQ(inChild(body), "");
}

TEST(RestrictWritesTest, SaysWhyOnlyWhenAFilterRefusesIt) {
  if (landlockABI() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedTempDir dir;
  struct Case {
    const char* Name;
    long Call;  // the call the filter refuses
    int Errno;
    const char* Want;  // restrictWrites' reason; "" for none
  } cases[] = {
      {"a service manager's filter", __NR_landlock_create_ruleset, EPERM,
       "landlock_create_ruleset: Operation not permitted"},
      {"a kernel without Landlock", __NR_landlock_create_ruleset, ENOSYS, ""},
      {"Landlock built in but off", __NR_landlock_create_ruleset, EOPNOTSUPP, ""},
      {"rules refused", __NR_landlock_add_rule, EPERM,
       "landlock_add_rule: Operation not permitted"},
      {"the restriction refused", __NR_landlock_restrict_self, EACCES,
       "landlock_restrict_self: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string status = dir.Path + "/status.json";
    const auto body = [&c, &status] {
      scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
      if (filter == nullptr || seccomp_rule_add(filter, SCMP_ACT_ERRNO(c.Errno), c.Call, 0) != 0 ||
          prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
        return std::string("the filter could not be set");
      }
      seccomp_release(filter);
      Error why;
      if (restrictWrites({status}, &why)) return std::string("Landlock was set");
      std::string out;
      if (why.Message != c.Want) out += "why: \"" + why.Message + "\", want \"" + c.Want + "\"\n";
      // Not restricted: the node writes as it did without Landlock.
      if (Error err = writeWholeFile(status + ".other", "x"); !err.ok()) out += err.Message;
      return out;
    };
    EXPECT_EQ(inChild(body), "");
  }
}

}  // namespace
}  // namespace tavrin

// The seccomp filter. Built with libseccomp rather than as classic BPF by
// hand: it checks each call's architecture, knows the call numbers of every
// architecture the node is built for, and writes the argument tests (clone's
// flags, ioctl's request) without hand-counted jumps.

#include "hardening/hardening.h"

#include <errno.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <memory>

#include <seccomp.h>

// A build with LeakSanitizer, which stops the threads with ptrace at exit.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TAVRIN_LEAK_CHECKED 1
#endif
#endif

namespace tavrin {
namespace {

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// Calls a compromised node could use to get out of its process, and that
// the node never makes. Each fails with EPERM: a filter that killed would
// turn a call that some library makes after all into a dead node.
// clang-format off
constexpr const char* kRefused[] = {
    // Starting another program, a shell first of all.
    "execve", "execveat",
    // Reaching into other processes of the account: their memory, their
    // descriptors. A build with LeakSanitizer keeps ptrace; Landlock, where
    // there is Landlock, still keeps it from tracing any process outside.
#ifndef TAVRIN_LEAK_CHECKED
    "ptrace",
#endif
    "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    // New namespaces: in a user namespace the process holds every
    // capability, and with them reaches kernel code otherwise out of reach.
    "unshare", "setns",
    // Work done through a ring is never seen by this filter.
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    // Kernel exploits' tools: holding the kernel at a page fault, loading
    // programs into it.
    "userfaultfd", "bpf",
    // The account's kernel keyrings, which may hold other programs' secrets.
    "add_key", "request_key", "keyctl",
    // For a node run as root: changes to the whole machine.
    "mount", "umount2", "pivot_root", "chroot", "fsopen", "fsmount", "move_mount", "open_tree",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot",
    "swapon", "swapoff",
};
// clang-format on

// clone's flags that make a namespace, each tested on its own.
constexpr unsigned long kNewNamespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                            CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                            CLONE_NEWNET};

// Push input into the terminal the node was started from, as if typed into
// the shell there.
constexpr unsigned long kTerminalInput[] = {TIOCSTI, TIOCLINUX};

}  // namespace

bool filterSystemCalls() {
  // Loaded with prctl(PR_SET_SECCOMP), libseccomp's first way, and not with
  // seccomp(2): for a filter set before any thread starts they are the same,
  // and valgrind, which runs the node in the tests, only knows prctl.
  if (seccomp_api_set(1) != 0) return false;
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return false;
  scmp_filter_ctx ctx = filter.get();
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // A call made through another architecture's entry (int 0x80 on x86-64)
  // would pass rules written for the native one: all such calls fail.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, refuse) != 0) return false;
  for (const char* name : kRefused) {
    // A call this architecture does not have is left out.
    int nr = seccomp_syscall_resolve_name(name);
    if (nr != __NR_SCMP_ERROR) (void)seccomp_rule_add(ctx, refuse, nr, 0);
  }
  for (unsigned long flag : kNewNamespaces) {
    if (seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) != 0) {
      return false;
    }
  }
  // clone3 passes its flags in memory, out of a filter's sight. Told that
  // the call does not exist, glibc makes its threads with clone instead.
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) return false;
  for (unsigned long request : kTerminalInput) {
    // The request is an int: only its low 32 bits are compared.
    if (seccomp_rule_add(ctx, refuse, SCMP_SYS(ioctl), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)) != 0) {
      return false;
    }
  }
  // libseccomp sets no-new-privileges before it loads the filter.
  return seccomp_load(ctx) == 0;
}

}  // namespace tavrin

// An LD_PRELOAD library for the end-to-end tests: it stands in for code an
// attacker got running inside the node. At the node's first rename (the
// status file, replaced at the end of every cycle) it tries to start a
// program, to write a file under $HOME and one beside the status file, and
// says on descriptor 2 how each went; then it renames as asked.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

void say(const std::string& what, int err) {
  std::string line = "escape probe: " + what + ": " + (err == 0 ? "done" : strerror(err)) + "\n";
  (void)!write(2, line.data(), line.size());
}

// Starts /bin/true in a child, so that the node itself goes on either way.
int tryProgram() {
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    execve("/bin/true", argv, environ);
    _exit(100 + errno);  // errno values are below 156
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ECHILD;
  return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) - 100;
}

int tryWrite(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write(fd, "escaped\n", 8) == 8 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static bool tried = false;
  if (!tried) {
    tried = true;
    const int saved = errno;
    say("start /bin/true", tryProgram());
    const char* home = getenv("HOME");
    say("write under HOME", tryWrite(std::string(home ? home : "/nonexistent") + "/.bashrc"));
    const std::string folder(to, strrchr(to, '/') ? strrchr(to, '/') - to : 0);
    say("write beside the status file", tryWrite(folder + "/probe.txt"));
    errno = saved;
  }
  using Rename = int (*)(const char*, const char*);
  static Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

// tavrinnode-prepare-state: hands the node's state folder to its account, for
// an init container that runs as root with no capability but CHOWN before the
// node, which runs as that account, on a folder a host made for it (owned by
// root, as a Kubernetes hostPath's DirectoryOrCreate makes it).

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"

namespace tavrin {
namespace {

constexpr int kRefused = 1;
constexpr int kRejected = 2;

std::string usage(const std::string& program) {
  return "Usage: " + program +
         " [-account NAME] FOLDER\n"
         "Hands FOLDER, owned by root, to the node's account (mode 0700, then its owner and\n"
         "group); leaves it as it is when it belongs to the account already. Refuses a\n"
         "symbolic link, what is no folder, and a folder of any other owner.\n"
         "  -account NAME\n"
         "    \tthe node's account in the passwd file (default: tavrinnode)\n"
         "Exit status: 0 handed over or already the account's, 1 refused or failed, 2 a\n"
         "rejected command line.\n";
}

struct Account {
  std::string Name;
  uid_t UID = 0;
  gid_t GID = 0;
};

Error lookUpAccount(const std::string& name, Account* account) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int e = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    return e != 0 ? errorf("account %s: %s", name.c_str(), strerror(e))
                  : errorf("account %s: not in the passwd file", name.c_str());
  }
  if (entry.pw_uid == 0) return errorf("account %s is root", name.c_str());
  *account = {name, entry.pw_uid, entry.pw_gid};
  return {};
}

// Hands the folder at `path` to `account`, or finds it is the account's
// already (`*handed` false). Nothing at the path is followed.
Error prepareStateFolder(const std::string& path, const Account& account, bool* handed) {
  *handed = false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errorf("%s: %s", path.c_str(), strerror(errno));
  if (S_ISLNK(st.st_mode)) return errorf("%s is a symbolic link: not followed", path.c_str());
  if (!S_ISDIR(st.st_mode)) return errorf("%s is not a folder", path.c_str());
  if (st.st_uid == account.UID) return {};
  if (st.st_uid != 0) {
    return errorf("%s belongs to UID %u, neither root nor %s (%u): not handed over", path.c_str(),
                  static_cast<unsigned>(st.st_uid), account.Name.c_str(),
                  static_cast<unsigned>(account.UID));
  }
  // Changed through a descriptor of the folder looked at, so that a link put
  // in its place meanwhile is not followed.
  UniqueFD fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
    return errorf("open %s: %s", path.c_str(), strerror(errno));
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return errorf("%s changed while it was looked at: not handed over", path.c_str());
  }
  // The mode first: a root without the FOWNER capability may change the
  // mode only of what it owns, so not after the owner.
  if (fchmod(fd.get(), 0700) != 0) return errorf("chmod %s: %s", path.c_str(), strerror(errno));
  if (fchown(fd.get(), account.UID, account.GID) != 0) {
    return errorf("chown %s: %s", path.c_str(), strerror(errno));
  }
  *handed = true;
  return {};
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tavrinnode-prepare-state";
  std::string accountName = "tavrinnode";
  std::vector<std::string> operands;
  std::string complaint;
  for (int i = 1; i < argc && complaint.empty(); ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      writeStderr(usage(program));
      return 0;
    }
    if (arg == "-account" || arg == "--account") {
      if (i + 1 < argc) {
        accountName = argv[++i];
      } else {
        complaint = "flag needs an argument: -account";
      }
    } else if (arg.starts_with("-account=") || arg.starts_with("--account=")) {
      accountName = arg.substr(arg.find('=') + 1);
    } else if (arg.starts_with("-") && arg != "-") {
      complaint = "flag provided but not defined: " + std::string(arg);
    } else {
      operands.emplace_back(arg);
    }
  }
  if (complaint.empty() && operands.size() != 1) {
    complaint = operands.empty() ? "no FOLDER given"
                                 : "one FOLDER only, not " + std::to_string(operands.size());
  }
  if (!complaint.empty()) {
    writeStderr(complaint + "\n" + usage(program));
    return kRejected;
  }
  const std::string& path = operands[0];
  Account account;
  bool handed = false;
  Error err = lookUpAccount(accountName, &account);
  if (err.ok()) err = prepareStateFolder(path, account, &handed);
  if (!err.ok()) {
    logAt(LogLevel::Error, "state folder: %s", err.Message.c_str());
    return kRefused;
  }
  if (handed) {
    logLine("state folder %s handed to %s (%u:%u), mode 0700", path.c_str(), account.Name.c_str(),
            static_cast<unsigned>(account.UID), static_cast<unsigned>(account.GID));
  } else {
    logLine("state folder %s belongs to %s (%u) already: left as it is", path.c_str(),
            account.Name.c_str(), static_cast<unsigned>(account.UID));
  }
  return 0;
}

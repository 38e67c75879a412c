// tavrinnode: the KELDRAN background validator node.

#include <sodium.h>

#include <string>
#include <vector>

#include "cmd/tavrinnode/run_loop.h"
#include "common/log.h"
#include "common/secret.h"
#include "hardening/hardening.h"
#include "identity/identity.h"
#include "identity/key_lock.h"
#include "settings/flags.h"
#include "settings/settings.h"
#include "status/metrics.h"

namespace tavrin {
namespace {

// Whether a missing key file may be made anew: not when the operator says
// the key must be there, nor when what they said can't be read as a no.
KeyCreation keyCreation() {
  std::string text;
  switch (keyRequired(&text)) {
    case Switch::Off:
      return KeyCreation::Allowed;
    case Switch::On:
      return KeyCreation::Forbidden;
    case Switch::Unrecognised:
      break;
  }
  logAt(LogLevel::Warning,
        "KELDRAN_TAVRIN_KEY_REQUIRED is \"%s\", neither true nor false: taken as true, so no "
        "new identity is made",
        text.c_str());
  return KeyCreation::Forbidden;
}

// Takes the key file's lock into `lock`; false, with the line that says so,
// when another node holds it.
bool holdKeyLock(const std::string& path, KeyLock* lock) {
  Error err;
  switch (lockKeyFile(path, lock, &err)) {
    case LockOutcome::Held:
      return true;
    case LockOutcome::Busy:
      logAt(LogLevel::Error, "key file %s is in use by another running node; stop that one first",
            path.c_str());
      return false;
    case LockOutcome::Unavailable:
      break;
  }
  logAt(LogLevel::Warning,
        "key file %s could not be locked, so a second node on it would not be refused: %s",
        path.c_str(), err.Message.c_str());
  return true;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  // Before any descriptor is made and before the key is read.
  hardenProcess();
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tavrinnode";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagValues flags;
  std::string message;
  switch (parseFlags(program, args, &flags, &message)) {
    case FlagOutcome::Help:
      writeStderr(message);
      return 0;
    case FlagOutcome::Rejected:
      writeStderr(message);
      return 2;
    case FlagOutcome::Parsed:
      break;
  }
  setFlagValues(flags);

  if (sodium_init() < 0) {
    logAt(LogLevel::Error, "cryptography library failed to start");
    return 1;
  }
  const std::string path = keyPath();
  nodeKey key;
  SecretBytes privateKey;
  bool created = false;
  if (Error err = loadOrCreateNodeKey(path, keyCreation(), &key, &privateKey, &created);
      !err.ok()) {
    logAt(LogLevel::Error, "node key error: %s", err.Message.c_str());
    return 1;
  }
  printIdentity(key, created, path);
  if (created) warnOfDefaultHostName(path);
  warnOfOpenKeyFile(path);
  if (cliPrintKey) return 0;
  // Held until the process ends. Before the confinement, which forbids
  // making the lock file, and before the first request.
  KeyLock lock;
  if (!holdKeyLock(path, &lock)) return 1;
  // After the key is loaded (a new one is written in its folder), before the
  // first connection; the status and metrics files are all the node writes
  // from now on.
  std::vector<std::string> written = {statusPath()};
  if (std::string metrics = metricsPath(); !metrics.empty()) {
    makeMetricsFolders(metrics);  // readable by the exporter, before the confinement makes them
    written.push_back(metrics);
  }
  confineProcess(written);
  return runNode(key, privateKey);
}

#include "identity/identity.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <sodium.h>

#include <vector>

#include "common/file.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time_text.h"

namespace tavrin {
namespace {

std::string hostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::string();
  return u.nodename;
}

std::string lookUpAccountName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::string();
    return pw.pw_name;
  }
}

const std::vector<std::string_view>& keyFileKeys() {
  static const std::vector<std::string_view> keys = {"node_id", "public_key", "private_key",
                                                      "created_at", "format"};
  return keys;
}

// The folder that holds `path`.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new key file must not replace one that a racing start made meanwhile,
// and one read half-written would look like a broken identity: it takes its
// name only once whole (`*existed` when another was first). Its folder is
// synced too, and the parent of every folder in `made` (made for it), or a
// power loss could take the new name away and the next start would make a
// second identity for the same node ID. A failed sync leaves the name, as a
// racing start may already have loaded the file.
Error storeNewKeyFile(const std::string& path, const std::string& document,
                      const std::vector<std::string>& made, bool* existed) {
  if (Error err = createWholeFile(path, document, existed); !err.ok() || *existed) return err;
  Error err = syncDir(folderOf(path));
  for (auto it = made.rbegin(); it != made.rend() && err.ok(); ++it) err = syncDir(folderOf(*it));
  return err;
}

// A dangling symbolic link reads as no file, yet a new file is never made
// through a link, so nothing could be made there: say what stands in the way.
Error refuseDanglingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::string target;
  if (Error err = resolveSymlinks(path, &target); !err.ok()) return err;
  return errorf("%s is a symbolic link to %s, which does not exist", path.c_str(), target.c_str());
}

// Makes a new identity and stores it at `path`; `*existed` when another
// start stored one there first, and the new one is dropped.
Error createNodeKey(const std::string& path, nodeKey* key, SecretBytes* privateKey, bool* existed) {
  // The seed is drawn straight into guarded memory, and the key made from
  // it there; the only other copies, the hex text and the document, are
  // wiped on every way out.
  SecretBytes seed(crypto_sign_SEEDBYTES);
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  if (seed.empty() || sk.empty()) return errorf("no memory for a new private key");
  secureRandomBytes(seed.data(), seed.size());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk.data(), seed.data());
  seed.reset();

  nodeKey made;
  made.NodeID = "kel-" + hardwareCommitment().substr(0, 12);
  made.PublicKey = hexLower(pk, sizeof pk);
  made.CreatedAt = nowTimestampText();
  made.Format = kKeyFormat;

  std::vector<std::string> madeDirs;
  if (Error err = makeParentDirs(path, &madeDirs); !err.ok()) return err;
  std::string hex = hexLower(sk.data(), sk.size());
  std::string document = encodeNodeKey(made, hex);
  wipeString(&hex);
  // A stop signal now still ends the process, but only once the file is
  // whole: a cut-short key file would block every later start.
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &old);
  Error err = storeNewKeyFile(path, document, madeDirs, existed);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  wipeString(&document);
  if (!err.ok() || *existed) return err;
  *key = std::move(made);
  *privateKey = std::move(sk);
  return {};
}

// `path` as one word of a POSIX shell, for a command the operator is told
// to type: as it is when nothing in it is special, else in single quotes. A
// word that begins with "-" gets "./" in front, so that no command reads it
// as an option.
std::string shellWord(const std::string& path) {
  std::string word = !path.empty() && path[0] == '-' ? "./" + path : path;
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_@%+=:,./-") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string commitmentOf(std::string_view host, std::string_view account) {
  std::string text;
  text.reserve(host.size() + account.size() + 32);
  text.append(host).append("|").append(account).append("|keldran-background-node-v1");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hexLower(digest, sizeof digest);
}

std::string hardwareCommitment() {
  static const std::string account = lookUpAccountName();
  return commitmentOf(hostName(), account);
}

Error privateKeyFromHex(std::string_view value, SecretBytes* privateKey) {
  privateKey->reset();
  std::string_view text = trimSpace(value);
  if (text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (Error err = checkHex(text); !err.ok()) return err;
  if (text.size() / 2 != kPrivateKeySize) {
    return errorf("private key must be %d bytes, got %d", static_cast<int>(kPrivateKeySize),
                  static_cast<int>(text.size() / 2));
  }
  SecretBytes bytes(kPrivateKeySize);
  if (bytes.empty()) return errorf("no memory for the private key");
  hexDecodeChecked(text, bytes.data());
  *privateKey = std::move(bytes);
  return {};
}

std::string encodeNodeKey(const nodeKey& key, std::string_view privateKeyHex) {
  const std::vector<JSONMember> members = {{"node_id", JSONValue::text(key.NodeID)},
                                           {"public_key", JSONValue::text(key.PublicKey)},
                                           {"private_key", JSONValue::text(privateKeyHex)},
                                           {"created_at", JSONValue::text(key.CreatedAt)},
                                           {"format", JSONValue::text(key.Format)}};
  // Room for every text at its longest once escaped (six bytes for one),
  // with the layout's own bytes around each member.
  size_t room = 4;
  for (const JSONMember& m : members) room += 6 * (m.Key.size() + m.Value.Text.size()) + 12;
  std::string document;
  document.reserve(room);
  appendRecord(&document, members, JSONLayout::Indented);
  return document;
}

Error loadOrCreateNodeKey(const std::string& path, KeyCreation creation, nodeKey* key,
                          SecretBytes* privateKey, bool* created) {
  *key = nodeKey{};
  privateKey->reset();
  *created = false;

  std::string contents;
  Error readErr;
  switch (readWholeFile(path, &contents, &readErr)) {
    case ReadStatus::NotFound: {
      if (Error err = refuseDanglingLink(path); !err.ok()) return err;
      if (creation == KeyCreation::Forbidden) {
        return errorf(
            "no key file at %s, and KELDRAN_TAVRIN_KEY_REQUIRED forbids a new identity: "
            "restore this node's key file to that path",
            path.c_str());
      }
      bool existed = false;
      if (Error err = createNodeKey(path, key, privateKey, &existed); !err.ok()) return err;
      *created = !existed;
      if (!existed) return {};
      // Another start made it first, whole: that one is this node's identity.
      if (readWholeFile(path, &contents, &readErr) != ReadStatus::Okay) return readErr;
      break;
    }
    case ReadStatus::Failed:
      return readErr;
    case ReadStatus::Okay:
      break;
  }

  Error err = parseNodeKey(contents, key, privateKey);
  wipeString(&contents);
  return err;
}

Error parseNodeKey(std::string_view contents, nodeKey* key, SecretBytes* privateKey) {
  *key = nodeKey{};
  privateKey->reset();
  std::vector<std::string> values;
  if (Error err = readTextMembers(contents, keyFileKeys(), &values); !err.ok()) return err;
  SecretBytes bytes;
  Error err = privateKeyFromHex(values[2], &bytes);
  wipeString(&values[2]);
  if (!err.ok()) return err;
  if (values[0].empty() || values[1].empty()) {
    return errorf("stored key is missing node_id or public_key");
  }
  *key = nodeKey{std::move(values[0]), std::move(values[1]), std::move(values[3]),
                 std::move(values[4])};
  *privateKey = std::move(bytes);
  return {};
}

std::string openKeyFileWarning(const std::string& path, unsigned mode) {
  if ((mode & 066) == 0) return std::string();
  char bits[8];
  snprintf(bits, sizeof bits, "%04o", mode & 07777);
  return "key file " + path + " may be read or written by other accounts (mode " + bits +
         "); mend it with: chmod 600 " + shellWord(path);
}

void warnOfOpenKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::string warning = openKeyFileWarning(path, st.st_mode);
  if (!warning.empty()) logAt(LogLevel::Warning, "%s", warning.c_str());
}

bool isDefaultHostName(std::string_view host) {
  // The names that operating systems and board images give a fresh install, so
  // that every board left so commits to the same host name.
  static constexpr std::string_view kDefaults[] = {
      "raspberrypi", "debian", "localhost", "localhost.localdomain", "ubuntu", "raspberry",
      "pi", "dietpi", "armbian", "orangepi", "rockpi", "odroid", "pine64", "alarm",
      "archlinux", "fedora", "kali", "retropie", "osmc", "libreelec", "octopi",
      "homeassistant", ""};
  for (std::string_view name : kDefaults) {
    if (name.size() != host.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      const char c = host[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
    }
    if (same) return true;
  }
  return false;
}

std::string defaultHostNameWarning(std::string_view host, const std::string& path) {
  if (!isDefaultHostName(host)) return std::string();
  // The host name matched a name of letters and dots, so it is safe to show.
  const std::string which =
      host.empty() ? std::string("an empty host name")
                   : "the default host name \"" + std::string(host) + "\"";
  return "new node ID made from " + which +
         ", which other machines share, so theirs may be the same; give this machine a host "
         "name of its own, then remove the new key file before the node is used: rm " +
         shellWord(path);
}

void warnOfDefaultHostName(const std::string& path) {
  std::string warning = defaultHostNameWarning(hostName(), path);
  if (!warning.empty()) logAt(LogLevel::Warning, "%s", warning.c_str());
}

void printIdentity(const nodeKey& key, bool created, const std::string& keyPath) {
  logLine("Node identity: %s", key.NodeID.c_str());
  logLine("Public key:    %s", key.PublicKey.c_str());
  logLine("Key file:      %s", keyPath.c_str());
  if (!created) return;
  logLine("New identity created. This key file IS your node's identity.");
  logLine("Back it up now. If it's lost, this node ID cannot be recovered,");
  logLine("and all uptime proven under %s is orphaned for good.", key.NodeID.c_str());
  logLine("Keep it private: anyone who has this file can act as this node.");
}

}  // namespace tavrin

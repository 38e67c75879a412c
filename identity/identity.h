// The node's identity: hardware commitment, key file and identity report.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace tavrin {

// The content of the key file, in the order of its members, but for the
// private key: that is held as bytes in SecretBytes, and its hex text is
// wiped as soon as it is decoded.
struct nodeKey {
  std::string NodeID;
  std::string PublicKey;  // as stored; reported and registered unchanged
  std::string CreatedAt;
  std::string Format;
};

constexpr char kKeyFormat[] = "keldran-background-ed25519-v1";
constexpr size_t kPrivateKeySize = 64;

// Returns the SHA-256 of host, "|", account, "|keldran-background-node-v1" as
// 64 lowercase hex characters.
std::string commitmentOf(std::string_view host, std::string_view account);

// Returns the commitment of this machine: the kernel's node name (read anew
// each call) and the login name of the real user id (looked up once per
// process); either is empty text when it can't be had. Never fails.
std::string hardwareCommitment();

// Decodes a stored private key: white space trimmed, one "0x" dropped, hex of
// either case. Fails on bad hex, when the result is not 64 bytes, or when no
// memory for it can be had; `privateKey` is then empty.
Error privateKeyFromHex(std::string_view value, SecretBytes* privateKey);

// Returns the key file document for `key` with `privateKeyHex` as its
// private key: indented, no final newline. It is made in one buffer that
// never grows, so that the caller can wipe the only copy.
std::string encodeNodeKey(const nodeKey& key, std::string_view privateKeyHex);

// Whether loadOrCreateNodeKey may make a new identity when no key file exists.
enum class KeyCreation { Allowed, Forbidden };

// Loads the key file at `path`, or creates a new identity there when no
// file exists (`*created` true) and `creation` allows it. When a racing start
// stores its new key file first, that one is loaded. Any other read failure,
// a bad file, a symbolic link to nothing (nothing is made through it), an
// absent file that may not be made, or a failure to store a new one is an
// error; the out-parameters are then empty.
Error loadOrCreateNodeKey(const std::string& path, KeyCreation creation, nodeKey* key,
                          SecretBytes* privateKey, bool* created);
inline Error loadOrCreateNodeKey(const std::string& path, nodeKey* key, SecretBytes* privateKey,
                                 bool* created) {
  return loadOrCreateNodeKey(path, KeyCreation::Allowed, key, privateKey, created);
}

// Reads a key file's `contents` by the JSON reading rules, then decodes
// its private key and checks that node_id and public_key are present. Every
// copy of the private key's text made on the way is wiped.
Error parseNodeKey(std::string_view contents, nodeKey* key, SecretBytes* privateKey);

// Returns the warning for a key file whose permission bits `mode` let group
// or others read or write it, with the command that mends it (the path
// quoted for a shell where it needs to be); "" when they let neither.
std::string openKeyFileWarning(const std::string& path, unsigned mode);

// Logs openKeyFileWarning for the key file at `path` (following links) as a
// warning, if it has one. Silent when the file can't be looked at.
void warnOfOpenKeyFile(const std::string& path);

// Whether `host` is a host name that an operating system or board image gives
// every machine it installs (raspberrypi, debian, localhost, ...), in any
// letter case; empty text is one too.
bool isDefaultHostName(std::string_view host);

// Returns the warning for a new identity made at `path` on a machine whose
// host name `host` is a default one, saying what to do (the path quoted for a
// shell where it needs to be); "" for a host name of the machine's own.
std::string defaultHostNameWarning(std::string_view host, const std::string& path);

// Logs defaultHostNameWarning for this machine's host name as a warning, if
// it has one. For a new identity only: a loaded one keeps its node ID.
void warnOfDefaultHostName(const std::string& path);

// Logs the identity report: node ID, public key, key file path, and when
// `created` the four lines about keeping the new key file.
void printIdentity(const nodeKey& key, bool created, const std::string& keyPath);

}  // namespace tavrin

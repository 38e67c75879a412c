// Everything the node is told from outside: the option values, the
// environment and the built-in defaults, resolved into the key file path, the
// status file path and the relay set. An option wins over a variable, which
// wins over the default.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "settings/flags.h"

namespace tavrin {

// The option values, set once after parsing and only read afterwards: the
// node's only process-wide state.
extern std::string cliKeyPath;
extern bool cliPrintKey;
extern std::string cliRelayURLs;
extern std::string cliStatusPath;

// Sets the four option values from `values`.
void setFlagValues(const FlagValues& values);

// Returns the key file path: `cliKeyPath` if not empty, else
// KELDRAN_TAVRIN_KEY_PATH if not empty, else "Quillmarsh/tavrin-node-key.json"
// in the user's configuration directory, else "keldran-tavrin-node-key.json".
// Never empty.
std::string keyPath();

// Returns the status file path, found as `keyPath` with `cliStatusPath`,
// KELDRAN_TAVRIN_STATUS_PATH, "tavrin-node-status.json" and
// "keldran-tavrin-node-status.json". Never empty.
std::string statusPath();

// Returns the metrics file path: KELDRAN_TAVRIN_METRICS_PATH as it is, or ""
// (no metrics file) when it is unset or empty.
std::string metricsPath();

// What the text of a yes-or-no setting says.
enum class Switch { Off, On, Unrecognised };

// Reads `text` as a yes-or-no setting: "1", "true", "yes" and "on" are On;
// "0", "false", "no", "off" and blank text are Off; in any letter case, with
// white space around them; anything else is Unrecognised.
Switch parseSwitch(std::string_view text);

// Returns KELDRAN_TAVRIN_KEY_REQUIRED read by parseSwitch (Off when unset),
// and sets `text` to the variable's text.
Switch keyRequired(std::string* text);

// Returns the relay set: `parseURLList` of the first non-blank of
// `cliRelayURLs`, KELDRAN_RELAY_URLS, KELDRAN_REGISTRY_URLS,
// KELDRAN_MAILBOX_URLS, KELDRAN_REGISTRY_URL, KELDRAN_MAILBOX_URL and the
// default relay. Possibly empty.
std::vector<std::string> relayURLSet();

// Returns the first of `values` that is not blank, untrimmed; else empty text.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// Returns the entries of `raw`: split at runs of tab, line feed, comma,
// semicolon and space; each trimmed of white space and then of every
// trailing "/"; empty entries and repeats (exact comparison) dropped; in
// order of first appearance.
std::vector<std::string> parseURLList(std::string_view raw);

// Returns `path` cleaned lexically: runs of "/" become one, "." elements go,
// ".." goes with the element before it unless that is "..", ".." right after
// a leading "/" goes, ".." at the start of a relative path stays, and no "/"
// trails (except a lone "/"). A path that cleans to nothing is ".".
std::string cleanPath(std::string_view path);

// Sets `*dir` to the user's configuration directory and returns true:
// XDG_CONFIG_HOME when it is not empty and begins with "/", else (when
// XDG_CONFIG_HOME is empty) HOME + "/.config" when HOME is not empty. Returns
// false with `*dir` empty when there is none.
bool userConfigDir(std::string* dir);

}  // namespace tavrin

#include "settings/settings.h"

#include <stdlib.h>

#include <unordered_set>

#include "common/text.h"

namespace tavrin {

std::string cliKeyPath;
bool cliPrintKey = false;
std::string cliRelayURLs;
std::string cliStatusPath;

namespace {

constexpr char kConfigSubdir[] = "Quillmarsh";

// An unset variable reads as empty, the same as one set to "".
std::string_view envValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string resolvePath(const std::string& option, const char* variable, const char* fileName,
                        const char* fallback) {
  if (!option.empty()) return option;
  std::string_view fromEnv = envValue(variable);
  if (!fromEnv.empty()) return std::string(fromEnv);
  std::string dir;
  if (userConfigDir(&dir)) {
    return cleanPath(dir + "/" + kConfigSubdir + "/" + fileName);
  }
  return fallback;
}

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == ',' || c == ';' || c == ' '; }

}  // namespace

void setFlagValues(const FlagValues& values) {
  cliKeyPath = values.KeyPath;
  cliPrintKey = values.PrintKey;
  cliRelayURLs = values.RelayURLs;
  cliStatusPath = values.StatusPath;
}

std::string keyPath() {
  return resolvePath(cliKeyPath, "KELDRAN_TAVRIN_KEY_PATH", "tavrin-node-key.json",
                     "keldran-tavrin-node-key.json");
}

std::string statusPath() {
  return resolvePath(cliStatusPath, "KELDRAN_TAVRIN_STATUS_PATH", "tavrin-node-status.json",
                     "keldran-tavrin-node-status.json");
}

std::string metricsPath() { return std::string(envValue("KELDRAN_TAVRIN_METRICS_PATH")); }

Switch parseSwitch(std::string_view text) {
  std::string_view word = trimSpace(text);
  if (word.empty()) return Switch::Off;
  std::string lower;
  for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (lower == on) return Switch::On;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (lower == off) return Switch::Off;
  }
  return Switch::Unrecognised;
}

Switch keyRequired(std::string* text) {
  *text = envValue("KELDRAN_TAVRIN_KEY_REQUIRED");
  return parseSwitch(*text);
}

std::vector<std::string> relayURLSet() {
  return parseURLList(firstNonEmpty({
      cliRelayURLs,
      envValue("KELDRAN_RELAY_URLS"),
      envValue("KELDRAN_REGISTRY_URLS"),
      envValue("KELDRAN_MAILBOX_URLS"),
      envValue("KELDRAN_REGISTRY_URL"),
      envValue("KELDRAN_MAILBOX_URL"),
      TAVRIN_DEFAULT_RELAY,
  }));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (!isBlank(value)) return std::string(value);
  }
  return std::string();
}

std::vector<std::string> parseURLList(std::string_view raw) {
  std::vector<std::string> entries;
  // Views into `raw`, so a long list is checked for repeats in one pass.
  std::unordered_set<std::string_view> seen;
  size_t pos = 0;
  while (pos < raw.size()) {
    if (isSeparator(raw[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < raw.size() && !isSeparator(raw[end])) ++end;
    std::string_view entry = trimSpace(raw.substr(pos, end - pos));
    pos = end;
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty() || !seen.insert(entry).second) continue;
    entries.emplace_back(entry);
  }
  return entries;
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing is above the root
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool userConfigDir(std::string* dir) {
  dir->clear();
  std::string_view xdg = envValue("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return false;
    *dir = xdg;
    return true;
  }
  std::string_view home = envValue("HOME");
  if (home.empty()) return false;
  *dir = std::string(home) + "/.config";
  return true;
}

}  // namespace tavrin

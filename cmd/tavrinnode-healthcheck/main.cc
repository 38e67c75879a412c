// tavrinnode-healthcheck: judges a running node by its status file, for a
// container's or a cluster's probe, which needs neither a shell nor a port.

#include <stdio.h>

#include <string>
#include <string_view>

#include "cmd/tavrinnode-healthcheck/health.h"
#include "common/log.h"
#include "common/time_text.h"
#include "settings/settings.h"

namespace {

constexpr int kHealthy = 0;
constexpr int kUnhealthy = 1;
constexpr int kRejected = 2;

std::string usage(const std::string& program) {
  return "Usage: " + program +
         " [-live | -ready] [-status PATH]\n"
         "Judges the tavrin node by its status file and prints one line on what it found.\n"
         "  -live\n"
         "    \thealthy if a cycle ended lately enough (the default)\n"
         "  -ready\n"
         "    \thealthy only if, besides, a relay accepted the last heartbeat\n"
         "  -status PATH\n"
         "    \tthe node's status file; without it, found as the node finds it\n"
         "    \t(KELDRAN_TAVRIN_STATUS_PATH, else the configuration folder)\n"
         "Exit status: 0 live (and ready, with -ready), 1 not, 2 a rejected command line.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin;
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tavrinnode-healthcheck";
  bool wantReady = false;
  // The node's option forms: one or two dashes, a value after "=" or next. A
  // probe may name the default, -live, as some run a lone word through a shell.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0);
    std::string_view value;
    bool hasValue = false;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    std::string complaint;
    if (name.size() == arg.size()) {
      complaint = "unexpected argument: " + std::string(arg);
    } else if (name == "h" || name == "help") {
      writeStderr(usage(program));
      return kHealthy;
    } else if ((name == "live" || name == "ready") && hasValue) {
      complaint = "flag takes no value: -" + std::string(name);
    } else if (name == "live" || name == "ready") {
      wantReady = name == "ready";
    } else if (name == "status" && (hasValue || i + 1 < argc)) {
      cliStatusPath = hasValue ? std::string(value) : argv[++i];
    } else if (name == "status") {
      complaint = "flag needs an argument: -status";
    } else {
      complaint = "flag provided but not defined: " + std::string(arg);
    }
    if (!complaint.empty()) {
      writeStderr(complaint + "\n" + usage(program));
      return kRejected;
    }
  }
  const HealthVerdict verdict = checkHealth(statusPath(), nowUnixMillis(), wantReady);
  printf("%s\n", verdict.Line.c_str());
  return verdict.Healthy ? kHealthy : kUnhealthy;
}

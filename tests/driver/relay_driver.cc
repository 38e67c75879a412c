// Drives the relay client on its own, for the end-to-end tests; not part of
// the node. Each command runs its exchanges under a stop context fed by
// SIGINT and SIGTERM, as the node's run loop does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/signalfd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/log.h"
#include "common/time_text.h"
#include "identity/identity.h"
#include "node/cycle.h"
#include "relay/exchange.h"

namespace tavrin {
namespace {

constexpr const char kUsage[] =
    "usage: relay_driver post URL [LABEL] [--also URL]... [--body-file FILE] [--repeat N]\n"
    "       relay_driver get URL [--repeat N]\n"
    "       relay_driver cycle KEY STATUS [RELAY]... [--height H] [--repeat N]\n"
    "  --use-up-descriptors: before the command, hold every free descriptor\n"
    "  --pause MS: wait between the rounds of --repeat\n";

struct Args {
  std::vector<std::string> Positional;
  std::vector<std::string> Also;  // posted to after the first URL, in each round
  std::string BodyFile;           // the body is {"a": its text}; none: {"a":"b"}
  int Repeat = 1;
  int64_t Height = 0;  // the record's height before the first cycle
  bool UseUpDescriptors = false;
  int PauseMs = 0;  // between rounds of a repeat
};

// Waits `ms` milliseconds between rounds, as cycles do, by a poll on no descriptor.
void pauseBetweenRounds(const Args& args, int round) {
  if (round > 0 && args.PauseMs > 0) poll(nullptr, 0, args.PauseMs);
}

// Exit status 0 when every exchange got the answer the command wants.
int runPost(Context* ctx, const Args& args) {
  if (args.Positional.empty() || args.Positional.size() > 2) return -1;
  const std::string& url = args.Positional[0];
  const char* label = args.Positional.size() > 1 ? args.Positional[1].c_str() : "register";
  std::string value = "b";
  if (!args.BodyFile.empty()) {
    Error err;
    if (readWholeFile(args.BodyFile, &value, &err, size_t{1} << 30) != ReadStatus::Okay) {
      logLine("body file: %s", err.Message.c_str());
      return 2;
    }
  }
  const JSONMap payload = {{"a", JSONValue::text(value)}};
  HTTPClientScope client(1 + args.Also.size());
  bool all = true;
  for (int i = 0; i < args.Repeat; ++i) {
    pauseBetweenRounds(args, i);
    if (!postJSON(ctx, url, payload, "kel-test", label)) all = false;
    for (const std::string& also : args.Also) {
      if (!postJSON(ctx, also, payload, "kel-test", label)) all = false;
    }
  }
  return all ? 0 : 1;
}

int runGet(Context* ctx, const Args& args) {
  if (args.Positional.size() != 1 || !args.BodyFile.empty() || !args.Also.empty()) return -1;
  HTTPClientScope client(1);
  bool all = true;
  for (int i = 0; i < args.Repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    exchangeLogged(ctx, HTTPMethod::Get, args.Positional[0], {}, start,
                   [&](const HTTPOutcome& out) {
                     const bool answered = out.Ended == HTTPOutcome::End::Answered;
                     logLine("got %s", answered ? out.StatusText.c_str() : out.Err.Message.c_str());
                     if (!answered) all = false;
                   });
  }
  return all ? 0 : 1;
}

// Runs heartbeatAll with the key file KEY (made if absent) over the relays,
// starting from a chosen height; the status file goes to STATUS.
int runCycle(Context* ctx, const Args& args) {
  if (args.Positional.size() < 2 || !args.BodyFile.empty() || !args.Also.empty()) return -1;
  if (sodium_init() < 0) return 2;
  nodeKey key;
  SecretBytes privateKey;
  bool created;
  if (Error err = loadOrCreateNodeKey(args.Positional[0], &key, &privateKey, &created); !err.ok()) {
    logLine("node key error: %s", err.Message.c_str());
    return 2;
  }
  tavrinNode node;
  node.NodeID = key.NodeID;
  node.PublicKey = key.PublicKey;
  node.HardwareCommitment = hardwareCommitment();
  node.StartedAt = nowTimestampText();
  node.StatusPath = args.Positional[1];
  node.KeyPath = args.Positional[0];
  node.RelayURLs.assign(args.Positional.begin() + 2, args.Positional.end());
  node.LastHeight = args.Height;
  HTTPClientScope client(node.RelayURLs.size());
  for (int i = 0; i < args.Repeat; ++i) heartbeatAll(ctx, node.RelayURLs, &node, privateKey);
  return node.LastRelayFailed.empty() ? 0 : 1;
}

struct Command {
  const char* Name;
  int (*Run)(Context* ctx, const Args& args);  // -1: wrong arguments
};

constexpr Command kCommands[] = {
    {"post", runPost},
    {"get", runGet},
    {"cycle", runCycle},
};

bool parseArgs(int argc, char** argv, Args* args) {
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--repeat" || a == "--body-file" || a == "--also" || a == "--height" ||
        a == "--pause") {
      if (i + 1 >= argc) return false;
      std::string_view v = argv[++i];
      if (a == "--height") {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), args->Height);
        if (ec != std::errc() || end != v.data() + v.size()) return false;
        continue;
      }
      if (a == "--pause") {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), args->PauseMs);
        if (ec != std::errc() || end != v.data() + v.size() || args->PauseMs < 0) return false;
        continue;
      }
      if (a == "--body-file") {
        args->BodyFile = v;
        continue;
      }
      if (a == "--also") {
        args->Also.emplace_back(v);
        continue;
      }
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), args->Repeat);
      if (ec != std::errc() || end != v.data() + v.size() || args->Repeat < 1) return false;
    } else if (a == "--use-up-descriptors") {
      args->UseUpDescriptors = true;
    } else {
      args->Positional.emplace_back(a);
    }
  }
  return true;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (argc > 1 && std::strcmp(argv[1], c.Name) == 0) command = &c;
  }
  Args args;
  if (command == nullptr || !parseArgs(argc, argv, &args)) {
    writeStderr(kUsage);
    return 2;
  }
  // Blocked, the stop signals only make the descriptor readable.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  UniqueFD stopFD(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
  Context ctx;
  ctx.StopFD = stopFD.get();
  std::vector<UniqueFD> held;
  while (args.UseUpDescriptors) {
    UniqueFD fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    held.push_back(std::move(fd));
  }
  int rc = command->Run(&ctx, args);
  if (rc < 0) {
    writeStderr(kUsage);
    return 2;
  }
  return rc;
}

// What looking at the trusted roots' sources costs the node: ROUNDS looks at
// the sources the environment names (SSL_CERT_FILE, SSL_CERT_DIR, else the
// system's), as the relay client makes at most once a minute. Prints the
// entries looked at, the description's size and the time per look; run it
// under callgrind for the instructions (bench/README.md).
//
// Usage: bench_roots_check ROUNDS

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <utility>

#include "relay/root_sources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_roots_check ROUNDS\n");
    return 2;
  }
  const long rounds = std::max(1L, strtol(argv[1], nullptr, 10));
  const tavrin::RootSources sources = tavrin::rootSourcesFromEnvironment();
  std::string seen;
  size_t changes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    std::string now = tavrin::describeRootSources(sources);
    if (r > 0 && now != seen) ++changes;
    seen = std::move(now);
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  printf(
      "bundle %s, folders %s: %zu bytes of description, %.1f us per look over %ld looks "
      "(%zu seen to change)\n",
      sources.File.c_str(), sources.Folders.c_str(), seen.size(), us / rounds, rounds, changes);
  return 0;
}

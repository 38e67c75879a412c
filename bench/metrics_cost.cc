// What the metrics file costs the node per cycle: the document for a relay
// set of RELAYS made and the file replaced, ROUNDS times, as the cycle does
// after each round. Prints the document's size and the time per cycle; run
// it under callgrind for the instructions (bench/README.md).
//
// Usage: bench_metrics RELAYS ROUNDS FILE

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "status/metrics.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_metrics RELAYS ROUNDS FILE\n");
    return 2;
  }
  const size_t relays = strtoul(argv[1], nullptr, 10);
  const long rounds = strtol(argv[2], nullptr, 10);
  tavrin::NodeFigures figures;
  figures.Path = argv[3];
  figures.StartTime = 1797490000.125;
  std::vector<std::string> urls;
  for (size_t i = 0; i < relays; ++i) {
    // Relay URLs of an ordinary length, one in ten with a password to mask.
    urls.push_back((i % 10 == 0 ? "https://node:secret@relay-" : "https://relay-") +
                   std::to_string(i) + ".keldran.example:8443/v1");
    figures.Relays.push_back({i * 7, i * 7, i % 3, i % 5, 1797490283.804 + i});
  }
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    ++figures.Cycles;
    figures.LastCycleEnd = 1797490283.804 + r * 15;
    figures.LastCycleSeconds = 0.2;
    tavrin::writeMetrics(figures, urls);
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const size_t bytes = tavrin::encodeMetrics(figures, urls, {"bench", "bench"}).size();
  printf("relays %zu: %zu bytes, %.0f us per cycle over %ld cycles\n", relays, bytes,
         us / rounds, rounds);
  return 0;
}

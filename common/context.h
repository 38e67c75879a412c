// The root cancellation context: a stop descriptor that becomes readable
// once, a latch that remembers having seen it, and the signs of life that
// every wait made under it keeps up.
#pragma once

#include <chrono>

namespace tavrin {

struct Context {
  int StopFD = -1;         // readable once a stop was requested; -1: never stops
  bool Cancelled = false;  // latched by whoever first sees StopFD readable
  // With SignOfLifeEvery above zero, whatever waits under the context wakes
  // in time to call SignOfLife(SignOfLifeArg) once every SignOfLifeEvery,
  // through long work and idle waits alike, so that whoever watches the
  // process sees it alive; a process that stops running stops calling it.
  std::chrono::steady_clock::duration SignOfLifeEvery{};
  std::chrono::steady_clock::time_point NextSignOfLife{};  // due then
  void (*SignOfLife)(void* arg) = nullptr;
  void* SignOfLifeArg = nullptr;
};

// Returns whether `ctx` is cancelled, looking at the stop descriptor without
// waiting (and without reading it) when the latch is not yet set.
bool isCancelled(Context* ctx);

// Gives the sign of life that is due at `now`, if any, and returns when the
// next one is due: the time by which a wait that starts now must end.
// Without signs of life, the time_point's maximum.
std::chrono::steady_clock::time_point keepSignsOfLife(Context* ctx,
                                                      std::chrono::steady_clock::time_point now);

// Returns the milliseconds a poll that starts at `now` may wait so as to end
// by `until`, rounded up, at most `cap`; -1 (no limit) when `until` is the
// time_point's maximum and `cap` is negative.
int pollMillis(std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::time_point until, int cap);

}  // namespace tavrin

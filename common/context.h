// The root cancellation context: a stop descriptor that becomes readable
// once, and a latch that remembers having seen it.
#pragma once

namespace tavrin {

struct Context {
  int StopFD = -1;         // readable once a stop was requested; -1: never stops
  bool Cancelled = false;  // latched by whoever first sees StopFD readable
  // Called, when set, each time a piece of work done under the context ends,
  // so that whoever owns it can show signs of life through long work.
  void (*WorkDone)(void* arg) = nullptr;
  void* WorkDoneArg = nullptr;
};

// Returns whether `ctx` is cancelled, looking at the stop descriptor without
// waiting (and without reading it) when the latch is not yet set.
bool isCancelled(Context* ctx);

// Calls the context's WorkDone hook, if it has one.
void workDone(Context* ctx);

}  // namespace tavrin

// The root cancellation context: a stop descriptor that becomes readable
// once, and a latch that remembers having seen it.
#pragma once

namespace tavrin {

struct Context {
  int StopFD = -1;         // readable once a stop was requested; -1: never stops
  bool Cancelled = false;  // latched by whoever first sees StopFD readable
  // Called after every exchange with a relay, when set, so that whoever owns
  // the context can show signs of life during a long cycle.
  void (*AfterExchange)(void* arg) = nullptr;
  void* AfterExchangeArg = nullptr;
};

// Returns whether `ctx` is cancelled, looking at the stop descriptor without
// waiting (and without reading it) when the latch is not yet set.
bool isCancelled(Context* ctx);

// Calls the context's AfterExchange hook, if it has one.
void exchangeFinished(Context* ctx);

}  // namespace tavrin

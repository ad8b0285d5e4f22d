#pragma once
// Threads started for one call (game series, batch analyses), as opposed to
// the shared pool.

#include <functional>

namespace orvane {

// Runs body(k) for every k in [0, n) on new threads, n of them up to the
// thread cap (beyond it the threads take the items in turn), and returns once
// all have returned. The threads work for the calling thread's current call (its
// cancel token), and the calling thread keeps running its watch while it
// waits. `body` must not throw: it keeps its own failures. When a thread
// cannot be started, the started ones are asked to stop at their next poll,
// joined, and the start failure is rethrown.
void run_call_threads(int n, const std::function<void(int)>& body);

}  // namespace orvane

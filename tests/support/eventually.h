#pragma once

#include <chrono>

#include "base/clock.h"

namespace pelorix::testing {

// Polls `pred` every `step` (real time) until it holds or `limit` passes; the
// last answer. The step is short enough for a test's waits on other threads
// and long enough that a predicate asking the broker's management API does not
// flood it.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const StopSignal never;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    never.WaitFor(step);
  }
}

}  // namespace pelorix::testing

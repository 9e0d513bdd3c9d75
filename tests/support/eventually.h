#pragma once

#include <chrono>

#include "base/clock.h"

namespace pelorix::testing {

// Polls `pred` (real time) until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const StopSignal never;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    never.WaitFor(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pelorix::testing

#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "platform/udev/uevent.h"

namespace pelorix::platform::udev {

// What the monitor hands over: a matching device event or one of its errors.
using MonitorItem = std::variant<DeviceEvent, Error>;

// Unbuffered hand-over from the monitor to its consumer: the event queue and
// the error queue in one. A sender waits until a receiver has taken its item;
// items are taken in the order they were offered. Every wait ends early when
// the caller's stop token is triggered.
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers `item` and waits until a receiver has taken it: true. When `stop` is
  // triggered first the item is withdrawn (no receiver ever sees it): false.
  bool Put(MonitorItem item, std::stop_token stop);
  bool PutEvent(DeviceEvent event, std::stop_token stop) { return Put(std::move(event), std::move(stop)); }
  bool PutError(Error error, std::stop_token stop) { return Put(std::move(error), std::move(stop)); }

  // Waits for the next item. Empty when `stop` is triggered first, or when
  // `deadline` (if given) passes first.
  std::optional<MonitorItem> Take(std::stop_token stop, std::optional<TimePoint> deadline = std::nullopt);

 private:
  struct Offer {
    MonitorItem item;
    bool taken = false;
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Offer*> offers_;  // guarded by mu_; each Offer lives on its sender's stack
};

}  // namespace pelorix::platform::udev

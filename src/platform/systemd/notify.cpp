#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>

#include "base/log.h"

namespace pelorix::platform::systemd {
namespace {

// A failed notification is logged once: a broken watchdog ping would
// otherwise flood the log every pass. The service manager acts on the missing
// pings by itself.
std::atomic<bool> failure_logged{false};

void Send(const char* state) {
  // unset_environment = 0: NOTIFY_SOCKET stays set for the later pings.
  int rc = sd_notify(0, state);
  if (rc < 0 && !failure_logged.exchange(true)) {
    log::Printf("Unable to notify the service manager ({}): error {}", state, -rc);
  }
}

}  // namespace

void NotifyReady() { Send("READY=1"); }

void NotifyWatchdog() { Send("WATCHDOG=1"); }

void NotifyStopping() { Send("STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

}  // namespace pelorix::platform::systemd

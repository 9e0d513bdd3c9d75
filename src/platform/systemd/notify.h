#pragma once

// Service-manager notifications for running under systemd with Type=notify
// and a watchdog. Every call is a no-op when the process was not started by a
// service manager that asked for notifications (NOTIFY_SOCKET unset), so the
// agent runs the same way from a shell.

#include <chrono>
#include <optional>

namespace pelorix::platform::systemd {

// Start-up has finished; the service counts as started from now on.
void NotifyReady();

// The main loop is alive. Must be sent more often than the unit's WatchdogSec.
void NotifyWatchdog();

// The orderly stop has begun.
void NotifyStopping();

// The watchdog period the service manager expects (WATCHDOG_USEC for this
// process), or nothing when no watchdog is armed.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace pelorix::platform::systemd

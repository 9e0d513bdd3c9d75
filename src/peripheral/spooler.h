#pragma once

// Where receipt printer jobs go when the scheduler is spoken to directly: a
// job counts as printed only once the scheduler reports it completed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/cups/cups.h"

namespace pelorix::peripheral {

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Prints `data` as one raw job on the spooler queue `queue`. Succeeds only
  // once the job has printed; on any error the job, if one was made, is
  // cancelled so that nothing of it prints later.
  virtual Status Print(const std::string& queue, std::string_view data) = 0;
};

// How long a job may take to print by default.
inline constexpr std::chrono::seconds kDefaultPrintTimeout{30};
// The setting that replaces it: whole seconds, at least 1.
inline constexpr char kPrintTimeoutKey[] = "PELORIX_PRINT_TIMEOUT";
// The setting's value as a time limit; the default when it is unset, empty or
// not a whole number of seconds from 1 to 3600.
std::chrono::milliseconds PrintTimeout(const std::optional<std::string>& setting);
// How often a job and its queue are looked at while it prints.
inline constexpr std::chrono::milliseconds kPrintPollInterval{200};

struct CupsSpoolerOptions {
  platform::cups::Server server;
  // From the job's submission to its completion.
  std::chrono::milliseconds timeout = kDefaultPrintTimeout;
  std::chrono::milliseconds poll = kPrintPollInterval;
  std::shared_ptr<const Clock> clock;      // empty: the system clock
  std::shared_ptr<const StopSignal> stop;  // ends every wait (empty: never)
};

// The scheduler over IPP. A job fails when its queue is missing, stopped or
// not accepting jobs, when the printer reports an error state (IsPrinterError),
// when the scheduler stops, cancels or aborts it, or when it has not completed
// within the timeout.
std::shared_ptr<Spooler> NewCupsSpooler(CupsSpoolerOptions options);

// A printer-state-reasons keyword that means the printer cannot print now:
// "offline-report", "media-empty…", "door-open…", or any "…-error".
bool IsPrinterError(std::string_view reason);

}  // namespace pelorix::peripheral

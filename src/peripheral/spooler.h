#pragma once

// Where receipt printer jobs go when the scheduler is spoken to directly: a
// job counts as printed only once the scheduler reports it completed.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/cups/cups.h"

namespace pelorix::peripheral {

// What became of one job.
struct SpoolResult {
  int job = 0;  // the scheduler's job id; 0 when no job was made
  Status printed;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Prints `data` as one raw job on the spooler queue `queue`. Succeeds only
  // once the job has printed; on any error the job, if one was made, is
  // cancelled so that nothing of it prints later.
  virtual SpoolResult Print(const std::string& queue, std::string_view data) = 0;
  // Sends again the cancels of failed jobs that the scheduler has not
  // confirmed yet (it did not answer in time). Bounded; called on every
  // supervision pass.
  virtual void RetryCancels() {}
};

// How long a job may take to print by default.
inline constexpr std::chrono::seconds kDefaultPrintTimeout{30};
// The setting that replaces it: whole seconds, at least 1.
inline constexpr char kPrintTimeoutKey[] = "PELORIX_PRINT_TIMEOUT";
// The setting's value as a time limit; the default when it is unset, empty or
// not a whole number of seconds from 1 to 3600.
std::chrono::milliseconds PrintTimeout(const std::optional<std::string>& setting);

// How long the printer may show a fault (IsPrinterFault) while a job has not
// completed before the job is given up. Backends clear a reason only once
// they print again, so a job that starts under a reason left by an earlier one
// needs this moment to clear it.
inline constexpr std::chrono::seconds kDefaultFaultGrace{5};
inline constexpr char kFaultGraceKey[] = "PELORIX_PRINT_FAULT_GRACE";
// Whole seconds from 0 to 60; the default otherwise.
std::chrono::milliseconds FaultGrace(const std::optional<std::string>& setting);

// How long past the print time limit a job whose fate the scheduler does not
// tell (it does not answer) is still waited for before it is answered as
// failed and its cancel is left to RetryCancels.
inline constexpr std::chrono::milliseconds kDefaultCancelGrace{10000};

// How often a job and its queue are looked at while it prints.
inline constexpr std::chrono::milliseconds kPrintPollInterval{200};

// The file of jobs whose cancel the scheduler has not confirmed, in the
// working directory.
inline constexpr char kPendingCancelsFile[] = "print-cancels";

struct CupsSpoolerOptions {
  platform::cups::Server server;
  // From the job's submission to its completion.
  std::chrono::milliseconds timeout = kDefaultPrintTimeout;
  std::chrono::milliseconds fault_grace = kDefaultFaultGrace;
  std::chrono::milliseconds cancel_grace = kDefaultCancelGrace;
  std::chrono::milliseconds poll = kPrintPollInterval;
  // The longest a single request to the scheduler may take.
  std::chrono::milliseconds request_timeout{5000};
  // Where unconfirmed cancels are kept across restarts; empty: in memory only.
  std::filesystem::path pending_cancels;
  std::shared_ptr<const Clock> clock;      // empty: the system clock
  std::shared_ptr<const StopSignal> stop;  // ends every wait (empty: never)
};

// The scheduler over IPP. A job is refused before it is made only when its
// queue is missing, stopped or not accepting jobs. A job fails when the
// scheduler stops, cancels or aborts it, when the printer shows a fault for
// longer than the fault grace, or when it has not completed within the
// timeout; it is then cancelled.
std::shared_ptr<Spooler> NewCupsSpooler(CupsSpoolerOptions options);

// A printer-state-reasons keyword that means paper cannot come out: any
// "…-error", and "offline-…", "media-empty…" and "door-open…" whatever their
// severity. Other "…-warning" and "…-report" reasons (toner low, say) do not
// stop a printer.
bool IsPrinterFault(std::string_view reason);

}  // namespace pelorix::peripheral

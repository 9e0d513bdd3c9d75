#include "peripheral/spooler.h"

#include <fmt/format.h>

namespace pelorix::peripheral {
namespace {

namespace cups = platform::cups;

// The longest a single request to the scheduler may take.
constexpr std::chrono::milliseconds kRequestTimeout{5000};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Why the queue cannot print now, or nothing.
std::optional<std::string> QueueFault(const std::string& queue, const cups::QueueStatus& q) {
  for (const auto& r : q.reasons) {
    if (IsPrinterError(r)) return fmt::format("printer {} reports {}", queue, Joined(q.reasons));
  }
  if (q.state == cups::PrinterState::kStopped) return fmt::format("print queue {} is stopped", queue);
  if (!q.accepting) return fmt::format("print queue {} is not accepting jobs", queue);
  return std::nullopt;
}

class CupsSpooler final : public Spooler {
 public:
  explicit CupsSpooler(CupsSpoolerOptions o) : o_(std::move(o)) {
    if (!o_.clock) o_.clock = std::shared_ptr<const Clock>(&SystemClock(), [](const Clock*) {});
    if (!o_.stop) o_.stop = std::make_shared<const StopSignal>();
  }

  Status Print(const std::string& queue, std::string_view data) override {
    const auto deadline = o_.clock->Now() + o_.timeout;
    auto conn = cups::Connection::Open(o_.server, std::min(o_.timeout, kRequestTimeout));
    if (!conn) return Fail(conn.error());
    // A queue that cannot print is refused before a job is made on it.
    auto before = conn->Queue(queue);
    if (!before) return Fail(before.error());
    if (auto fault = QueueFault(queue, *before)) return Fail(*fault);

    const auto submitted = conn->Submit(queue, data, "pelorix");
    if (submitted.error) return Abandon(*conn, queue, submitted.job, *submitted.error);
    const int job = submitted.job;

    for (;;) {
      auto status = conn->Job(job);
      if (!status) return Abandon(*conn, queue, job, status.error());
      switch (status->state) {
        case cups::JobState::kCompleted:
          return {};
        case cups::JobState::kStopped:
        case cups::JobState::kCanceled:
        case cups::JobState::kAborted:
          return Abandon(*conn, queue, job,
                         Error(fmt::format("print job {} on {} {} ({})", job, queue, cups::JobStateName(status->state),
                                           Joined(status->reasons))));
        default:
          break;
      }
      auto q = conn->Queue(queue);
      if (!q) return Abandon(*conn, queue, job, q.error());
      if (auto fault = QueueFault(queue, *q)) return Abandon(*conn, queue, job, Error(*fault));
      if (o_.clock->Now() >= deadline) {
        return Abandon(
            *conn, queue, job,
            Error(fmt::format("print job {} on {} not printed within {} ms", job, queue, o_.timeout.count())));
      }
      if (!o_.clock->SleepFor(o_.poll, *o_.stop)) {
        return Abandon(*conn, queue, job, Error(fmt::format("print job {} on {}: stopped", job, queue)));
      }
    }
  }

 private:
  // Cancels the job (when one was made) so that it cannot print later, and
  // answers the error.
  static Status Abandon(cups::Connection& conn, const std::string& queue, int job, Error error) {
    if (job > 0) {
      if (auto cancelled = conn.Cancel(queue, job); !cancelled) {
        return Fail(Error::Wrap(fmt::format("{}; ", error.Text()), cancelled.error()));
      }
    }
    return Fail(std::move(error));
  }

  CupsSpoolerOptions o_;
};

}  // namespace

std::chrono::milliseconds PrintTimeout(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || setting->size() > 4) return kDefaultPrintTimeout;
  int seconds = 0;
  for (char c : *setting) {
    if (c < '0' || c > '9') return kDefaultPrintTimeout;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > 3600) return kDefaultPrintTimeout;
  return std::chrono::seconds(seconds);
}

bool IsPrinterError(std::string_view reason) {
  return reason == "offline-report" || reason.starts_with("media-empty") || reason.starts_with("door-open") ||
         reason.ends_with("-error");
}

std::shared_ptr<Spooler> NewCupsSpooler(CupsSpoolerOptions options) {
  return std::make_shared<CupsSpooler>(std::move(options));
}

}  // namespace pelorix::peripheral

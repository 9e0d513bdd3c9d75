#include "peripheral/spooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/decimal.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"

namespace pelorix::peripheral {
namespace {

namespace cups = platform::cups;
namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Why a job cannot be made on the queue now, or nothing. State reasons are
// no refusal: a backend clears the one it set only while it prints again.
std::optional<std::string> Refusal(const std::string& queue, const cups::QueueStatus& q) {
  if (q.state == cups::PrinterState::kStopped) return fmt::format("print queue {} is stopped", queue);
  if (!q.accepting) return fmt::format("print queue {} is not accepting jobs", queue);
  return std::nullopt;
}

std::vector<std::string> Faults(const cups::QueueStatus& q) {
  std::vector<std::string> out;
  for (const auto& r : q.reasons) {
    if (IsPrinterFault(r)) out.push_back(r);
  }
  return out;
}

// A whole number of up to four digits from `min` to `max`; nothing otherwise.
std::optional<int> WholeNumber(const std::optional<std::string>& text, int min, int max) {
  const auto value = text ? DecimalDigits(*text, 4) : std::nullopt;
  if (!value || *value < static_cast<std::uint64_t>(min) || *value > static_cast<std::uint64_t>(max)) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// One queue name and job id per line, as "QUEUE JOB".
struct PendingCancel {
  std::string queue;
  int job = 0;
  bool operator==(const PendingCancel&) const = default;
};

bool ValidQueueName(std::string_view q) {
  if (q.empty() || q.size() > 127) return false;
  for (char c : q) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Jobs answered as failed whose cancel the scheduler has not confirmed. Kept
// in a small file, rewritten whole (beside it, synced, renamed over it) at
// every change, so that a restart goes on cancelling them.
class PendingCancels {
 public:
  explicit PendingCancels(fs::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::ifstream in(file_);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      PendingCancel p;
      std::string job;
      fields >> p.queue >> job;
      const auto parsed = std::from_chars(job.data(), job.data() + job.size(), p.job);
      if (!ValidQueueName(p.queue) || parsed.ec != std::errc() || parsed.ptr != job.data() + job.size() || p.job <= 0) {
        log::Line(fmt::format("Unable to read a print job to cancel from {}: {}", file_.string(), Quote(line)));
        continue;
      }
      jobs_.push_back(std::move(p));
    }
  }

  std::vector<PendingCancel> All() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return jobs_;
  }
  void Add(PendingCancel p) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(p));
    Save();
  }
  void Remove(const PendingCancel& p) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::erase(jobs_, p);
    Save();
  }

 private:
  void Save() REQUIRES(mu_) {
    if (file_.empty()) return;
    std::string content;
    for (const auto& p : jobs_) content += fmt::format("{} {}\n", p.queue, p.job);
    if (auto saved = Write(content); !saved) {
      log::Line(fmt::format("Unable to keep the print jobs to cancel: {}", saved.error().Text()));
    }
  }

  Status Write(std::string_view content) const {
    const fs::path tmp = file_.parent_path() / ("." + file_.filename().string() + ".tmp");
    const auto fail = [&](std::string_view op) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(fmt::format("{} {}: {}", op, tmp.string(), std::strerror(err)));
    };
    ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return fail("open");
    for (std::string_view left = content; !left.empty();) {
      const ssize_t n = ::write(fd.Get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write");
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.Get()) != 0) return fail("sync");
    fd.Reset();
    if (::rename(tmp.c_str(), file_.c_str()) != 0) return fail("rename");
    const fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.Get() >= 0) (void)::fsync(d.Get());
    return {};
  }

  const fs::path file_;
  mutable Mutex mu_;
  std::vector<PendingCancel> jobs_ GUARDED_BY(mu_);
};

// A connection to the scheduler that is opened again after a request that got
// no answer: such a connection may still deliver that answer later.
class Scheduler {
 public:
  Scheduler(const cups::Server& server, Ms timeout) : server_(server), timeout_(timeout) {}

  Expected<cups::QueueStatus> Queue(const std::string& queue) {
    return Use([&](cups::Connection& c) { return c.Queue(queue); });
  }
  Expected<cups::JobStatus> Job(int job) {
    return Use([&](cups::Connection& c) { return c.Job(job); });
  }
  Status Cancel(int job) {
    auto done = Use([&](cups::Connection& c) -> Expected<bool> {
      if (auto cancelled = c.Cancel(job); !cancelled) return Fail(cancelled.error());
      return true;
    });
    if (!done) return Fail(done.error());
    return {};
  }
  cups::Connection::Submitted Submit(const std::string& queue, std::string_view data) {
    if (!conn_) {
      auto opened = cups::Connection::Open(server_, timeout_);
      if (!opened) return {.job = 0, .error = opened.error()};
      conn_.emplace(std::move(*opened));
    }
    auto out = conn_->Submit(queue, data, "pelorix");
    if (out.error) conn_.reset();
    return out;
  }

 private:
  template <class F>
  auto Use(F request) -> decltype(request(std::declval<cups::Connection&>())) {
    if (!conn_) {
      auto opened = cups::Connection::Open(server_, timeout_);
      if (!opened) return Fail(opened.error());
      conn_.emplace(std::move(*opened));
    }
    auto out = request(*conn_);
    answered_ = conn_->Answered();
    if (!out) conn_.reset();
    return out;
  }

 public:
  // Whether the scheduler answered the last request (also with a refusal).
  bool Answered() const { return answered_; }

 private:
  const cups::Server server_;
  const Ms timeout_;
  std::optional<cups::Connection> conn_;
  bool answered_ = false;
};

bool Final(cups::JobState s) {
  return s == cups::JobState::kCompleted || s == cups::JobState::kCanceled || s == cups::JobState::kAborted;
}

class CupsSpooler final : public Spooler {
 public:
  explicit CupsSpooler(CupsSpoolerOptions o) : o_(std::move(o)), pending_(o_.pending_cancels) {
    if (!o_.clock) o_.clock = std::shared_ptr<const Clock>(&SystemClock(), [](const Clock*) {});
    if (!o_.stop) o_.stop = std::make_shared<const StopSignal>();
  }

  SpoolResult Print(const std::string& queue, std::string_view data) override {
    const auto deadline = o_.clock->Now() + o_.timeout;
    Scheduler scheduler(o_.server, std::min(o_.timeout, o_.request_timeout));
    // A queue that cannot take a job is refused before one is made on it.
    auto before = scheduler.Queue(queue);
    if (!before) return {0, Fail(before.error())};
    if (auto refusal = Refusal(queue, *before)) return {0, Fail(*refusal)};

    const auto submitted = scheduler.Submit(queue, data);
    const int job = submitted.job;
    if (job == 0) return {0, Fail(*submitted.error)};
    // A document that may not have arrived whole must not print.
    if (submitted.error) return {job, GiveUp(scheduler, queue, job, *submitted.error, deadline)};

    // Since when the printer shows a fault without a break.
    bool in_fault = false;
    TimePoint fault_since{};
    for (;;) {
      auto status = scheduler.Job(job);
      if (status) {
        switch (status->state) {
          case cups::JobState::kCompleted:
            return {job, {}};
          case cups::JobState::kCanceled:
          case cups::JobState::kAborted:
            return {job, Fail(fmt::format("the scheduler {} the job ({})", cups::JobStateName(status->state),
                                          Joined(status->reasons)))};
          case cups::JobState::kStopped:
            return {job, GiveUp(scheduler, queue, job,
                                Error(fmt::format("the scheduler stopped the job ({})", Joined(status->reasons))),
                                deadline)};
          default:
            break;
        }
        auto q = scheduler.Queue(queue);
        if (q) {
          if (auto refusal = Refusal(queue, *q)) return {job, GiveUp(scheduler, queue, job, Error(*refusal), deadline)};
          const auto faults = Faults(*q);
          if (faults.empty()) {
            in_fault = false;
          } else if (!in_fault) {
            in_fault = true;
            fault_since = o_.clock->Now();
          } else if (o_.clock->Now() - fault_since >= o_.fault_grace) {
            return {job,
                    GiveUp(scheduler, queue, job, Error(fmt::format("printer reports {}", Joined(faults))), deadline)};
          }
        }
      }
      // While the scheduler does not answer, the job may be printing: it is
      // judged once it answers, or given up at the deadline.
      if (o_.clock->Now() >= deadline) {
        return {job, GiveUp(scheduler, queue, job, Error(fmt::format("not printed within {} ms", o_.timeout.count())),
                            deadline, /*after_silence=*/!status)};
      }
      if (!o_.clock->SleepFor(o_.poll, *o_.stop)) {
        return {job, GiveUp(scheduler, queue, job, Error("the agent is stopping"), deadline)};
      }
    }
  }

  void RetryCancels() override {
    const auto jobs = pending_.All();
    if (jobs.empty()) return;
    Scheduler scheduler(o_.server, o_.request_timeout);
    for (const auto& p : jobs) {
      auto settled = Settle(scheduler, p.job);
      if (!settled) {
        // The scheduler still does not answer: the others wait for the next pass.
        if (!scheduler.Answered()) return;
        continue;
      }
      pending_.Remove(p);
      if (*settled == Fate::kPrinted) {
        log::Line(fmt::format("Print job {} on queue {} printed after it was answered ERROR", p.job, p.queue));
      } else {
        log::Line(fmt::format("Print job {} on queue {} cancelled after it was answered ERROR", p.job, p.queue));
      }
    }
  }

 private:
  enum class Fate { kPrinted, kNotPrinted };

  // Cancels the job unless it has ended, and tells whether it printed; an
  // error while the scheduler does not tell. A job the scheduler no longer
  // knows cannot print any more.
  static Expected<Fate> Settle(Scheduler& scheduler, int job, bool cancel = true) {
    const auto ended = [](const Expected<cups::JobStatus>& s) -> std::optional<Fate> {
      if (!s) return std::nullopt;
      if (s->state == cups::JobState::kCompleted) return Fate::kPrinted;
      if (Final(s->state)) return Fate::kNotPrinted;
      return std::nullopt;
    };
    auto status = scheduler.Job(job);
    if (!status) {
      if (scheduler.Answered()) return Fate::kNotPrinted;
      return Fail(status.error());
    }
    if (auto fate = ended(status)) return *fate;
    if (!cancel) return Fail(fmt::format("print job {} is {}", job, cups::JobStateName(status->state)));
    auto cancelled = scheduler.Cancel(job);
    // A cancel that was refused may have met the job's own end: its state tells.
    auto after = scheduler.Job(job);
    if (auto fate = ended(after)) return *fate;
    if (!after && scheduler.Answered()) return Fate::kNotPrinted;
    if (!cancelled) return Fail(cancelled.error());
    if (!after) return Fail(after.error());
    return Fail(fmt::format("print job {} is {} after its cancel", job, cups::JobStateName(after->state)));
  }

  // Cancels a job that is given up and answers why. A job that completes
  // meanwhile printed: that is answered. While the scheduler does not answer,
  // it is asked again until the print time limit and the cancel grace have
  // passed; then the job is answered as failed and its cancel kept for
  // RetryCancels.
  //
  // A scheduler that comes back from a stall may report a job processing
  // whose backend has ended meanwhile: after a silence it is asked once more
  // before the cancel, so that a job that printed is not cancelled as it
  // completes.
  Status GiveUp(Scheduler& scheduler, const std::string& queue, int job, Error cause, TimePoint deadline,
                bool after_silence = false) {
    const auto last = std::max(deadline, o_.clock->Now()) + o_.cancel_grace;
    for (;;) {
      auto settled = Settle(scheduler, job, /*cancel=*/!after_silence);
      after_silence = !scheduler.Answered();
      if (settled) {
        if (*settled == Fate::kPrinted) return {};
        return Fail(std::move(cause));
      }
      if (o_.clock->Now() >= last || !o_.clock->SleepFor(o_.poll, *o_.stop)) {
        pending_.Add({queue, job});
        return Fail(fmt::format("{}; the scheduler has not confirmed its cancel ({}): it is sent again until it does",
                                cause.Text(), settled.error().Text()));
      }
    }
  }

  CupsSpoolerOptions o_;
  PendingCancels pending_;
};

}  // namespace

std::chrono::milliseconds PrintTimeout(const std::optional<std::string>& setting) {
  if (auto seconds = WholeNumber(setting, 1, 3600)) return std::chrono::seconds(*seconds);
  return kDefaultPrintTimeout;
}

std::chrono::milliseconds FaultGrace(const std::optional<std::string>& setting) {
  if (auto seconds = WholeNumber(setting, 0, 60)) return std::chrono::seconds(*seconds);
  return kDefaultFaultGrace;
}

bool IsPrinterFault(std::string_view reason) {
  return reason.starts_with("offline-") || reason.starts_with("media-empty") || reason.starts_with("door-open") ||
         reason.ends_with("-error");
}

std::shared_ptr<Spooler> NewCupsSpooler(CupsSpoolerOptions options) {
  return std::make_shared<CupsSpooler>(std::move(options));
}

}  // namespace pelorix::peripheral

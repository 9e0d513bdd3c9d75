#pragma once

// The print spooler's scheduler, spoken to over IPP through its client
// library: raw jobs sent with a known job id, the state of a job and of its
// queue, and the cancel of a job. Policy (what counts as printed, how long to
// wait) belongs to the caller.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorix::platform::cups {

// Where the scheduler listens. An empty host: the library's own choice (the
// CUPS_SERVER environment variable, the client configuration, else the local
// scheduler).
struct Server {
  std::string host;
  int port = 0;  // 0: the library's default port
};

// The IPP job states.
enum class JobState {
  kPending = 3,
  kHeld = 4,
  kProcessing = 5,
  kStopped = 6,
  kCanceled = 7,
  kAborted = 8,
  kCompleted = 9,
};

struct JobStatus {
  JobState state = JobState::kPending;
  std::vector<std::string> reasons;  // job-state-reasons
};

// The IPP printer states.
enum class PrinterState { kIdle = 3, kProcessing = 4, kStopped = 5 };

struct QueueStatus {
  PrinterState state = PrinterState::kIdle;
  std::vector<std::string> reasons;  // printer-state-reasons ("none" when there are none)
  bool accepting = false;            // printer-is-accepting-jobs
  std::string message;               // printer-state-message
};

// One connection to the scheduler. Not shared between threads. A request that
// got no answer leaves the connection unusable: open a new one.
class Connection {
 public:
  // Connects within `timeout`; every request after that gives up when the
  // scheduler has not answered within `timeout` either.
  static Expected<Connection> Open(const Server& server, std::chrono::milliseconds timeout);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The queue's state; an error when it does not exist ("not found" in the text).
  Expected<QueueStatus> Queue(const std::string& queue);
  // Creates a job on `queue` and sends `data` as its one raw document
  // (application/vnd.cups-raw). `job` is the job's id once it was made (0
  // before), also when sending its document failed afterwards.
  struct Submitted {
    int job = 0;
    std::optional<Error> error;
  };
  Submitted Submit(const std::string& queue, std::string_view data, const std::string& title);
  Expected<JobStatus> Job(int job);
  // Cancels the job. A job that has ended already (completed among them)
  // stays as it was and the cancel fails: its history tells what it did.
  Status Cancel(int job);
  // Whether the last request was answered by the scheduler (also when the
  // answer was a refusal, such as "not found").
  bool Answered() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view JobStateName(JobState s);

}  // namespace pelorix::platform::cups

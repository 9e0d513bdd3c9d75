#pragma once

// The real agent binary under test: a working directory of its own, stub
// `lsusb` and `lpr` first on its PATH, a print scheduler of its own whose
// queues record their jobs where the stub `lpr` does, its log lines (standard
// error) in a file, and a network namespace of its own (see isolated_net.h)
// into which the core service's, the broker's and the scheduler's ports are
// forwarded and in which its hot-plug events are sent.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "cups_server.h"
#include "eventually.h"
#include "isolated_net.h"
#include "stub_tools.h"
#include "temp_dir.h"

namespace pelorix::testing {

class FakeCore;

// How long start-up and one pass may take on a busy machine with sanitizers.
inline constexpr std::chrono::seconds kPassLimit{20};

// `text` as one word for a POSIX shell, in single quotes.
std::string ShellQuoted(const std::string& text);

// A spooler backend named `name` that prints at once: each job is recorded in
// `jobs` the way the stub `lpr` records its jobs, with "-P QUEUE" as its
// arguments; `then` (shell) runs after each job was recorded.
std::string RecordingBackend(const std::filesystem::path& jobs, const std::string& name, const std::string& then = {});

class AgentRun {
 public:
  AgentRun();
  ~AgentRun();  // kills the agent if it still runs

  const std::filesystem::path& work() const { return work_; }
  const StubTools& tools() const { return tools_; }
  TempDir& tmp() { return tmp_; }
  // The agent's print scheduler.
  const CupsServer& cups() const { return cups_; }

  // Makes 127.0.0.1:`port` of the test reachable for the agent.
  void Forward(int port);
  // ".env" with the core service's base URL.
  void WriteEnv(const std::string& coreUrl) const;
  // Forward(core.port()) and WriteEnv(core.Url()): the agent enrols with `core`.
  void ReachCore(const FakeCore& core);

  // Starts build/pelorix -v in the working directory.
  void Start(const std::vector<std::string>& extraEnv = {});
  bool Running();
  // Sends `sig` and waits up to `limit` for the end: the exit code, or -1.
  int Stop(int sig, std::chrono::milliseconds limit);
  // Waits up to `limit` for the agent to end by itself: the exit code, or -1.
  int WaitExit(std::chrono::milliseconds limit);

  // The log lines of every run so far, without their date and time.
  std::vector<std::string> Lines() const;
  std::string Log() const;
  int Count(const std::string& line) const;
  // Waits until `line` has been logged at least `n` times in all.
  bool WaitForLine(const std::string& line, int n, std::chrono::milliseconds limit) const;

  // Sends a udev-format device event (ACTION, DEVPATH, SUBSYSTEM and SEQNUM
  // first, then `props`) to the agent's hot-plug monitor.
  void SendEvent(const std::string& action, const std::vector<std::pair<std::string, std::string>>& props);

  std::string Conf() const;

 private:
  TempDir tmp_;
  std::filesystem::path work_;
  StubTools tools_;
  CupsServer cups_;
  std::unique_ptr<IsolatedNet> net_;
  std::unique_ptr<Child> child_;
  int seqnum_ = 1000;
};

// How many jobs with exactly `data` the agent's runs printed on `queue`.
int Jobs(const AgentRun& run, const std::string& queue, const std::string& data);

// A receipt printer's hot-plug properties (an EPSON TM-T20II at `devname`).
std::vector<std::pair<std::string, std::string>> PrinterEvent(const std::string& vid, const std::string& pid,
                                                              const std::string& devname);

// The content of "pelorix.conf" for these values.
std::string ConfFile(const std::string& id, const std::string& code, const std::string& pelorixId,
                     const std::string& conn, const std::string& peripherals, const std::string& token);

}  // namespace pelorix::testing

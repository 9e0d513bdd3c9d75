#pragma once

// The agent: its process-wide state with the one lock that guards it, the
// reload of the configuration, and the main loop that runs the supervision
// cycle every five seconds.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"
#include "config/environment.h"

namespace pelorix::agent {

// Ends the process at once with `status`, after flushing standard streams;
// other threads are not waited for.
[[noreturn]] void ExitProcess(int status);

using ExitFunction = std::function<void(int status)>;

// The broker connection as the agent state holds it: set once by the connect
// step, never replaced, closed by the shutdown task.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;
  // The connection's normal close; its result is ignored at shutdown.
  virtual void Close() = 0;
};

// Shared by the main loop, the hot-plug task and the shutdown task. Rules: every
// read and write under `mu`; callers copy what they need and release `mu` before
// any call to the outside; a configuration rewrite and its reload are one hold;
// `mu` is the outermost lock of the program.
struct AgentState {
  Mutex mu;
  config::Config config GUARDED_BY(mu);
  std::shared_ptr<ConnectionHandle> conn GUARDED_BY(mu);
  bool activationCodePrinted GUARDED_BY(mu) = false;
};

class Agent {
 public:
  static constexpr std::chrono::seconds kPassInterval{5};

  struct Options {
    // The working directory that holds "pelorix.conf" and ".env".
    std::filesystem::path dir = ".";
    const Clock* clock = &SystemClock();
    config::Environment* env = &config::ProcessEnvironment();
    // Replaces checkState as the pass of the main loop (tests).
    std::function<void(Agent&)> pass;
    // How the process ends on an unrecoverable failure (tests record it instead).
    ExitFunction exit = [](int status) { ExitProcess(status); };
  };

  Agent();
  explicit Agent(Options options);

  const std::filesystem::path& dir() const { return options_.dir; }

  // Loads ".env" and "pelorix.conf" and refreshes `config`. When the record
  // cannot be filled, logs "Failed to load environment variable: %s\n" and ends
  // the process with status 1.
  void loadEnvConfig() REQUIRES(state.mu);

  // One pass of the supervision cycle.
  void checkState();

  // For ever (until `stop`): one pass, then a sleep of kPassInterval. Passes never
  // overlap; the sleep starts when a pass has ended.
  void RunMainLoop(const StopSignal& stop);

  // The process-wide agent state.
  AgentState state;

 private:
  Options options_;
};

}  // namespace pelorix::agent

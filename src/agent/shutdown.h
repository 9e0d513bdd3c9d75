#pragma once

// The orderly stop: SIGINT, SIGTERM and SIGQUIT are taken by a task of their
// own, which logs "Shutting down Pelorix...", takes the agent-state lock, closes
// the broker connection and the hot-plug side, and ends the process with
// status 0 at once, whatever other tasks are doing.

#include <thread>

#include "agent/agent.h"
#include "agent/hotplug.h"

namespace pelorix::agent {

class ShutdownTask {
 public:
  // Blocks the three signals in the calling thread, so that every thread it
  // starts later has them blocked too, and starts the task that waits for them.
  // Call it before any other thread exists. `exit` ends the process (tests
  // record the status instead; the task then releases the lock and ends).
  ShutdownTask(
      AgentState& state, Hotplug& hotplug, ExitFunction exit = [](int s) { ExitProcess(s); });
  // Ends the task when no signal came, and joins it. The signals stay blocked.
  ~ShutdownTask();
  ShutdownTask(const ShutdownTask&) = delete;
  ShutdownTask& operator=(const ShutdownTask&) = delete;

 private:
  void Run();

  AgentState& state_;
  Hotplug& hotplug_;
  ExitFunction exit_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace pelorix::agent

#include "agent/agent.h"

#include <unistd.h>

#include <cstdio>

#include "base/log.h"

namespace pelorix::agent {

void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

Agent::Agent() : Agent(Options{}) {}

Agent::Agent(Options options) : options_(std::move(options)) {}

void Agent::loadEnvConfig() {
  auto loaded = config::LoadConfig(*options_.env, options_.dir);
  if (!loaded) {
    log::Printf("Failed to load environment variable: {}\n", loaded.error().Text());
    options_.exit(1);
    return;
  }
  state.config = std::move(*loaded);
}

void Agent::checkState() {
  // The supervision cycle: the USB inventory, then the enrolment steps and the
  // queue service. Filled in by the layers that provide them.
}

void Agent::RunMainLoop(const StopSignal& stop) {
  while (!stop.StopRequested()) {
    if (options_.pass) {
      options_.pass(*this);
    } else {
      checkState();
    }
    if (!options_.clock->SleepFor(kPassInterval, stop)) return;
  }
}

}  // namespace pelorix::agent

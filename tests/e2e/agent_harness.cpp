// The agent's start-up with a hot-plug side and a pass made for tests: each
// hot-plug step is logged, the first pass sets a broker connection and then
// blocks for ever, so that signals can be sent in the middle of a pass.
//
// Environment:
//   PELORIX_HARNESS_MATCHER_ERROR=text  the udev matcher fails with this text
//   PELORIX_HARNESS_CONNECT_FAIL=1      the netlink socket cannot be connected
//   PELORIX_HARNESS_SIGPIPE=1           the pass writes to a pipe without reader first
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/main.h"
#include "base/log.h"

namespace {

using pelorix::Status;
using namespace pelorix::agent;

class LoggingConnection final : public ConnectionHandle {
 public:
  void Close() override { pelorix::log::Line("harness: broker connection closed"); }
  bool IsConnectedToMessageQueue(const std::string&) override { return false; }
  void Serve(const std::string&, pelorix::ActionHandler) override {}
};

class LoggingHotplug final : public Hotplug {
 public:
  Status BuildMatcher() override {
    if (const char* e = std::getenv("PELORIX_HARNESS_MATCHER_ERROR")) return pelorix::Fail(e);
    pelorix::log::Line("harness: matcher built");
    return {};
  }
  Status Connect() override {
    if (std::getenv("PELORIX_HARNESS_CONNECT_FAIL") != nullptr) return pelorix::Fail("socket: operation not permitted");
    pelorix::log::Line("harness: netlink connected");
    return {};
  }
  Status Start(Agent&) override {
    pelorix::log::Line("harness: monitor started");
    return {};
  }
  void Close() override { pelorix::log::Line("harness: netlink closed, monitor stopped"); }
};

void BlockingPass(Agent& agent) {
  if (std::getenv("PELORIX_HARNESS_SIGPIPE") != nullptr) {
    int fds[2];
    if (::pipe(fds) == 0) {
      ::close(fds[0]);
      const ssize_t n = ::write(fds[1], "x", 1);
      pelorix::log::Printf("harness: write to a closed pipe: {}", n < 0 ? std::strerror(errno) : "written");
      ::close(fds[1]);
    }
  }
  {
    pelorix::MutexLock lock(agent.state.mu);
    agent.state.conn = std::make_shared<LoggingConnection>();
  }
  pelorix::log::Line("harness: pass started");
  const pelorix::StopSignal never;
  for (;;) never.WaitFor(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  MainOptions options;
  options.hotplug = [] { return std::make_unique<LoggingHotplug>(); };
  options.pass = BlockingPass;
  return Main(argc, argv, options);
}

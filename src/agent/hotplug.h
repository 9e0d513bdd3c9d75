#pragma once

// The hot-plug side of start-up and shutdown: the udev matcher, the netlink
// connection to the kernel's device events, the monitor with its stop handle and
// the task that handles its events. The agent drives it through this interface.

#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "platform/udev/handoff.h"
#include "platform/udev/matcher.h"
#include "platform/udev/monitor.h"
#include "platform/udev/netlink.h"

namespace pelorix::agent {

class Agent;

class Hotplug {
 public:
  virtual ~Hotplug() = default;
  // Builds the matcher of the udev rules. An error's text is logged and the process exits with status 1.
  virtual Status BuildMatcher() = 0;
  // Connects the netlink socket (a local operation that does not wait). Called under the
  // agent-state lock. On error the process exits with status 1.
  virtual Status Connect() = 0;
  // Starts the monitor and the task that handles its events. Called under the
  // agent-state lock, right after Connect. Returns at once. On error (the
  // monitor cannot be started) the error's text is logged and the process exits
  // with status 1.
  virtual Status Start(Agent& agent) = 0;
  // Shutdown, under the agent-state lock: closes the socket if it was connected,
  // gives the monitor its stop signal if it runs. Results are ignored.
  virtual void Close() = 0;
};

// Nothing to build, connect or stop (test programs).
class NoHotplug final : public Hotplug {
 public:
  Status BuildMatcher() override { return {}; }
  Status Connect() override { return {}; }
  Status Start(Agent&) override { return {}; }
  void Close() override {}
};

// The hot-plug side on the kernel's device-event socket: events that udev has
// processed (multicast group 2), tested against the agent's fixed rule set, and
// handed one at a time to the agent (Agent::handleDeviceEvent and
// Agent::handleMonitorError) by a task of their own.
class UdevHotplug final : public Hotplug {
 public:
  UdevHotplug() = default;
  // Stops the monitor and ends the task (after the event it is handling).
  ~UdevHotplug() override;

  Status BuildMatcher() override;
  Status Connect() override;
  Status Start(Agent& agent) override;
  void Close() override;

 private:
  platform::udev::UeventConnection ueventConn_;
  platform::udev::Matcher matcher_;
  platform::udev::Handoff handoff_;
  // The monitor's stop handle: stored by Start and used by Close, both under
  // the agent-state lock.
  std::unique_ptr<platform::udev::Monitor> udevMonitor_;
  std::jthread task_;
};

}  // namespace pelorix::agent

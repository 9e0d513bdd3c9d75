#pragma once

// The hot-plug side of start-up and shutdown: the udev matcher, the netlink
// connection to the kernel's device events, the monitor with its stop handle and
// the task that handles its events. The agent drives it through this interface.

#include "base/error.h"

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
  // Starts the monitor and the task that handles its events; stores the monitor's
  // stop handle under the agent-state lock. Returns at once.
  virtual void Start(Agent& agent) = 0;
  // Shutdown, under the agent-state lock: closes the socket if it was connected,
  // gives the monitor its stop signal if it runs. Results are ignored.
  virtual void Close() = 0;
};

// Until the hot-plug monitor is in place: nothing to build, connect or stop.
class NoHotplug final : public Hotplug {
 public:
  Status BuildMatcher() override { return {}; }
  Status Connect() override { return {}; }
  void Start(Agent&) override {}
  void Close() override {}
};

}  // namespace pelorix::agent

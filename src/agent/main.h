#pragma once

// The agent process from start to the main loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/hotplug.h"

namespace pelorix::agent {

struct MainOptions {
  std::filesystem::path dir = ".";
  // The system logger's sockets. Empty: $PELORIX_SYSLOG_SOCKET when set, else
  // /dev/log, /var/run/syslog, /var/run/log.
  std::vector<std::string> syslogSockets;
  // Makes the hot-plug side (empty: the kernel's device events, UdevHotplug).
  std::function<std::unique_ptr<Hotplug>()> hotplug;
  // Replaces checkState as the pass of the main loop (test programs).
  std::function<void(Agent&)> pass;
};

// Start-up, in order: options, log destination, creation of a missing
// "pelorix.conf", configuration load, signal handling, the hot-plug side, then
// the main loop for ever. Returns only the status of an early end (0 after
// -h, 2 after a bad option); every other end goes through ExitProcess.
int Main(int argc, char** argv, const MainOptions& options = {});

}  // namespace pelorix::agent

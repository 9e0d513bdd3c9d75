#pragma once

// A private print scheduler for tests: its own configuration, spool, state and
// log directories, listening on a port of its own on 127.0.0.1, run in the
// foreground as a child of the test and ended with it. Queues are made with
// the scheduler's own administration tools.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "temp_dir.h"

namespace pelorix::testing {

class CupsServer {
 public:
  // Starts the scheduler and waits until it answers; failure is fatal for the
  // test binary and names the scheduler's own error.
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", as the tools' -h option and CUPS_SERVER take it.
  std::string HostPort() const;

  // A raw queue for `uri`, enabled and accepting jobs.
  Status AddRawQueue(const std::string& name, const std::string& uri) const;
  // Installs an executable backend script under the scheduler's backend
  // directory; it runs for queues whose device URI starts with "name:".
  void AddBackend(const std::string& name, const std::string& script) const;
  // Runs a scheduler tool (lpstat, cupsdisable, ...) against this scheduler.
  Expected<std::string> Tool(const std::string& program, std::vector<std::string> args) const;
  // Jobs not completed yet (lpstat -o), one line each.
  std::vector<std::string> OpenJobs() const;
  // Sends `sig` to the scheduler alone (SIGSTOP stalls it; its backends run on).
  void Signal(int sig) const;
  std::string ErrorLog() const;

 private:
  TempDir tmp_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace pelorix::testing

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorix::platform {

struct ProcessOptions {
  // Standard output is captured when true, sent to /dev/null otherwise.
  bool capture_stdout = true;
  // Standard error is captured when true, sent to /dev/null otherwise.
  bool capture_stderr = false;
  // Working directory of the child; the parent's when empty.
  std::string working_directory;
  // The child's process group is killed (SIGKILL) when the child runs longer
  // than this, measured on `clock`.
  std::optional<std::chrono::milliseconds> timeout;
  // The child's process group is killed when this is requested while it runs.
  const StopSignal* stop = nullptr;
  // The clock `timeout` is measured on; the system clock when null.
  const Clock* clock = nullptr;
};

struct ProcessResult {
  // Exit status when the child exited; -1 when it ended by a signal.
  int exit_status = 0;
  // Signal number when the child was ended by a signal, else 0.
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;

  bool Success() const { return signal == 0 && exit_status == 0; }
  // "exit status N" or "signal: NAME"; empty text on success.
  std::string StatusText() const;
};

// Runs argv[0] (looked up on PATH when it has no slash) with exactly the given
// arguments: no shell is involved. Standard input reads from /dev/null. The
// child leads a process group of its own, so a kill (time limit, stop) also
// ends whatever it started; once killed, its output is no longer waited for.
// The error result means the program could not be started; a program that
// ran and failed is a result with a non-zero status.
Expected<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Like RunProcess, but a non-zero status (or a signal) becomes an error whose
// text is StatusText().
Expected<ProcessResult> RunChecked(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace pelorix::platform

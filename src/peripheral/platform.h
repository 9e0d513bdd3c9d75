#pragma once

// What the peripheral operations reach the outside through: the HID layer, the
// process runner, the print spooler, the clock that names print files, and the
// directory of the print files. One process-wide object; tests replace it with ScopedPlatform.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "peripheral/spooler.h"
#include "platform/hid/hid.h"
#include "platform/process/process.h"

namespace pelorix::peripheral {

using ProcessRunner = std::function<Expected<platform::ProcessResult>(const std::vector<std::string>& argv,
                                                                      const platform::ProcessOptions& options)>;

struct Platform {
  // Empty members take the real thing: the hidapi adapter, platform::RunProcess,
  // the system clock.
  std::shared_ptr<platform::hid::Backend> hid;
  ProcessRunner run;
  std::shared_ptr<const Clock> clock;
  // Where receipt printer jobs go. Empty: the spooler's command-line client
  // (lpr), which answers once the job is queued, not printed.
  std::shared_ptr<Spooler> spooler;
  // Where print files are made (for the command-line client).
  std::filesystem::path temp_dir = "/tmp";
  // Time limits of the children, measured on `clock`: a child still running
  // then is killed with its process group, and its call fails. A hung spooler
  // client would otherwise hold its printer's queue for good, a hung listing
  // the supervision pass.
  std::chrono::milliseconds print_limit{60000};    // lpr
  std::chrono::milliseconds listing_limit{10000};  // lsusb, each run
  // ProcessOptions for a child of the given limit.
  platform::ProcessOptions ChildOptions(std::chrono::milliseconds limit, bool capture_stdout) const {
    return {.capture_stdout = capture_stdout, .capture_stderr = false, .timeout = limit, .clock = clock.get()};
  }
};

// The platform in use, with every empty member filled with the real one.
Platform CurrentPlatform();

// Installs `p` process-wide and returns the one it replaces (as it was set).
Platform SetPlatform(Platform p);

// Installs a platform for the life of the object (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p) : previous_(SetPlatform(std::move(p))) {}
  ~ScopedPlatform() { SetPlatform(std::move(previous_)); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform previous_;
};

}  // namespace pelorix::peripheral

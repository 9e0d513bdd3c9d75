/*
 * Holds the process-wide Platform behind one mutex and hands out copies of it. SetPlatform stores
 * the members as given. CurrentPlatform fills the empty ones in its copy alone, so the platform
 * SetPlatform returns can be reinstalled with its gaps intact.
 */
#include "peripheral/platform.h"

#include "base/mutex.h"

namespace pelorix::peripheral {
namespace {

Mutex& PlatformLock() {
  static Mutex mu;
  return mu;
}

Platform& Installed() {
  static Platform p;
  return p;
}

const std::shared_ptr<platform::hid::Backend>& RealHid() {
  static const std::shared_ptr<platform::hid::Backend> hid = platform::hid::NewHidapiBackend();
  return hid;
}

const std::shared_ptr<const Clock>& RealClock() {
  // The system clock lives for the whole process; the pointer does not own it.
  static const std::shared_ptr<const Clock> clock(&SystemClock(), [](const Clock*) {});
  return clock;
}

}  // namespace

Platform CurrentPlatform() {
  Platform p;
  {
    MutexLock lock(PlatformLock());
    p = Installed();
  }
  // The real backend is created on first need, so a platform with its own hid never creates it.
  if (!p.hid) p.hid = RealHid();
  if (!p.run)
    p.run = [](const std::vector<std::string>& argv, const platform::ProcessOptions& options) {
      return platform::RunProcess(argv, options);
    };
  if (!p.clock) p.clock = RealClock();
  if (p.temp_dir.empty()) p.temp_dir = "/tmp";
  return p;
}

Platform SetPlatform(Platform p) {
  MutexLock lock(PlatformLock());
  std::swap(Installed(), p);
  return p;
}

}  // namespace pelorix::peripheral

#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelorix {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A stop request that every wait in the program can be woken by.
class StopSignal {
 public:
  void RequestStop();
  bool StopRequested() const;
  // Waits until `deadline` or a stop request. Returns false when stopped.
  bool WaitUntil(TimePoint deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// The one source of time. Tests inject a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Sleeps `d` unless `stop` is requested first. Returns false when stopped.
  virtual bool SleepFor(Duration d, const StopSignal& stop) const = 0;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(Duration d, const StopSignal& stop) const override { return stop.WaitFor(d); }
};

// Time moves only when Advance() is called; sleepers wake when it passes
// their deadline.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool SleepFor(Duration d, const StopSignal& stop) const override;
  void Advance(Duration d);
  // Number of threads currently inside SleepFor.
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_{};
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::time_point{} +
                                              std::chrono::hours(24 * 365 * 50)};
  mutable int sleepers_ = 0;
};

// The process-wide real clock.
const Clock& SystemClock();

}  // namespace pelorix

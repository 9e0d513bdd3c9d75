#include "base/clock.h"

namespace pelorix {

void StopSignal::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::StopRequested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool StopSignal::WaitUntil(TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return stopped_; });
  return !stopped_;
}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

bool FakeClock::SleepFor(Duration d, const StopSignal& stop) const {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint deadline = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool completed = true;
  while (now_ < deadline) {
    if (stop.StopRequested()) {
      completed = false;
      break;
    }
    // The stop signal has its own condition variable; look at it often.
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  --sleepers_;
  cv_.notify_all();
  return completed;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace pelorix

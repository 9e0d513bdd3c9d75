#pragma once

// A std::mutex annotated for clang's -Wthread-safety analysis (a no-op for g++).

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PELORIX_TSA(x) __attribute__((x))
#else
#define PELORIX_TSA(x)
#endif

#define CAPABILITY(x) PELORIX_TSA(capability(x))
#define SCOPED_CAPABILITY PELORIX_TSA(scoped_lockable)
#define GUARDED_BY(x) PELORIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) PELORIX_TSA(pt_guarded_by(x))
#define ACQUIRE(...) PELORIX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELORIX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELORIX_TSA(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) PELORIX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELORIX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELORIX_TSA(no_thread_safety_analysis)

namespace pelorix {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when the lock was free and is now held.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Condition waits with the lock held, as the analysis sees them. The
  // condition is a member function of `owner` that REQUIRES this mutex, so the
  // analysis checks what it reads; it is called only with the lock held.
  //
  //   bool Done() const REQUIRES(mu_) { return done_; }
  //   MutexLock lock(mu_);
  //   mu_.Await(cv_, this, &Job::Done);
  template <class Owner>
  void Await(std::condition_variable& cv, const Owner* owner, bool (Owner::*ready)() const) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock, [&] { return (owner->*ready)(); });
    lock.release();
  }
  // As Await, until `deadline`: whether the condition holds.
  template <class Owner, class Clock, class Duration>
  bool AwaitUntil(std::condition_variable& cv, const Owner* owner, bool (Owner::*ready)() const,
                  std::chrono::time_point<Clock, Duration> deadline) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    const bool held = cv.wait_until(lock, deadline, [&] { return (owner->*ready)(); });
    lock.release();
    return held;
  }
  // As Await, for at most `timeout`: whether the condition holds.
  template <class Owner, class Rep, class Period>
  bool AwaitFor(std::condition_variable& cv, const Owner* owner, bool (Owner::*ready)() const,
                std::chrono::duration<Rep, Period> timeout) REQUIRES(this) {
    return AwaitUntil(cv, owner, ready, std::chrono::steady_clock::now() + timeout);
  }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace pelorix

#pragma once

// A std::mutex annotated for clang's -Wthread-safety analysis (a no-op for g++).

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
#define REQUIRES(...) PELORIX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELORIX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELORIX_TSA(no_thread_safety_analysis)

namespace pelorix {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For condition variables: the underlying std::mutex.
  std::mutex& Native() { return mu_; }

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

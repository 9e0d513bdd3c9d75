#pragma once

// Two small executors for work that must not hold a thread of its own while
// it waits: a timer thread (tasks now or at a time, one at a time) and
// strands (tasks in order per key, on workers made only while there is work).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace pelorix {

// Names the calling thread as `top -H`, ps and a debugger show it (at most 15
// characters are kept).
void NameThisThread(const char* name);

// One thread that runs tasks one after another, each as soon as it is posted
// or once its time has come. Destroying it drops the tasks not yet run and
// waits for the one running, except when the destructor runs on the thread
// itself (a task dropped the last owner): then the thread ends by itself
// after that task.
class TimerThread {
 public:
  using Task = std::function<void()>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Times are `clock`'s (Clock::Now), and the thread waits for them through
  // it: a test's clock moves its timers. `clock` outlives the thread.
  explicit TimerThread(const Clock& clock = SystemClock());
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void Post(Task task) { At(SteadyTime::min(), std::move(task)); }
  void At(SteadyTime when, Task task);
  // Drops the tasks not run yet and every later one, and waits for the one
  // running (except on the thread itself). The thread ends.
  void Stop();
  bool OnThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Tasks posted under one key run in the order posted and never two at once;
// tasks of different keys run side by side. A worker thread is made when a key
// has work and no worker is free, and ends after `idle` without work, so an
// idle program holds none. Destroying the strands waits for the running tasks
// and drops the rest (except from a worker: see TimerThread).
class Strands {
 public:
  using Task = std::function<void()>;

  explicit Strands(std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~Strands();
  Strands(const Strands&) = delete;
  Strands& operator=(const Strands&) = delete;

  void Post(const std::string& key, Task task);
  // Workers alive right now.
  int Workers() const;

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace pelorix

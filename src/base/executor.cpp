#include "base/executor.h"

#include <pthread.h>

#include <cstdio>
#include <vector>

namespace pelorix {

void NameThisThread(const char* name) {
  // A longer name is refused (ERANGE): keep what fits.
  char fitting[16] = {};
  std::snprintf(fitting, sizeof fitting, "%s", name);
  (void)pthread_setname_np(pthread_self(), fitting);
}

// ---------------------------------------------------------------------------
// TimerThread

struct TimerThread::State {
  explicit State(const Clock& c) : clock(c) {}
  const Clock& clock;
  Mutex mu;
  std::condition_variable cv;
  // Ordered by time; tasks of the same time in the order posted.
  std::multimap<SteadyTime, Task> tasks GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  // Something was posted, or stop set, since the thread last looked.
  bool changed GUARDED_BY(mu) = false;
  // The thread's wait for the first task's time, which happens on the clock
  // (outside the lock): a post or a stop ends it.
  std::shared_ptr<StopSignal> wake GUARDED_BY(mu);
  bool Changed() const REQUIRES(mu) { return changed; }
  // Marks a change and returns the wait to end, if the thread is in one.
  std::shared_ptr<StopSignal> Touch() REQUIRES(mu) {
    changed = true;
    return wake;
  }
};

TimerThread::TimerThread(const Clock& clock) : state_(std::make_shared<State>(clock)) {
  thread_ = std::thread([state = state_] {
    NameThisThread("timer");
    Run(state);
  });
}

TimerThread::~TimerThread() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // only when destroyed on the thread itself
}

void TimerThread::Stop() {
  std::multimap<SteadyTime, Task> dropped;
  std::shared_ptr<StopSignal> wake;
  {
    MutexLock lock(state_->mu);
    state_->stop = true;
    wake = state_->Touch();
    dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
  if (wake) wake->RequestStop();
  if (!OnThisThread() && thread_.joinable()) thread_.join();
  // The tasks may own objects whose destructors post here: they go after
  // the lock was released.
  dropped.clear();
}

void TimerThread::At(SteadyTime when, Task task) {
  std::shared_ptr<StopSignal> wake;
  {
    MutexLock lock(state_->mu);
    if (state_->stop) return;
    state_->tasks.emplace(when, std::move(task));
    wake = state_->Touch();
  }
  state_->cv.notify_all();
  if (wake) wake->RequestStop();
}

void TimerThread::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    Task task;
    std::shared_ptr<StopSignal> wake;
    Duration wait{};
    {
      MutexLock lock(s.mu);
      for (;;) {
        if (s.stop) return;
        s.changed = false;
        if (s.tasks.empty()) {
          s.mu.Await(s.cv, &s, &State::Changed);
          continue;
        }
        const TimePoint now = s.clock.Now();
        if (s.tasks.begin()->first <= now) break;
        wait = s.tasks.begin()->first - now;
        wake = std::make_shared<StopSignal>();
        s.wake = wake;
        break;
      }
      if (!wake) {
        task = std::move(s.tasks.begin()->second);
        s.tasks.erase(s.tasks.begin());
      }
    }
    if (wake) {
      // Ends at the time, or early when something was posted or stop set.
      (void)s.clock.SleepFor(wait, *wake);
      MutexLock lock(s.mu);
      if (s.wake == wake) s.wake.reset();
      continue;
    }
    task();
  }
}

// ---------------------------------------------------------------------------
// Strands

struct Strands::State {
  explicit State(std::chrono::milliseconds i) : idle(i) {}
  const std::chrono::milliseconds idle;
  mutable Mutex mu;
  std::condition_variable cv;
  struct Strand {
    std::deque<Task> tasks;
    bool running = false;
  };
  std::map<std::string, Strand> strands GUARDED_BY(mu);
  // Keys with tasks and no worker on them, in the order they became ready.
  std::deque<std::string> ready GUARDED_BY(mu);
  int workers GUARDED_BY(mu) = 0;
  // Workers waiting for work, and workers made but not yet waiting.
  int waiting GUARDED_BY(mu) = 0;
  int starting GUARDED_BY(mu) = 0;
  bool stop GUARDED_BY(mu) = false;
  // Workers that ended, to be joined by whoever comes next.
  std::vector<std::thread> ended GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);

  bool HasWork() const REQUIRES(mu) { return stop || !ready.empty(); }
};

Strands::Strands(std::chrono::milliseconds idle) : state_(std::make_shared<State>(idle)) {}

Strands::~Strands() {
  std::map<std::string, State::Strand> dropped;
  std::vector<std::thread> threads;
  const std::thread::id self = std::this_thread::get_id();
  {
    MutexLock lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->strands);
    state_->ready.clear();
    threads.swap(state_->threads);
    for (std::thread& t : state_->ended) threads.push_back(std::move(t));
    state_->ended.clear();
  }
  state_->cv.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  dropped.clear();
}

int Strands::Workers() const {
  MutexLock lock(state_->mu);
  return state_->workers;
}

void Strands::Post(const std::string& key, Task task) {
  std::vector<std::thread> ended;
  {
    MutexLock lock(state_->mu);
    if (state_->stop) return;
    ended.swap(state_->ended);
    State::Strand& strand = state_->strands[key];
    strand.tasks.push_back(std::move(task));
    if (!strand.running && strand.tasks.size() == 1) state_->ready.push_back(key);
    if (state_->waiting + state_->starting < static_cast<int>(state_->ready.size())) {
      ++state_->workers;
      ++state_->starting;
      state_->threads.emplace_back([state = state_] {
        NameThisThread("strand-worker");
        Work(state);
      });
    }
  }
  state_->cv.notify_one();
  for (std::thread& t : ended) t.join();
}

void Strands::Work(const std::shared_ptr<State>& state) {
  State& s = *state;
  s.mu.Lock();
  --s.starting;
  for (;;) {
    ++s.waiting;
    const bool got = s.mu.AwaitFor(s.cv, &s, &State::HasWork, s.idle);
    --s.waiting;
    if (s.stop) break;
    if (!got) {
      // Idle for long enough: this worker ends and is joined by the next post.
      const std::thread::id self = std::this_thread::get_id();
      for (auto it = s.threads.begin(); it != s.threads.end(); ++it) {
        if (it->get_id() == self) {
          s.ended.push_back(std::move(*it));
          s.threads.erase(it);
          break;
        }
      }
      break;
    }
    const std::string key = s.ready.front();
    s.ready.pop_front();
    State::Strand& strand = s.strands[key];
    strand.running = true;
    // `strand` stays valid while the lock is released: only this worker
    // erases it, and a stop swaps the map out whole (checked first).
    while (!s.stop && !strand.tasks.empty()) {
      Task task = std::move(strand.tasks.front());
      strand.tasks.pop_front();
      s.mu.Unlock();
      task();
      task = nullptr;
      s.mu.Lock();
    }
    if (s.stop) break;
    // The map may have changed while unlocked; find the strand again.
    auto it = s.strands.find(key);
    if (it != s.strands.end()) {
      it->second.running = false;
      if (it->second.tasks.empty()) s.strands.erase(it);
    }
  }
  --s.workers;
  s.mu.Unlock();
}

}  // namespace pelorix

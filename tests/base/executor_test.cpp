#include "base/executor.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "base/clock.h"

namespace pelorix {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using testing::Eventually;

TEST(TimerThread, RunsTasksInTimeOrderAndDropsThoseNotDueAtTheEnd) {
  std::vector<int> order;
  std::promise<void> done;
  std::atomic<bool> late_ran{false};
  {
    TimerThread timers;
    const auto now = steady_clock::now();
    timers.At(now + 60ms, [&] {
      order.push_back(3);
      done.set_value();
    });
    timers.At(now + 30ms, [&] { order.push_back(2); });
    timers.Post([&] { order.push_back(1); });
    timers.At(now + 1h, [&] { late_ran = true; });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(late_ran);
}

// Times are the clock's: with a clock that moves only when told, a task
// waits however long the test does, runs once the clock passes its time, and
// a task posted for now runs at once while the thread waits for a later one.
TEST(TimerThread, WaitsOnItsClock) {
  FakeClock clock;
  TimerThread timers(clock);
  std::atomic<int> due{0};
  std::atomic<int> now{0};
  timers.At(clock.Now() + 5s, [&] { ++due; });
  timers.At(clock.Now() + std::chrono::hours(1), [&] { ++due; });
  EXPECT_FALSE(Eventually([&] { return due.load() > 0; }, 300ms));
  timers.Post([&] { ++now; });
  EXPECT_TRUE(Eventually([&] { return now.load() == 1; }, 5s));
  clock.Advance(4s);
  EXPECT_FALSE(Eventually([&] { return due.load() > 0; }, 100ms));
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return due.load() == 1; }, 5s));
  EXPECT_FALSE(Eventually([&] { return due.load() > 1; }, 100ms));
}

TEST(TimerThread, DestroyedByItsOwnTask) {
  auto timers = std::make_shared<TimerThread>();
  auto last_owner = std::make_shared<std::shared_ptr<TimerThread>>(timers);
  std::promise<void> released;
  std::promise<void> done;
  timers->Post([last_owner, released = released.get_future().share(), &done] {
    released.wait();
    last_owner->reset();  // the last owner goes on the thread itself
    done.set_value();
  });
  timers.reset();
  released.set_value();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Strands, OneKeyInOrderOthersBesideItAndNoWorkerWhenIdle) {
  Strands strands(100ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> slow_order;
  std::atomic<bool> other_ran{false};
  // A blocked task holds its key only: the second task of that key waits,
  // another key's task runs meanwhile.
  strands.Post("printer-1", [&] {
    released.wait();
    slow_order.push_back(1);
  });
  strands.Post("printer-1", [&] { slow_order.push_back(2); });
  strands.Post("main", [&] { other_ran = true; });
  EXPECT_TRUE(Eventually([&] { return other_ran.load(); }));
  EXPECT_TRUE(slow_order.empty());
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return strands.Workers() == 0; }));
  EXPECT_EQ(slow_order, (std::vector<int>{1, 2}));
  // Work after the workers ended makes a new one.
  std::promise<void> again;
  strands.Post("main", [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Strands, ManyPostsOfOneKeyNeverOverlap) {
  Strands strands(50ms);
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    strands.Post(i % 2 == 0 ? "a" : "b", [&, key = i % 2] {
      static std::atomic<int> per_key[2];
      if (per_key[key].fetch_add(1) != 0) ++overlaps;
      per_key[key].fetch_sub(1);
      ++ran;
    });
  }
  EXPECT_TRUE(Eventually([&] { return ran.load() == 200; }));
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace pelorix

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/shutdown.h"
#include "eventually.h"
#include "log_capture.h"

namespace pelorix::agent {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::Eventually;

// Records what the shutdown did, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

class FakeConnection final : public ConnectionHandle {
 public:
  explicit FakeConnection(Journal& j) : j_(j) {}
  void Close() override { j_.Add("connection closed"); }
  bool IsConnectedToMessageQueue(const std::string&) override { return false; }
  void Serve(const std::string&, ActionHandler) override {}

 private:
  Journal& j_;
};

class FakeHotplug final : public Hotplug {
 public:
  explicit FakeHotplug(Journal& j) : j_(j) {}
  Status BuildMatcher() override { return {}; }
  Status Connect() override { return {}; }
  Status Start(Agent&) override { return {}; }
  void Close() override { j_.Add("hotplug closed"); }

 private:
  Journal& j_;
};

class ShutdownSignals : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignals, LogsClosesUnderTheLockAndExitsZero) {
  testing::LogCapture log;
  Journal journal;
  AgentState state;
  {
    MutexLock l(state.mu);
    state.conn = std::make_shared<FakeConnection>(journal);
  }
  FakeHotplug hotplug(journal);
  std::atomic<bool> lock_held_at_exit{false};
  ShutdownTask task(state, hotplug, [&](int status) {
    // The agent-state lock is still held when the process ends.
    bool free = false;
    if (state.mu.TryLock()) {
      state.mu.Unlock();
      free = true;
    }
    lock_held_at_exit = !free;
    journal.Add("exit " + std::to_string(status));
  });
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(Eventually([&] { return journal.Get().size() == 3; }));
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"connection closed", "hotplug closed", "exit 0"}));
  EXPECT_TRUE(lock_held_at_exit);
  EXPECT_EQ(log.Text().substr(20), "Shutting down Pelorix...\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignals, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

TEST(ShutdownTask, WithoutBrokerConnectionNoCloseIsAttempted) {
  testing::LogCapture log;
  Journal journal;
  AgentState state;
  FakeHotplug hotplug(journal);
  ShutdownTask task(state, hotplug, [&](int status) { journal.Add("exit " + std::to_string(status)); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return journal.Get().size() == 2; }));
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"hotplug closed", "exit 0"}));
}

TEST(ShutdownTask, WaitsForARewriteInProgressUnderTheLock) {
  testing::LogCapture log;
  Journal journal;
  AgentState state;
  FakeHotplug hotplug(journal);
  ShutdownTask task(state, hotplug, [&](int status) { journal.Add("exit " + std::to_string(status)); });
  {
    // Another task holds the lock for a rewrite and its reload.
    MutexLock rewrite(state.mu);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(Eventually([&] { return log.Text().find("Shutting down Pelorix...") != std::string::npos; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(journal.Get().empty()) << "the shutdown did not wait for the lock";
  }
  ASSERT_TRUE(Eventually([&] { return journal.Get().size() == 2; }));
}

TEST(ShutdownTask, EndsWithoutASignal) {
  Journal journal;
  AgentState state;
  FakeHotplug hotplug(journal);
  {
    ShutdownTask task(state, hotplug, [&](int) { journal.Add("exit"); });
  }
  EXPECT_TRUE(journal.Get().empty());
}

}  // namespace
}  // namespace pelorix::agent

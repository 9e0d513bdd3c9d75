#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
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

// Keeps the real hot-plug side's order: a start after a close fails. Its
// connect runs `during_connect` before it returns; its start gives a shutdown
// that could take the agent-state lock a moment to close it first.
class FakeHotplug final : public Hotplug {
 public:
  explicit FakeHotplug(
      Journal& j, std::function<void()> during_connect = [] {})
      : j_(j), during_connect_(std::move(during_connect)) {}
  Status BuildMatcher() override { return {}; }
  Status Connect() override {
    j_.Add("connected");
    during_connect_();
    return {};
  }
  Status Start(Agent&) override {
    (void)Eventually([&] { return closed_.load(); }, 300ms);
    if (closed_) return Fail("uevent connection is not open");
    j_.Add("started");
    return {};
  }
  void Close() override {
    closed_ = true;
    j_.Add("hotplug closed");
  }

 private:
  Journal& j_;
  std::function<void()> during_connect_;
  std::atomic<bool> closed_{false};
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

// A stop signal while the hot-plug side starts up: the shutdown closes what has
// started and the process ends with 0, not with the start's failure.
TEST(ShutdownTask, SignalWhileTheHotplugSideStartsEndsWithZero) {
  testing::LogCapture log;
  Journal journal;
  Agent::Options options;
  options.exit = [&](int status) { journal.Add("agent exit " + std::to_string(status)); };
  Agent agent(std::move(options));
  FakeHotplug hotplug(journal, [&] {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(log.WaitFor("Shutting down Pelorix...", 10s));
  });
  ShutdownTask task(agent.state, hotplug, [&](int status) { journal.Add("exit " + std::to_string(status)); });
  agent.startHotplug(hotplug);
  ASSERT_TRUE(Eventually([&] { return journal.Get().size() >= 4; }));
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"connected", "started", "hotplug closed", "exit 0"}));
  EXPECT_FALSE(log.Contains("uevent connection is not open"));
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

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "eventually.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace pelorix::agent {
namespace {

using namespace std::chrono_literals;

using pelorix::testing::Eventually;

TEST(MainLoop, FirstPassAtOnceThenFiveSecondsAfterEachPassEnds) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<TimePoint, TimePoint>> passes;  // start, end
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Agent::Options options;
  options.clock = &clock;
  options.pass = [&](Agent&) {
    if (running.fetch_add(1) != 0) overlapped = true;
    const TimePoint start = clock.Now();
    // The first pass is slow: 7 seconds.
    std::size_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      n = passes.size();
    }
    if (n == 0) clock.Advance(7s);
    {
      std::lock_guard<std::mutex> l(mu);
      passes.emplace_back(start, clock.Now());
    }
    running.fetch_sub(1);
  };
  Agent agent(options);
  StopSignal stop;
  std::thread loop([&] { agent.RunMainLoop(stop); });
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return passes.size();
  };

  ASSERT_TRUE(Eventually([&] { return count() == 1 && clock.Sleepers() == 1; }));
  clock.Advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), 1u) << "a pass started before 5 seconds had passed";
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return count() == 2 && clock.Sleepers() == 1; }));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return count() == 3 && clock.Sleepers() == 1; }));

  stop.RequestStop();
  loop.join();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(passes[0].first, TimePoint{});
  EXPECT_EQ(passes[1].first - passes[0].second, 5s);
  EXPECT_EQ(passes[2].first - passes[1].second, 5s);
  EXPECT_FALSE(overlapped);
}

TEST(MainLoop, StopEndsTheSleep) {
  Agent::Options options;  // the real clock: the stop must cut the 5-second sleep short
  std::atomic<int> passes{0};
  options.pass = [&](Agent&) { ++passes; };
  Agent agent(options);
  StopSignal stop;
  std::thread loop([&] { agent.RunMainLoop(stop); });
  ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));
  stop.RequestStop();
  loop.join();
  EXPECT_EQ(passes.load(), 1);
}

struct LoadFixture {
  testing::TempDir dir;
  std::map<std::string, std::string> start;
  config::Environment env{[this](const std::string& k) -> std::optional<std::string> {
    const auto it = start.find(k);
    if (it == start.end()) return std::nullopt;
    return it->second;
  }};
  std::vector<int> exits;

  Agent::Options Options() {
    Agent::Options o;
    o.dir = dir.path();
    o.env = &env;
    o.exit = [this](int s) { exits.push_back(s); };
    return o;
  }
};

TEST(LoadEnvConfig, RefreshesTheRecordFromTheFiles) {
  LoadFixture f;
  f.dir.Write(".env", "PELORIX_CORE_API_URL=http://core.test/\n");
  ASSERT_TRUE(config::CreateConfig(f.dir.path()).has_value());
  Agent agent(f.Options());
  MutexLock lock(agent.state.mu);
  agent.loadEnvConfig();
  EXPECT_TRUE(f.exits.empty());
  EXPECT_EQ(agent.state.config.CoreApiUrl, "http://core.test/");

  f.dir.Write(
      "pelorix.conf",
      "PELORIX_IDENTIFIER=dev\nPELORIX_ACTIVATION_CODE=AC\nPELORIX_PELORIX_ID=0x2a\nPELORIX_CONNECTION_STRING=\n"
      "PELORIX_PERIPHERALS=0fe6811e\nPELORIX_TOKEN=tok\n");
  agent.loadEnvConfig();
  EXPECT_EQ(agent.state.config.Identifier, "dev");
  EXPECT_EQ(agent.state.config.PelorixId, 42);
  EXPECT_EQ(agent.state.config.Peripherals, std::vector<std::string>{"0fe6811e"});
  EXPECT_EQ(agent.state.config.CoreApiUrl, "http://core.test/");
}

TEST(LoadEnvConfig, UnfilledRecordLogsAndExitsWithStatusOne) {
  LoadFixture f;  // no files, empty starting environment
  testing::LogCapture log;
  Agent agent(f.Options());
  MutexLock lock(agent.state.mu);
  agent.state.config.Token = "before";
  agent.loadEnvConfig();
  EXPECT_EQ(f.exits, std::vector<int>{1});
  const std::string text = log.Text();
  ASSERT_GT(text.size(), 20u);
  EXPECT_EQ(text.substr(20),
            "Failed to load environment variable: required key PELORIX_CONNECTION_STRING missing value\n");
  EXPECT_EQ(agent.state.config.Token, "before");
}

}  // namespace
}  // namespace pelorix::agent

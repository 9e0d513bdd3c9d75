// A resource alarm on the broker: publishing connections are blocked until it
// clears. Publishes wait for the block to lift; nothing else may wait longer
// than its deadline. The alarm holds the whole node, so ctest runs this alone.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/broker.h"
#include "platform/process/process.h"
#include "support/broker_env.h"
#include "support/broker_fixture.h"
#include "support/test_client.h"
#include "temp_dir.h"

namespace pelorix::broker {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::BrokerEnv;
using pelorix::testing::Ctl;
using pelorix::testing::Eventually;
using pelorix::testing::MgmtGet;
using pelorix::testing::TestClient;
using std::chrono::steady_clock;

bool MemoryAlarmOn(const BrokerEnv& env) {
  auto nodes = MgmtGet(env, "nodes");
  return nodes && nodes->is_array() && !nodes->empty() && (*nodes)[0].value("mem_alarm", false);
}

// Sets the memory limit to nothing for its lifetime: every publisher is blocked.
class MemoryAlarmScope {
 public:
  explicit MemoryAlarmScope(const BrokerEnv& env) : env_(env) {
    ok_ = Ctl(env_, {"set_vm_memory_high_watermark", "0"}).has_value() &&
          Eventually([&] { return MemoryAlarmOn(env_); }, 15s, 200ms);
  }
  ~MemoryAlarmScope() { Clear(); }
  bool ok() const { return ok_; }
  void Clear() {
    if (cleared_) return;
    cleared_ = true;
    EXPECT_TRUE(Ctl(env_, {"set_vm_memory_high_watermark", "0.4"}).has_value());
    EXPECT_TRUE(Eventually([&] { return !MemoryAlarmOn(env_); }, 15s, 200ms));
  }

 private:
  const BrokerEnv& env_;
  bool ok_ = false;
  bool cleared_ = false;
};

using MemoryAlarm = pelorix::testing::BrokerFixture;

TEST_F(MemoryAlarm, PublishesWaitAndEverythingElseKeepsItsDeadline) {
  const BrokerEnv& env = *env_;
  if (env.ctl.empty()) GTEST_SKIP() << "PELORIX_TEST_RABBITMQCTL is not set";
  Options o = MemoryAlarm::Fast();
  o.dial.rpc_timeout = 1500ms;
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  StartServer(conn, "7-main", [](const std::string& body) { return ActionResult{"re:" + body, std::nullopt}; });
  ASSERT_TRUE(WaitServed(*conn, "7-main"));
  auto pub = conn->Channel();
  ASSERT_TRUE(pub.has_value());
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Declare("8-other").has_value());  // served by nobody: checks of it ask the broker

  MemoryAlarmScope alarm(env);
  ASSERT_TRUE(alarm.ok()) << "the memory alarm did not go off";
  // Nothing was published yet: the broker still answers everything else.
  auto start = steady_clock::now();
  EXPECT_FALSE(IsConnectedToMessageQueue(*conn, "8-other"));
  EXPECT_LT(steady_clock::now() - start, 1500ms);

  // A request sent now reaches the server only once the alarm is over.
  ASSERT_TRUE(client.Send("7-main", "during", "during"));
  // The agent's first publish during the alarm goes out; then the broker
  // blocks the connection and stops reading from it.
  Status first = (*pub)->Publish("", "nowhere", false, false, {}, "first");
  EXPECT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(Eventually([&] { return conn->Client()->Blocked(); }, 10s, 50ms)) << "never blocked";

  // A publish waits for the block to lift ...
  auto held = std::async(std::launch::async, [&] { return (*pub)->Publish("", "7-main", false, false, {}, "held"); });
  // ... a presence check that asks the broker does not: it fails at its
  // deadline and the pass goes on. The queue this connection serves is
  // answered from its own record at once.
  start = steady_clock::now();
  EXPECT_FALSE(IsConnectedToMessageQueue(*conn, "8-other"));
  const auto check_took = steady_clock::now() - start;
  EXPECT_GE(check_took, 1500ms);
  EXPECT_LE(check_took, 5s);
  start = steady_clock::now();
  EXPECT_TRUE(IsConnectedToMessageQueue(*conn, "7-main"));
  EXPECT_LT(steady_clock::now() - start, 100ms);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(conn->Client()->IsOpen());

  // The request tool keeps its time limit: its publish goes out and gets its
  // connection blocked, and neither that publish nor the closes of its
  // channel and connection wait out the broker's silence.
  start = steady_clock::now();
  auto tool = platform::RunProcess(
      {(pelorix::testing::BuildDir() / "pelorix-request").string(), "--timeout", "3", vh_->Url(), "8-other", "version"},
      {.capture_stdout = true, .capture_stderr = true, .timeout = 30s});
  const auto tool_took = steady_clock::now() - start;
  ASSERT_TRUE(tool.has_value()) << tool.error().Text();
  EXPECT_EQ(tool->exit_status, 1) << tool->err;
  EXPECT_EQ(tool->err, "pelorix-request: no reply from queue 8-other within 3000 ms\n");
  EXPECT_LE(tool_took, 5s) << tool->err;

  alarm.Clear();
  ASSERT_EQ(held.wait_for(15s), std::future_status::ready);
  Status published = held.get();
  EXPECT_TRUE(published.has_value()) << published.error().Text();
  auto reply = client.NextReply(15s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->properties.correlation_id, "during");
  EXPECT_EQ(reply->body, "re:during");
  EXPECT_TRUE(Eventually([&] { return !conn->Client()->Blocked(); }, 10s));
  EXPECT_TRUE(Eventually([&] { return IsConnectedToMessageQueue(*conn, "7-main"); }, 10s, 100ms));
  EXPECT_EQ(conn->Generation(), 1u);  // the alarm never cost the connection
}

}  // namespace
}  // namespace pelorix::broker

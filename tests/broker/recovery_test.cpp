// Outages with the production timings (5 s pause, 10 s heartbeat, 30 s
// silence): the queue is served again soon after the broker is usable, and
// every request is answered exactly once.

#include "support/recovery.h"
#include "support/tcp_proxy.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

double Seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(RecoveryTest, ConnectionClosedByTheBroker) {
  StartServing(vh_->Url());
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(WaitConsumer(client, 10s));
  auto before = Publish(client, "before-", 5);
  ExpectExactlyOnce(Replies(client, before, 10s, 0ms), before);

  // Only the server's connection: the test client's stays.
  ASSERT_TRUE(Eventually([&] { return vh_->Connections() == 2; }, 10s));
  ASSERT_TRUE(vh_->CloseConnections("closed by test", "Pelorix").has_value());
  const auto usable = steady_clock::now();  // the broker never went away
  auto during = Publish(client, "during-", 5);
  steady_clock::time_point first{};
  auto seen = Replies(client, during, 20s, 2s, &first);
  ExpectExactlyOnce(seen, during);
  ASSERT_NE(first, steady_clock::time_point{});
  RecordProperty("served_again_after_s", fmt::format("{:.2f}", Seconds(first - usable)));
  EXPECT_LE(first - usable, 10s) << Seconds(first - usable);
  EXPECT_TRUE(Eventually([&] { return vh_->QueueCounts(kQueue) == std::vector<int>{0, 0, 1}; }, 10s));
}

TEST_F(RecoveryTest, QueueDeletedUnderTheConsumer) {
  StartServing(vh_->Url());
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(WaitConsumer(client, 10s));
  auto before = Publish(client, "before-", 3);
  ExpectExactlyOnce(Replies(client, before, 10s, 0ms), before);

  struct Phase {
    const char* name;
    milliseconds gone;  // how long the queue stays deleted
  };
  // Declared again at once, and only after the server's first re-subscription
  // has failed (which also closes its channel).
  for (const Phase& phase : {Phase{"at-once", 0ms}, Phase{"later", 6500ms}}) {
    SCOPED_TRACE(phase.name);
    ASSERT_TRUE(client.Delete(kQueue).has_value());
    std::this_thread::sleep_for(phase.gone);
    ASSERT_TRUE(client.Declare(kQueue).has_value());
    const auto usable = steady_clock::now();
    auto during = Publish(client, std::string(phase.name) + "-", 5);
    steady_clock::time_point first{};
    auto seen = Replies(client, during, 20s, 2s, &first);
    ExpectExactlyOnce(seen, during);
    ASSERT_NE(first, steady_clock::time_point{});
    RecordProperty(std::string("served_again_after_s_") + phase.name, fmt::format("{:.2f}", Seconds(first - usable)));
    EXPECT_LE(first - usable, 10s) << Seconds(first - usable);
  }
  EXPECT_FALSE(served_until_closed_.load());  // still the same server
}

TEST_F(RecoveryTest, StalledLink) {
  TcpProxy proxy(env_->port);
  StartServing(vh_->Url(proxy.port()));
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(WaitConsumer(client, 10s));
  auto before = Publish(client, "before-", 3);
  ExpectExactlyOnce(Replies(client, before, 10s, 0ms), before);

  proxy.Stall();                            // nothing passes any more, nothing is closed
  const auto usable = steady_clock::now();  // new links through the proxy work
  auto during = Publish(client, "during-", 5);
  steady_clock::time_point first{};
  auto seen = Replies(client, during, 60s, 2s, &first);
  ExpectExactlyOnce(seen, during);
  ASSERT_NE(first, steady_clock::time_point{});
  RecordProperty("served_again_after_s", fmt::format("{:.2f}", Seconds(first - usable)));
  // 30 s of silence, the 5 s pause, then the dial and the subscription.
  EXPECT_LE(first - usable, 37s) << Seconds(first - usable);
  EXPECT_GE(first - usable, 20s) << Seconds(first - usable);
}

}  // namespace
}  // namespace pelorix::testing

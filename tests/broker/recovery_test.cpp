// Outages on short timings (200 ms pause, 1 s heartbeat, 3 s silence): the
// queue is served again soon after the broker is usable, and every request is
// answered exactly once. One stalled link runs with the production timings
// (5 s pause, 10 s heartbeat, 30 s silence); ctest labels it `slow`.

#include "support/recovery.h"
#include "support/tcp_proxy.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST_F(RecoveryTest, ConnectionClosedByTheBroker) {
  StartServing(vh_->Url());
  TestClient client(vh_->Url());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 5));

  // Only the server's connection: the test client's stays.
  ASSERT_TRUE(Eventually([&] { return vh_->Connections() == 2; }, 10s));
  ASSERT_TRUE(vh_->CloseConnections("closed by test", "Pelorix").has_value());
  const auto usable = steady_clock::now();  // the broker never went away
  auto during = Publish(client, "during-", 5);
  auto took = ServedAgainAfter(client, during, usable, 20s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 5s) << Seconds(*took);
  EXPECT_EQ(conn_->Generation(), 2u);
  EXPECT_TRUE(Eventually([&] { return vh_->QueueCounts(kQueue) == std::vector<int>{0, 0, 1}; }, 10s));
}

// A connection string that names two brokers: the first one goes away for
// good, and the re-dial goes to the second, starting after the one lost.
TEST_F(RecoveryTest, TheNextBrokerOfTheConnectionStringServesWhenOneGoes) {
  TcpProxy first(env_->port);
  TcpProxy second(env_->port);
  StartServing(vh_->Url(first.port()) + ", " + vh_->Url(second.port()));
  TestClient client(vh_->Url());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 3));
  EXPECT_EQ(second.Links(), 0u);

  first.SetRefusing(true);
  first.Cut();
  const auto usable = steady_clock::now();  // the second broker never went away
  auto during = Publish(client, "during-", 5);
  auto took = ServedAgainAfter(client, during, usable, 20s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 5s) << Seconds(*took);
  EXPECT_EQ(conn_->Generation(), 2u);  // one dial, straight to the second broker
  EXPECT_GE(second.Links(), 1u);
}

TEST_F(RecoveryTest, QueueDeletedUnderTheConsumer) {
  StartServing(vh_->Url());
  TestClient client(vh_->Url());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 3));

  struct Phase {
    const char* name;
    // Declared again by the requester too (at once), or only by the server's
    // re-subscription, which declares the queue it serves.
    bool requester_declares;
  };
  for (const Phase& phase : {Phase{"at-once", true}, Phase{"by-the-server", false}}) {
    SCOPED_TRACE(phase.name);
    ASSERT_TRUE(client.Delete(kQueue).has_value());
    if (phase.requester_declares) {
      ASSERT_TRUE(client.Declare(kQueue).has_value());
    } else {
      ASSERT_TRUE(Eventually([&] { return !conn_->ServesNow(kQueue); }, 10s, 5ms));
      ASSERT_TRUE(Eventually([&] { return conn_->ServesNow(kQueue); }, 10s, 20ms));
    }
    const auto usable = steady_clock::now();
    auto during = Publish(client, std::string(phase.name) + "-", 5);
    auto took = ServedAgainAfter(client, during, usable, 20s, std::string("served_again_after_s_") + phase.name);
    ASSERT_TRUE(took.has_value());
    EXPECT_LE(*took, 5s) << Seconds(*took);
  }
  EXPECT_FALSE(served_until_closed_->load());  // still the same server
  EXPECT_EQ(conn_->Generation(), 1u);          // and the same connection
}

// A link that stops passing anything, or only what the broker sends (the
// broker stops reading): the silence, or the send that makes no progress, ends
// the connection after the liveness period; a new one serves the queue.
struct StallCase {
  const char* name;
  bool uplink_only;
  broker::Options options;
  milliseconds at_least;  // the link cannot be given up sooner
  milliseconds at_most;   // silence, pause, dial and subscription
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public RecoveryTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, ServedAgainThroughANewLink) {
  const StallCase& c = GetParam();
  TcpProxy proxy(env_->port);
  StartServing(vh_->Url(proxy.port()), c.options);
  TestClient client(vh_->Url());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 3));

  if (c.uplink_only) {
    proxy.StallUplink();
  } else {
    proxy.Stall();  // nothing passes any more, nothing is closed
  }
  const auto usable = steady_clock::now();  // new links through the proxy work
  auto during = Publish(client, "during-", 5);
  auto took = ServedAgainAfter(client, during, usable, c.at_most + 20s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, c.at_most) << Seconds(*took);
  EXPECT_GE(*took, c.at_least) << Seconds(*took);
  EXPECT_EQ(conn_->Generation(), 2u);
}

// The broker's own heartbeat timeout (two missed 1 s beats) may end the link
// to the stopped reader before our liveness period does: hence its 1 s floor.
INSTANTIATE_TEST_SUITE_P(Links, StallTest,
                         ::testing::Values(StallCase{"StalledLink", false, RecoveryTest::Short(), 2s, 8s},
                                           StallCase{"PeerStopsReading", true, RecoveryTest::Short(), 1s, 8s},
                                           // 30 s of silence, the 5 s pause, the dial and the subscription.
                                           StallCase{"StalledLinkWithProductionTimings", false, broker::Options{}, 20s,
                                                     37s}),
                         [](const ::testing::TestParamInfo<StallCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pelorix::testing

// Outages on short timings (200 ms pause, 1 s heartbeat, 3 s silence): the
// queue is served again soon after the broker is usable, and every request is
// answered exactly once. One stalled link runs with the production timings
// (5 s pause, 10 s heartbeat, 30 s silence); ctest labels it `slow`.

#include <algorithm>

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

// Real time, moved ahead in jumps by the test; a sleeper wakes when a jump
// passes its deadline.
class JumpingClock final : public Clock {
 public:
  TimePoint Now() const override { return steady_clock::now() + ahead(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now() + ahead(); }
  bool SleepFor(Duration d, const StopSignal& stop) const override {
    const TimePoint deadline = Now() + d;
    std::unique_lock<std::mutex> lock(mu_);
    while (Now() < deadline) {
      if (stop.StopRequested()) return false;
      // The stop signal has its own condition variable; look at it often.
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Now());
      cv_.wait_for(lock, std::min(left + 1ms, milliseconds(5)));
    }
    return true;
  }
  void Jump(milliseconds d) {
    ahead_ms_ += d.count();
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

 private:
  milliseconds ahead() const { return milliseconds(ahead_ms_.load()); }
  std::atomic<std::int64_t> ahead_ms_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// The repairs wait on the connection's clock (options.dial.clock), not on the
// real one: with a minute's pause, a link closed by the broker stays down
// while the test waits, and is dialled again, its channel reopened and its
// subscription renewed as soon as the clock jumps past the pause. Failover
// tests drive time this way instead of sleeping through pauses.
class RecoveryOnAJumpingClock : public RecoveryTest {
 protected:
  // Outlives the connection, which the fixture closes after the test.
  JumpingClock clock;
};

TEST_F(RecoveryOnAJumpingClock, RepairsWaitOnTheConnectionsClock) {
  broker::Options o = Short();
  o.pause = 60s;
  o.dial.clock = &clock;
  StartServing(vh_->Url(), o);
  TestClient client(vh_->Url());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 3));
  ASSERT_TRUE(Eventually([&] { return vh_->Connections() == 2; }, 10s));

  ASSERT_TRUE(vh_->CloseConnections("closed by test", "Pelorix").has_value());
  auto during = Publish(client, "during-", 3);
  EXPECT_FALSE(Eventually([&] { return conn_->Generation() > 1; }, 2s)) << "re-dialled on the real clock";
  const auto jumped = steady_clock::now();
  // The pause and the most its spread adds.
  clock.Jump(o.pause + o.pause / 5);
  // Far less than the pause: waiting it on the real clock would time out here.
  auto took = ServedAgainAfter(client, during, jumped, 30s);
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(conn_->Generation(), 2u);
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

// A broker restart (stop_app / start_app) on short timings. It affects every
// virtual host of the node, so ctest runs it alone.

#include "support/recovery.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

double Seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(RecoveryTest, BrokerRestart) {
  if (env_->ctl.empty()) GTEST_SKIP() << "PELORIX_TEST_RABBITMQCTL is not set";
  StartServing(vh_->Url());
  std::vector<std::string> pending;
  {
    TestClient client(vh_->Url());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitConsumer(client, 10s));
    auto before = Publish(client, "before-", 3);
    ExpectExactlyOnce(Replies(client, before, 10s, 0ms), before);
    ASSERT_TRUE(WaitSettled());
    // One request in the action when the broker goes, four waiting in the queue.
    Hold();
    pending = Publish(client, "pending-", 5);
    ASSERT_TRUE(WaitHandled(4, 10s));
  }
  ASSERT_TRUE(Ctl(*env_, {"-q", "stop_app"}).has_value());
  Release();  // its reply cannot go out: the request stays unacknowledged
  ASSERT_TRUE(Ctl(*env_, {"-q", "start_app"}).has_value());
  const auto usable = steady_clock::now();

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  auto during = Publish(client, "after-", 5);
  std::vector<std::string> all = pending;
  all.insert(all.end(), during.begin(), during.end());
  steady_clock::time_point first{};
  auto seen = Replies(client, all, 30s, 1s, &first);
  ExpectExactlyOnce(seen, all);
  ASSERT_NE(first, steady_clock::time_point{});
  RecordProperty("served_again_after_s", fmt::format("{:.2f}", Seconds(first - usable)));
  EXPECT_LE(first - usable, 5s) << Seconds(first - usable);
  EXPECT_FALSE(served_until_closed_.load());
  EXPECT_TRUE(Eventually([&] { return vh_->QueueCounts(kQueue) == std::vector<int>{0, 0, 1}; }, 15s));
}

}  // namespace
}  // namespace pelorix::testing

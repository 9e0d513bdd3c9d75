// A broker restart (stop_app / start_app) on short timings. It affects every
// virtual host of the node, so ctest runs it alone.

#include "support/recovery.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST_F(RecoveryTest, BrokerRestart) {
  if (env_->ctl.empty()) GTEST_SKIP() << "PELORIX_TEST_RABBITMQCTL is not set";
  StartServing(vh_->Url());
  std::vector<std::string> pending;
  {
    TestClient client(vh_->Url());
    ASSERT_NO_FATAL_FAILURE(ExpectServed(client, 3));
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
  auto took = ServedAgainAfter(client, all, usable, 30s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, 5s) << Seconds(*took);
  EXPECT_FALSE(served_until_closed_->load());
  EXPECT_TRUE(Eventually([&] { return vh_->QueueCounts(kQueue) == std::vector<int>{0, 0, 1}; }, 15s));
}

}  // namespace
}  // namespace pelorix::testing

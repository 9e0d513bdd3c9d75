#pragma once

// Outage scenarios: a served queue whose action echoes, requests tracked by
// correlation id, and the time until the queue is served again. Short timings
// by default; the production ones where a case asks for them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "broker/broker.h"
#include "support/broker_env.h"
#include "support/broker_fixture.h"
#include "support/test_client.h"

namespace pelorix::testing {

class RecoveryTest : public BrokerFixture {
 public:
  // A 200 ms pause, 1 s heartbeats, 3 s of silence: the production rules at a
  // pace a test can wait for (the broker's heartbeats come every 0.5 s then).
  static broker::Options Short() {
    broker::Options o;
    o.pause = std::chrono::milliseconds(200);
    o.dial.heartbeat = std::chrono::seconds(1);
    o.dial.liveness = std::chrono::milliseconds(3000);
    return o;
  }

 protected:
  static constexpr const char* kQueue = "42-main";

  // A held action returns first, so that closing can end its server.
  void TearDown() override {
    Release();
    BrokerFixture::TearDown();
  }

  // Dials with `options` and serves kQueue on a thread.
  void StartServing(const std::string& url, const broker::Options& options = Short()) {
    conn_ = DialUrl(url, options);
    ASSERT_TRUE(conn_);
    StartServer(
        conn_, kQueue,
        [this](const std::string& body) {
          std::unique_lock<std::mutex> lock(mu_);
          ++handled_;
          cv_.notify_all();
          cv_.wait(lock, [this] { return !hold_; });
          return ActionResult{"re:" + body, std::nullopt};
        },
        served_until_closed_);
  }

  // Holds every action call until Release().
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool WaitHandled(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return handled_ >= n; });
  }

  bool WaitConsumer(TestClient& client, std::chrono::milliseconds timeout) {
    return Eventually(
        [&] {
          auto consumers = client.Consumers(kQueue);
          return consumers && *consumers > 0;
        },
        timeout, std::chrono::milliseconds(100));
  }

  // Publishes `n` requests named prefix0.. and remembers them.
  std::vector<std::string> Publish(TestClient& client, const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      EXPECT_TRUE(client.Send(kQueue, id, id));
      ids.push_back(id);
    }
    return ids;
  }

  // Reads replies until every id in `ids` was answered (or `timeout`), then
  // for `quiet` more; checks each reply's body. Returns id -> count and sets
  // `first` to when the first of them arrived.
  std::map<std::string, int> Replies(TestClient& client, const std::vector<std::string>& ids,
                                     std::chrono::milliseconds timeout, std::chrono::milliseconds quiet,
                                     std::chrono::steady_clock::time_point* first = nullptr) {
    std::map<std::string, int> seen;
    std::set<std::string> open(ids.begin(), ids.end());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
      auto d = client.NextReply(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!d) break;
      const std::string id = d->properties.correlation_id.value_or("");
      if (first != nullptr && seen.empty()) *first = std::chrono::steady_clock::now();
      EXPECT_EQ(d->body, "re:" + id);
      ++seen[id];
      open.erase(id);
    }
    while (auto d = client.NextReply(quiet)) ++seen[d->properties.correlation_id.value_or("")];
    return seen;
  }

  // kQueue is served before the outage: `n` requests are each answered once
  // and settled, so that nothing of them can be answered again later.
  void ExpectServed(TestClient& client, int n) {
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitConsumer(client, std::chrono::seconds(10)));
    auto before = Publish(client, "before-", n);
    ExpectExactlyOnce(Replies(client, before, std::chrono::seconds(10), std::chrono::milliseconds(0)), before);
    ASSERT_TRUE(vh_->WaitSettled(kQueue));
  }

  // After an outage: every id in `ids` answered exactly once (and then a quiet
  // second with nothing else). How long after `usable` the first reply came,
  // recorded as the property `name`; nullopt when none came.
  std::optional<std::chrono::steady_clock::duration> ServedAgainAfter(
      TestClient& client, const std::vector<std::string>& ids, std::chrono::steady_clock::time_point usable,
      std::chrono::milliseconds timeout, const std::string& name = "served_again_after_s") {
    std::chrono::steady_clock::time_point first{};
    ExpectExactlyOnce(Replies(client, ids, timeout, std::chrono::seconds(1), &first), ids);
    if (first == std::chrono::steady_clock::time_point{}) return std::nullopt;
    RecordProperty(name, fmt::format("{:.2f}", Seconds(first - usable)));
    return first - usable;
  }

  static double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // Every id answered exactly once, nothing else answered.
  static void ExpectExactlyOnce(const std::map<std::string, int>& seen, const std::vector<std::string>& ids) {
    std::map<std::string, int> want;
    for (const auto& id : ids) want[id] = 1;
    EXPECT_EQ(seen, want);
  }

  std::shared_ptr<broker::Connection> conn_;
  // Set when the server's Serve() returns: only closing should end it.
  std::shared_ptr<std::atomic<bool>> served_until_closed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int handled_ = 0;
};

}  // namespace pelorix::testing

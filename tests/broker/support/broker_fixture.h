#pragma once

// The set-up every test of the self-repairing connection starts from: a
// virtual host of its own on the private node, connections dialled into it,
// and servers on threads of their own. Whatever a test dialled or served is
// closed and joined after it, whichever way it ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "support/broker_env.h"

namespace pelorix::testing {

class BrokerFixture : public ::testing::Test {
 public:
  // Repairs at a pace a test can wait for: a 300 ms pause, 1 s heartbeats.
  static broker::Options Fast() {
    broker::Options o;
    o.pause = std::chrono::milliseconds(300);
    o.dial.heartbeat = std::chrono::seconds(1);
    return o;
  }

 protected:
  // Derived fixtures call this first and return when IsSkipped().
  void SetUp() override {
    env_ = BrokerEnv::Get();
    if (!env_) GTEST_SKIP() << "PELORIX_TEST_AMQP_URL is not set";
    vh_ = std::make_unique<TestVhost>(*env_);
  }

  // Closing first is what ends every Serve() the threads are in.
  void TearDown() override {
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : servers_) t.join();
    servers_.clear();
    conns_.clear();
  }

  // Dials the test's virtual host (through `port` when not 0, a proxy) and
  // keeps the connection for TearDown; nullptr, with a failure, when the dial fails.
  std::shared_ptr<broker::Connection> Dial(const broker::Options& o = Fast(), int port = 0) {
    return DialUrl(port == 0 ? vh_->Url() : vh_->Url(port), o);
  }
  std::shared_ptr<broker::Connection> DialUrl(const std::string& url, const broker::Options& o) {
    auto c = broker::Connection::Dial(url, o);
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().Text();
      return nullptr;
    }
    conns_.push_back(*c);
    return *c;
  }

  // Serve(queue, action) on a thread of its own; `done` is set when it returns.
  void StartServer(std::shared_ptr<broker::Connection> conn, const std::string& queue, ActionHandler action,
                   std::shared_ptr<std::atomic<bool>> done = nullptr) {
    servers_.emplace_back([conn = std::move(conn), queue, action = std::move(action), done] {
      conn->Serve(queue, action);
      if (done) *done = true;
    });
  }

  // Waits until the broker shows a consumer on `queue` (the connection's own
  // presence check also counts a server that is still starting).
  bool WaitServed(broker::Connection& conn, const std::string& queue,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    LogCapture quiet;  // presence checks of a queue that is not there yet log
    return Eventually(
        [&] {
          auto channel = conn.Channel();
          if (!channel) return false;
          const bool has = (*channel)->HasConsumer(queue);
          (void)(*channel)->Close();
          return has;
        },
        timeout, std::chrono::milliseconds(100));
  }

  std::optional<BrokerEnv> env_;
  std::unique_ptr<TestVhost> vh_;
  std::vector<std::shared_ptr<broker::Connection>> conns_;
  std::vector<std::thread> servers_;
};

// With one connection dialled before the test, conn_.
class DialledBrokerFixture : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    if (IsSkipped()) return;
    conn_ = Dial();
    ASSERT_TRUE(conn_);
  }

  std::shared_ptr<broker::Connection> conn_;
};

}  // namespace pelorix::testing

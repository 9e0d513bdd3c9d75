// The self-repairing wrappers and the queue service against a real RabbitMQ
// node, with short pauses (the production values are covered by the recovery
// tests).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "broker/broker.h"
#include "broker/request.h"
#include "support/broker_env.h"
#include "support/broker_fixture.h"
#include "support/tcp_proxy.h"
#include "support/test_client.h"

namespace pelorix::broker {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::Eventually;
using pelorix::testing::LogCapture;
using pelorix::testing::TcpProxy;
using pelorix::testing::TestClient;
using pelorix::testing::TestVhost;
using pelorix::testing::ThreadCount;
using std::chrono::steady_clock;

// A handler like the box's own, without its log line: "version" is answered,
// anything else is not.
ActionResult Action(const std::string& request) {
  return {request == "version" ? "v0.2.0\n" : "unknown action", std::nullopt};
}

const std::string kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

// An action answering "did <request>" whose first call waits, once it has
// begun, until Release(): the link can then break under a request in the action.
class FirstCallHeld {
 public:
  ActionHandler Handler() {
    return [this](const std::string& r) {
      if (++calls_ == 1) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      return ActionResult{"did " + r, std::nullopt};
    };
  }
  bool WaitFirstCall(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return calls_.load() == 1; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class BrokerTest : public pelorix::testing::BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    if (IsSkipped()) return;
    // Sanitizer runtimes start a helper thread with the first thread: let that
    // happen before counting.
    std::thread([] {}).join();
    threads_at_start_ = ThreadCount();
  }

  // A connection through `proxy` serving `queue` with `held`'s action; `client`
  // sends it "job" (correlation id "j1") and the link is cut while the action has it.
  void CutWhileInTheAction(TcpProxy& proxy, const std::string& queue, FirstCallHeld& held, TestClient& client,
                           std::shared_ptr<Connection>& conn) {
    conn = Dial(Fast(), proxy.port());
    ASSERT_TRUE(conn);
    LogCapture log;
    StartServer(conn, queue, held.Handler());
    ASSERT_TRUE(log.WaitFor("Open queue: " + queue, 5s));
    ASSERT_TRUE(client.Send(queue, "job", "j1"));
    ASSERT_TRUE(held.WaitFirstCall(10s));
    proxy.Cut();
  }

  // Bodies of tests run at two sizes (see their definitions).
  void StaleFloodLeavesNoEntry(int stale_requests, std::optional<std::size_t> record_bound);
  void LeftBacklogOpensFewChannels(int left_requests);

  int threads_at_start_ = 0;
};

// ---------------------------------------------------------------------------
// Dial and the connection wrapper

TEST_F(BrokerTest, DialFailureStartsNothing) {
  const int before = threads_at_start_;
  const std::vector<std::string> urls = {"amqp://guest:guest@127.0.0.1 /", "http://127.0.0.1/",
                                         fmt::format("amqp://guest:wrong@127.0.0.1:{}/", env_->port)};
  for (const std::string& url : urls) {
    auto c = Connection::Dial(url, Fast());
    EXPECT_FALSE(c.has_value()) << url;
  }
  // A thread that was joined may still be listed for a moment.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }, 5s)) << ThreadCount() << " vs " << before;
}

TEST_F(BrokerTest, DefaultCredentialsComeFromTheSettings) {
  std::map<std::string, std::string> settings = {{"PELORIX_AMQP_DEFAULT_USER", "nobody-here"},
                                                 {"PELORIX_AMQP_DEFAULT_PASSWORD", "not-the-password"}};
  const auto lookup = [&settings](const std::string& key) -> std::optional<std::string> {
    const auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };
  Options o = Options::FromSettings(lookup);
  EXPECT_EQ(o.dial.default_user, "nobody-here");
  EXPECT_EQ(o.dial.default_password, "not-the-password");
  auto refused = Connection::Dial(fmt::format("amqp://127.0.0.1:{}/{}", env_->port, vh_->name()), o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Exception (403) Reason: \"username or password not allowed\"");
  settings.clear();
  o = Options::FromSettings(lookup);
  EXPECT_EQ(o.dial.default_user, "guest");
  EXPECT_EQ(o.dial.default_password, "guest");
  auto ok = Connection::Dial(fmt::format("amqp://127.0.0.1:{}/{}", env_->port, vh_->name()), o);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  (void)(*ok)->Close();
}

TEST_F(BrokerTest, ConnectionClosedByBrokerIsRedialledInPlace) {
  using std::chrono::system_clock;
  const auto dialling = system_clock::now();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const Connection::Link dialled = conn->CurrentLink();
  EXPECT_EQ(dialled.repairs, 0u);
  EXPECT_GE(dialled.upSince, dialling);
  EXPECT_LE(dialled.upSince, system_clock::now());
  auto first = conn->Client();
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Eventually([&] { return vh_->Connections() == 1; }, 10s));
  const auto cut = system_clock::now();
  ASSERT_TRUE(vh_->CloseConnections().has_value());
  ASSERT_TRUE(Eventually([&] { return conn->Generation() == 2 && conn->Client()->IsOpen(); }, 10s));
  EXPECT_NE(conn->Client(), first);
  // The link reports the repair and when the new connection came up.
  const Connection::Link repaired = conn->CurrentLink();
  EXPECT_EQ(repaired.repairs, 1u);
  EXPECT_GE(repaired.upSince, cut);
  EXPECT_FALSE(conn->IsClosed());
  // The channel wrapper made before the loss works again on the new connection.
  ASSERT_TRUE(Eventually([&] { return (*ch)->Generation() == 2 && (*ch)->Client()->IsOpen(); }, 10s));
  EXPECT_TRUE((*ch)->QueueDeclare("after", {}).has_value());
  // And new channels open through the same wrapper.
  EXPECT_TRUE(conn->Channel().has_value());
}

TEST_F(BrokerTest, LossRightAfterDialIsRedialledToo) {
  TcpProxy proxy(env_->port);
  auto conn = Dial(Fast(), proxy.port());
  ASSERT_TRUE(conn);
  proxy.Cut();  // before anything could have watched the new connection
  ASSERT_TRUE(Eventually([&] { return conn->Generation() == 2 && conn->Client()->IsOpen(); }, 10s));
}

// One line when the link is lost, saying why, and one when it is back, however
// many dials the repair takes.
TEST_F(BrokerTest, LinkLossAndRepairAreLogged) {
  enum class Break { kBrokerClose, kSilence, kStuckSend };
  struct Case {
    Break how;
    std::string lost;
    std::chrono::milliseconds refuse;  // the link stays down this long after the loss
  };
  const std::vector<Case> cases = {
      {Break::kBrokerClose, "Broker connection lost: closed by the broker: 320 CONNECTION_FORCED - maintenance",
       1500ms},
      {Break::kSilence, "Broker connection lost: nothing heard from the broker for 3000 ms", 0ms},
      // The broker stops reading but still talks: only the send can tell.
      {Break::kStuckSend, "Broker connection lost: a send made no progress for 8000 ms", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    TcpProxy proxy(env_->port);
    Options o = Fast();
    if (c.how == Break::kStuckSend) {
      o.dial.heartbeat = 5s;
      o.dial.liveness = 8000ms;  // more than the broker's heartbeat interval
    }
    auto conn = Dial(o, proxy.port());
    ASSERT_TRUE(conn);
    auto ch = conn->Channel();
    ASSERT_TRUE(ch.has_value());
    LogCapture log;
    if (c.refuse > 0ms) proxy.SetRefusing(true);
    // The outage the agent logs cannot be longer than the time since the
    // link was broken (the test may see the loss's line late on a busy machine).
    const auto broke_at = steady_clock::now();
    switch (c.how) {
      case Break::kBrokerClose: {
        ASSERT_TRUE(Eventually([&] { return vh_->Connections() == 1; }, 10s));
        auto closed = testing::Ctl(*env_, {"close_all_connections", "--vhost", vh_->name(), "maintenance"});
        ASSERT_TRUE(closed.has_value()) << closed.error().Text();
        break;
      }
      case Break::kSilence:
        proxy.Stall();
        break;
      case Break::kStuckSend:
        proxy.StallUplink();
        // Far more than the socket buffers on both sides of the proxy take.
        EXPECT_FALSE((*ch)->Publish("", "q", false, false, {}, std::string(64u << 20, 'x')).has_value());
        break;
    }
    ASSERT_TRUE(log.WaitFor(c.lost, 10s)) << ::testing::PrintToString(log.Lines());
    if (c.refuse > 0ms) {
      // Several dials fail meanwhile, one pause apart.
      EXPECT_FALSE(Eventually([&] { return conn->Generation() != 1; }, c.refuse));
      proxy.SetRefusing(false);
    }
    ASSERT_TRUE(Eventually([&] { return conn->Generation() == 2 && conn->Client()->IsOpen(); }, 10s));
    const auto back_within = steady_clock::now() - broke_at;
    std::vector<std::string> lost, back;
    for (const std::string& l : log.Lines()) {
      if (l.starts_with("Broker connection lost: ")) lost.push_back(l);
      if (l.starts_with("Broker connection back after ")) back.push_back(l);
    }
    EXPECT_EQ(lost, std::vector<std::string>{c.lost});
    ASSERT_EQ(back.size(), 1u) << ::testing::PrintToString(log.Lines());
    long long ms = -1;
    ASSERT_EQ(std::sscanf(back[0].c_str(), "Broker connection back after %lld ms", &ms), 1) << back[0];
    EXPECT_EQ(back[0], fmt::format("Broker connection back after {} ms", ms));
    EXPECT_GE(ms, std::max<long long>(c.refuse.count(), Fast().pause.count()));
    EXPECT_LE(std::chrono::milliseconds(ms),
              std::chrono::duration_cast<std::chrono::milliseconds>(back_within) + 250ms);
    (void)conn->Close();
    conns_.clear();
  }
}

TEST_F(BrokerTest, BrokerDownKeepsRedialling) {
  TcpProxy proxy(env_->port);
  auto conn = Dial(Fast(), proxy.port());
  ASSERT_TRUE(conn);
  proxy.SetRefusing(true);
  proxy.Cut();
  std::this_thread::sleep_for(2s);  // several failed dials, each 300 ms apart
  EXPECT_EQ(conn->Generation(), 1u);
  EXPECT_FALSE(conn->Client()->IsOpen());
  proxy.SetRefusing(false);
  ASSERT_TRUE(Eventually([&] { return conn->Generation() == 2 && conn->Client()->IsOpen(); }, 5s));
}

TEST_F(BrokerTest, AgentCloseEndsSupervisionAndThreads) {
  {
    TcpProxy proxy(env_->port);
    auto conn = Dial(Fast(), proxy.port());
    ASSERT_TRUE(conn);
    auto ch1 = conn->Channel();
    auto ch2 = conn->Channel();
    ASSERT_TRUE(ch1 && ch2);
    auto stream = (*ch1)->Consume("nowhere", "c", false, false, false, false);
    ASSERT_TRUE(conn->Close().has_value());
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_EQ(conn->Close().error().Text(), kNotOpen);
    EXPECT_EQ(conn->Channel().error().Text(), kNotOpen);
    // Every channel supervisor sees the normal close and closes its wrapper.
    EXPECT_TRUE(Eventually([&] { return (*ch1)->IsClosed() && (*ch2)->IsClosed(); }, 2s));
    const auto start = steady_clock::now();
    EXPECT_FALSE(stream->Next().has_value());
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_EQ((*ch1)->Close().error().Text(), kNotOpen);
    conns_.clear();
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_at_start_; }, 5s));
}

TEST_F(BrokerTest, AgentCloseEndsEveryServer) {
  {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LogCapture log;
    auto returned = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> servers;
    for (const std::string q : {"1-main", "1-0fe6-811e", "1-0dd4-023b"}) {
      servers.emplace_back([conn, q, returned] {
        conn->Serve(q, Action);
        ++*returned;
      });
    }
    for (const std::string q : {"1-main", "1-0fe6-811e", "1-0dd4-023b"}) ASSERT_TRUE(WaitServed(*conn, q));
    EXPECT_EQ(returned->load(), 0);
    const auto start = steady_clock::now();
    ASSERT_TRUE(conn->Close().has_value());
    for (auto& t : servers) t.join();
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_EQ(returned->load(), 3);
    conns_.clear();
  }
  // Supervisors, forwarders and I/O threads are all gone with the wrappers.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_at_start_; }, 5s)) << ThreadCount();
}

TEST_F(BrokerTest, AgentCloseWhileRedialling) {
  {
    TcpProxy proxy(env_->port);
    Options o = Fast();
    o.pause = 60s;  // the supervisor sits in its pause
    auto conn = Dial(o, proxy.port());
    ASSERT_TRUE(conn);
    auto ch = conn->Channel();
    ASSERT_TRUE(ch.has_value());
    proxy.Cut();
    ASSERT_TRUE(Eventually([&] { return !conn->Client()->IsOpen(); }, 5s));
    const auto start = steady_clock::now();
    EXPECT_EQ(conn->Close().error().Text(), kNotOpen);  // the client's own close on a lost connection
    EXPECT_TRUE(Eventually([&] { return (*ch)->IsClosed(); }, 2s));
    ch->reset();
    conns_.clear();
    conn.reset();
    EXPECT_LT(steady_clock::now() - start, 3s);
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_at_start_; }, 5s));
}

// ---------------------------------------------------------------------------
// The channel wrapper

TEST_F(BrokerTest, ChannelCloseTwice) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  EXPECT_FALSE((*ch)->IsClosed());
  EXPECT_TRUE((*ch)->Close().has_value());
  EXPECT_TRUE((*ch)->IsClosed());
  EXPECT_EQ((*ch)->Close().error().Text(), kNotOpen);
  EXPECT_EQ(conn->Client()->ChannelsInUse(), 0u);
}

TEST_F(BrokerTest, ChannelClosedByBrokerIsReopenedAfterThePause) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  LogCapture log;
  const auto start = steady_clock::now();
  EXPECT_FALSE((*ch)->HasConsumer("missing"));
  EXPECT_TRUE(log.Contains(fmt::format(
      "Failed to inspect queue 'missing': Exception (404) Reason: \"NOT_FOUND - no queue 'missing' in vhost '{}'\"",
      vh_->name())));
  ASSERT_TRUE(Eventually([&] { return (*ch)->Generation() == 2; }, 5s));
  EXPECT_GE(steady_clock::now() - start, 250ms);
  EXPECT_FALSE((*ch)->IsClosed());
  EXPECT_TRUE((*ch)->QueueDeclare("q", {}).has_value());
}

TEST_F(BrokerTest, ReopenedChannelKeepsConfirmMode) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirm mode" : "plain");
    auto ch = conn->Channel();
    ASSERT_TRUE(ch.has_value());
    if (confirm) {
      ASSERT_TRUE((*ch)->ConfirmSelect().has_value());
    }
    LogCapture quiet;
    EXPECT_FALSE((*ch)->HasConsumer("missing"));  // the broker closes the client channel
    ASSERT_TRUE(Eventually([&] { return (*ch)->Generation() == 2; }, 5s));
    Status st = (*ch)->Client()->PublishConfirmed("", "nowhere", {}, "x");
    EXPECT_EQ(st ? "" : st.error().Text(), confirm ? "" : "the channel is not in confirm mode");
    EXPECT_TRUE((*ch)->Close().has_value());
  }
}

TEST_F(BrokerTest, ChannelClosedByBrokerAfterItsWrapperIsNotReopened) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  LogCapture log;
  EXPECT_FALSE((*ch)->HasConsumer("missing"));  // the broker closes the client channel
  EXPECT_EQ((*ch)->Close().error().Text(), kNotOpen);
  std::this_thread::sleep_for(1s);  // more than the pause
  EXPECT_EQ((*ch)->Generation(), 1u);
  EXPECT_EQ(conn->Client()->ChannelsInUse(), 0u);
}

TEST_F(BrokerTest, ConsumeOnAMissingQueueRetriesUntilItExists) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  auto stream = (*ch)->Consume("later", "c", true, false, false, false);  // returns at once
  std::this_thread::sleep_for(1s);
  EXPECT_GE((*ch)->Generation(), 2u);  // each failed subscription closed the channel
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.Declare("later", false).has_value());
  ASSERT_TRUE(client.Send("later", "hello", std::nullopt, std::nullopt));
  std::optional<Delivery> d = stream->Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "hello");
}

// ---------------------------------------------------------------------------
// Serve

TEST_F(BrokerTest, ServeReplyRules) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  StartServer(conn, "no-handler", nullptr);
  StartServer(conn, "erring", [](const std::string&) { return ActionResult{"partial", Error("printer on fire")}; });
  ASSERT_TRUE(log.WaitFor("Open queue: no-handler", 5s));
  ASSERT_TRUE(log.WaitFor("Open queue: erring", 5s));
  TestClient client(vh_->Url());

  ASSERT_TRUE(client.Send("no-handler", "anything", "a"));
  auto r1 = client.NextReply(10s);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->body, "unknown request");

  // The handler's error stays with the handler; its reply text goes out.
  ASSERT_TRUE(client.Send("erring", "x", "b"));
  auto r2 = client.NextReply(10s);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "partial");
  for (const std::string& l : log.Lines()) EXPECT_EQ(l.find("printer on fire"), std::string::npos) << l;

  // Without a correlation id the reply has none.
  ASSERT_TRUE(client.Send("erring", "x", std::nullopt, std::string("replies")));
  auto r3 = client.NextReply(10s);
  ASSERT_TRUE(r3.has_value());
  EXPECT_FALSE(r3->properties.correlation_id.has_value());

  // Without reply-to the request is still handled and acknowledged; the reply
  // reaches no queue, and the next request is served.
  ASSERT_TRUE(client.Send("erring", "x", std::string("lost"), std::nullopt));
  ASSERT_TRUE(client.Send("erring", "x", "c"));
  auto r4 = client.NextReply(10s);
  ASSERT_TRUE(r4.has_value());
  EXPECT_EQ(r4->properties.correlation_id, "c");
  EXPECT_TRUE(Eventually([&] { return vh_->QueueCounts("erring") == std::vector<int>{0, 0, 1}; }, 10s));
  EXPECT_FALSE(client.NextReply(500ms).has_value());
}

TEST_F(BrokerTest, BytesPassUnchanged) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  StartServer(conn, "echo", [](const std::string& r) { return ActionResult{r, std::nullopt}; });
  ASSERT_TRUE(log.WaitFor("Open queue: echo", 5s));
  TestClient client(vh_->Url());
  std::mt19937 rng(7);
  std::string big(1u << 20, '\0');
  for (char& c : big) c = static_cast<char>(rng() & 0xff);
  const std::vector<std::string> bodies = {std::string("\x1b@\0\xff\x00\xfe", 6), std::string(1, '\0'), big};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(client.Send("echo", bodies[i], std::to_string(i)));
    auto r = client.NextReply(20s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->properties.correlation_id, std::to_string(i));
    EXPECT_EQ(r->body.size(), bodies[i].size());
    EXPECT_TRUE(r->body == bodies[i]) << i;
  }
}

TEST_F(BrokerTest, RequestsAreHandledOneAtATimeInOrder) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  StartServer(conn, "serial", [&](const std::string& r) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::unique_lock<std::mutex> lock(mu);
      order.push_back(r);
      cv.notify_all();
      if (r == "0") cv.wait(lock, [&] { return release_first; });
    }
    std::this_thread::sleep_for(20ms);
    --inside;
    return ActionResult{"done " + r, std::nullopt};
  });
  ASSERT_TRUE(log.WaitFor("Open queue: serial", 5s));
  TestClient client(vh_->Url());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send("serial", std::to_string(i), std::to_string(i)));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !order.empty(); }));
  }
  // While the first is handled, the broker holds the other four: prefetch 1.
  EXPECT_TRUE(Eventually(
      [&] {
        return vh_->QueueCounts("serial") == std::vector<int>{4, 1, 1};
      },
      10s))
      << ::testing::PrintToString(vh_->QueueCounts("serial").value_or(std::vector<int>{}));
  EXPECT_FALSE(client.NextReply(200ms).has_value());
  {
    std::lock_guard<std::mutex> lock(mu);
    release_first = true;
  }
  cv.notify_all();
  for (int i = 0; i < 5; ++i) {
    auto r = client.NextReply(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "done " + std::to_string(i));
  }
  EXPECT_EQ(most.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// The name of the thread it is called on (the program names its threads).
std::string ThreadName() {
  char name[16] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A request whose answer never waits is answered where it arrives, on the
// connection's I/O thread, while the queue's worker has nothing to do; the
// others on the worker. Mixed in one burst, they still run one at a time, in
// the order sent, each answered once with its own reply.
TEST_F(BrokerTest, AnswersThatNeverWaitSkipTheWorkerAndKeepTheOrder) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ran;  // request, thread
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  ActionHandler handler([&](const std::string& r) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::lock_guard<std::mutex> lock(mu);
      ran.emplace_back(r, ThreadName());
    }
    if (r.starts_with("slow")) std::this_thread::sleep_for(30ms);
    --inside;
    return ActionResult{"did " + r, std::nullopt};
  });
  handler.WithAnswersThatNeverWait([](const std::string& r) { return r.starts_with("version"); });
  StartServer(conn, "lane", handler);
  ASSERT_TRUE(log.WaitFor("Open queue: lane", 5s));
  TestClient client(vh_->Url());

  ASSERT_TRUE(client.Send("lane", "version-alone", "alone"));
  auto alone = client.NextReply(10s);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->body, "did version-alone");

  const std::vector<std::string> burst = {"slow-1",    "version-1", "version-2", "slow-2",
                                          "version-3", "slow-3",    "slow-4",    "version-4"};
  for (std::size_t i = 0; i < burst.size(); ++i) ASSERT_TRUE(client.Send("lane", burst[i], std::to_string(i)));
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto r = client.NextReply(10s);
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body, "did " + burst[i]);
    EXPECT_EQ(r->properties.correlation_id, std::to_string(i));
  }
  EXPECT_FALSE(client.NextReply(300ms).has_value());
  EXPECT_EQ(most.load(), 1);

  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> order;
  for (const auto& [request, thread] : ran) {
    order.push_back(request);
    // What waits never runs on the I/O thread.
    if (request.starts_with("slow")) {
      EXPECT_EQ(thread, "strand-worker") << request;
    }
  }
  std::vector<std::string> sent = {"version-alone"};
  sent.insert(sent.end(), burst.begin(), burst.end());
  EXPECT_EQ(order, sent);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front().second, "amqp-io");
}

// Serving needs no thread per queue: the keeper and the I/O thread stand for
// the whole connection, and a request worker lives only while there is work.
// A handler that blocks holds its own queue only.
TEST_F(BrokerTest, ServingManyQueuesNeedsNoThreadPerQueue) {
  Options o = Fast();
  o.worker_idle = 200ms;
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  TestClient client(vh_->Url());  // its own connection: one I/O thread
  ASSERT_TRUE(client.ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::vector<std::string> queues = {"1-main", "1-0fe6-811e", "1-0dd4-023b", "1-04b8-0e15", "1-1fc9-2016"};
  std::vector<std::shared_ptr<Serving>> servings;
  for (const std::string& q : queues) {
    servings.push_back(conn->StartServing(q, [q, released](const std::string& request) {
      if (q == "1-0fe6-811e" && request == "hold") released.wait();
      return Action(request);
    }));
  }
  for (const std::string& q : queues) ASSERT_TRUE(WaitServed(*conn, q));
  // The served connection's keeper and I/O thread, and the client's I/O thread.
  const auto idle_threads = [&] { return ThreadCount() - threads_at_start_; };
  EXPECT_TRUE(Eventually([&] { return idle_threads() <= 3; }, 5s)) << idle_threads();
  ASSERT_TRUE(client.Send("1-0fe6-811e", "hold", "held"));
  for (const std::string& q : queues) ASSERT_TRUE(client.Send(q, "version", "v-" + q));
  std::map<std::string, int> replies;
  for (int i = 0; i < 4; ++i) {
    auto d = client.NextReply(10s);
    ASSERT_TRUE(d.has_value());
    ++replies[d->properties.correlation_id.value_or("")];
  }
  // Everything but the held queue was answered while its handler waits.
  EXPECT_EQ(replies.count("held"), 0u);
  EXPECT_EQ(replies.count("v-1-0fe6-811e"), 0u);
  release.set_value();
  replies = client.CollectReplies(1s);
  EXPECT_EQ(replies, (std::map<std::string, int>{{"held", 1}, {"v-1-0fe6-811e", 1}}));
  EXPECT_TRUE(Eventually([&] { return idle_threads() <= 3; }, 5s)) << idle_threads();
  for (const auto& s : servings) EXPECT_FALSE(s->Ended());
  ASSERT_TRUE(conn->Close().has_value());
  for (const auto& s : servings) s->Wait();
}

// A printer for the acts-once tests: counts what it printed, by body.
struct CountingPrinter {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, int>> printed = std::make_shared<std::map<std::string, int>>();
  ActionHandler Handler() const {
    ActionHandler h([mu = mu, printed = printed](const std::string& body) {
      std::lock_guard<std::mutex> lock(*mu);
      ++(*printed)[body];
      return ActionResult{"OK", std::nullopt};
    });
    h.WithSideEffects([](const std::string&) { return SideEffect::kPrint; });
    return h;
  }
  int Count(const std::string& body) const {
    std::lock_guard<std::mutex> lock(*mu);
    auto it = printed->find(body);
    return it == printed->end() ? 0 : it->second;
  }
};

// A record in a directory of its own, gone with the test.
struct RecordDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("record-{}-{}", ::getpid(), ++Serial());
  RecordDir() { std::filesystem::create_directories(dir); }
  ~RecordDir() { std::filesystem::remove_all(dir); }
  static int& Serial() {
    static int n = 0;
    return n;
  }
};

// A reply the broker refuses leaves its request unacknowledged; the request
// is handed back to the queue after the pause (not held until the broker's
// consumer timeout) and, recorded as answered, is not carried out again. Its
// reply refused again, it is acknowledged (one line naming its reply-to), so
// the request behind it is answered after one pause, and nothing more is
// tried or logged for it.
TEST_F(BrokerTest, RefusedReplyHoldsItsQueueAtMostOnce) {
  RecordDir dir;
  Options o = Fast();
  o.record = std::make_shared<RequestRecord>(dir.dir / kRequestRecordFile);
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  CountingPrinter printer;
  LogCapture log;
  auto serving = conn->StartServing("1-0fe6-811e", printer.Handler());
  ASSERT_TRUE(WaitServed(*conn, "1-0fe6-811e"));
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  platform::amqp::QueueFlags flags;
  ASSERT_TRUE(client.channel()
                  .QueueDeclare("full", flags,
                                {{"x-max-length", std::int32_t{0}}, {"x-overflow", std::string("reject-publish")}})
                  .has_value());
  const auto sent = steady_clock::now();
  ASSERT_TRUE(client.Send("1-0fe6-811e", "receipt", std::string("job-1"), std::string("full")));
  ASSERT_TRUE(client.Send("1-0fe6-811e", "behind", "job-2"));
  auto reply = client.NextReply(10s);
  ASSERT_TRUE(reply.has_value()) << log.Text();
  EXPECT_EQ(reply->properties.correlation_id, "job-2");
  EXPECT_EQ(reply->body, "OK");
  // One pause, and what the broker and the record take, not one pause after another.
  EXPECT_LT(steady_clock::now() - sent, 3 * o.pause + 2s);
  const std::string again =
      "Failed to publish the reply to request \"job-1\" on queue \"1-0fe6-811e\" (reply-to \"full\") again: "
      "the broker refused the message; acknowledged without a reply";
  EXPECT_TRUE(log.WaitFor(again, 5s)) << log.Text();
  EXPECT_TRUE(vh_->WaitSettled("1-0fe6-811e"));
  std::this_thread::sleep_for(3 * o.pause);
  EXPECT_EQ(log.Count("Failed to publish a message: the broker refused the message"), 1) << log.Text();
  EXPECT_EQ(log.Count(again), 1);
  EXPECT_EQ(printer.Count("receipt"), 1);
  EXPECT_EQ(printer.Count("behind"), 1);
  ASSERT_TRUE(conn->Close().has_value());
  serving->Wait();
}

// Ids that requesters reuse: the same correlation id for two sales from one
// till numbering anew, and one message id from two tills (two reply queues).
// Each receipt prints and is answered "OK"; each reuse is logged once. A
// copy of the same request (same id, body and reply queue) still acts once.
TEST_F(BrokerTest, ReusedIdsAreNewRequests) {
  RecordDir dir;
  Options o = Fast();
  o.record = std::make_shared<RequestRecord>(dir.dir / kRequestRecordFile);
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  CountingPrinter printer;
  LogCapture log;
  const std::string queue = "1-0fe6-811e";
  auto serving = conn->StartServing(queue, printer.Handler());
  ASSERT_TRUE(WaitServed(*conn, queue));
  TestClient till1(vh_->Url(), "till-1");
  TestClient till2(vh_->Url(), "till-2");
  ASSERT_TRUE(till1.ok() && till2.ok());
  struct Case {
    TestClient* till;
    std::string body;
    std::optional<std::string> message_id;
    std::string correlation_id;
    int printed;
  };
  const std::vector<Case> cases = {
      {&till1, "sale A receipt", std::nullopt, "1", 1},
      {&till1, "sale B receipt", std::nullopt, "1", 1},
      {&till1, "sale C receipt", "m-7", "c-1", 1},
      {&till2, "sale C receipt", "m-7", "c-2", 2},
      // The same request again: answered from the record.
      {&till1, "sale A receipt", std::nullopt, "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform::amqp::Properties p = pelorix::testing::RequestProperties(c.correlation_id, std::nullopt);
    p.reply_to = c.till == &till1 ? "till-1" : "till-2";
    p.message_id = c.message_id;
    ASSERT_TRUE(c.till->channel().Publish("", queue, false, false, p, c.body).has_value());
    auto reply = c.till->NextReply(10s);
    ASSERT_TRUE(reply.has_value()) << log.Text();
    EXPECT_EQ(reply->properties.correlation_id, c.correlation_id);
    EXPECT_EQ(reply->body, "OK");
    EXPECT_EQ(printer.Count(c.body), c.printed);
  }
  const auto reused = [&](const std::string& id) {
    return log.Count("Request \"" + id +
                     "\" on queue 1-0fe6-811e reuses the id of another request (another body or reply-to): "
                     "carried out as a new request");
  };
  EXPECT_EQ(reused("1"), 1) << log.Text();
  EXPECT_EQ(reused("m-7"), 1) << log.Text();
  ASSERT_TRUE(conn->Close().has_value());
  serving->Wait();
}

// Only a request about to act is recorded: one answered "EXPIRED" leaves
// nothing that answers a later copy still wanted (the same request sent again
// fresh prints), and a flood of stale requests larger than the record's bound
// does not push a recent print out, so its copy is answered from the record
// and does not print again. Run small with a small bound, and at the size seen
// in the field (12,000 stale requests, the record's own bound of 10,000).
void BrokerTest::StaleFloodLeavesNoEntry(int stale_requests, std::optional<std::size_t> record_bound) {
  RecordDir dir;
  Options o = Fast();
  o.record = record_bound
                 ? std::make_shared<RequestRecord>(dir.dir / kRequestRecordFile, SystemClock(), kRequestRecordMaxAge,
                                                   *record_bound, std::chrono::minutes(10))
                 : std::make_shared<RequestRecord>(dir.dir / kRequestRecordFile);
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  CountingPrinter printer;
  LogCapture log;
  const std::string queue = "1-0fe6-811e";
  auto serving = conn->StartServing(queue, printer.Handler());
  ASSERT_TRUE(WaitServed(*conn, queue));
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  const auto ask = [&](const std::string& body, const std::string& id, std::uint64_t timestamp) {
    if (!client.SendAged(queue, body, id, timestamp, std::nullopt)) return std::string("not sent");
    auto reply = client.NextReply(10s);
    return reply ? reply->body : std::string("no reply");
  };
  const std::uint64_t stale = pelorix::testing::SecondsAgo(3600);
  EXPECT_EQ(ask("retried", "retry-1", stale), "EXPIRED");
  EXPECT_EQ(ask("retried", "retry-1", pelorix::testing::SecondsAgo(0)), "OK");
  EXPECT_EQ(printer.Count("retried"), 1);

  EXPECT_EQ(ask("recent", "recent-1", pelorix::testing::SecondsAgo(0)), "OK");
  for (int i = 0; i < stale_requests; ++i) {
    ASSERT_TRUE(client.SendAged(queue, "stale", fmt::format("stale-{}", i), stale, std::nullopt));
  }
  for (int i = 0; i < stale_requests; ++i) {
    auto reply = client.NextReply(30s);
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->body, "EXPIRED") << i;
  }
  EXPECT_EQ(o.record->Size(), 2U);
  EXPECT_EQ(ask("recent", "recent-1", pelorix::testing::SecondsAgo(0)), "OK");
  EXPECT_EQ(printer.Count("recent"), 1);
  EXPECT_EQ(printer.Count("stale"), 0);
  ASSERT_TRUE(conn->Close().has_value());
  serving->Wait();
}

TEST_F(BrokerTest, StaleRequestsLeaveNoEntry) { StaleFloodLeavesNoEntry(100, 20); }
TEST_F(BrokerTest, StaleRequestsLeaveNoEntryAtFullSize) { StaleFloodLeavesNoEntry(12000, std::nullopt); }

// A backlog of requests whose requester left (its exclusive reply queue went
// with its connection) is drained without acting and without a channel per
// request: the reply queue is checked on one probe channel, and once found
// gone it is not asked again within that backlog. A requester that waits, in
// the same backlog, still gets its print. Run small, and at the size seen in
// the field (10,000 waiting requests).
void BrokerTest::LeftBacklogOpensFewChannels(int left_requests) {
  RecordDir dir;
  Options o = Fast();
  o.record = std::make_shared<RequestRecord>(dir.dir / kRequestRecordFile);
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  const std::string queue = "1-0fe6-811e";
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Declare(queue).has_value());
  {
    auto left = pelorix::testing::OpenRequester(vh_->Url());
    ASSERT_TRUE(left.has_value());
    for (int i = 0; i < left_requests; ++i) {
      ASSERT_TRUE(left->channel
                      ->Publish("", queue, false, false,
                                pelorix::testing::RequestProperties(fmt::format("left-{}", i), left->replies,
                                                                    pelorix::testing::SecondsAgo(0)),
                                "for a requester that left")
                      .has_value());
    }
    ASSERT_TRUE(left->conn->Close().has_value());
    // The broker deletes an exclusive queue a moment after its connection closed.
    ASSERT_TRUE(Eventually([&] { return !client.Consumers(left->replies).has_value(); }, 10s));
  }
  ASSERT_TRUE(
      client.SendAged(queue, "for a requester that waits", "waits", pelorix::testing::SecondsAgo(0), std::nullopt));
  const std::uint64_t opened = conn->Client()->ChannelsOpened();
  CountingPrinter printer;
  LogCapture log;
  auto serving = conn->StartServing(queue, printer.Handler());
  auto reply = client.NextReply(120s);
  ASSERT_TRUE(reply.has_value()) << log.Text();
  EXPECT_EQ(reply->properties.correlation_id, "waits");
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(printer.Count("for a requester that waits"), 1);
  EXPECT_EQ(printer.Count("for a requester that left"), 0);
  // The server's own channel, the probe channel, and one more after the 404.
  EXPECT_LE(conn->Client()->ChannelsOpened() - opened, 3U);
  EXPECT_EQ(o.record->Size(), 1U);
  ASSERT_TRUE(conn->Close().has_value());
  serving->Wait();
}

TEST_F(BrokerTest, BacklogOfALeftRequesterOpensFewChannels) { LeftBacklogOpensFewChannels(400); }
TEST_F(BrokerTest, BacklogOfALeftRequesterOpensFewChannelsAtFullSize) { LeftBacklogOpensFewChannels(10000); }

// This box's clock 15 minutes fast (an RTC kept in local time, read as UTC);
// its steady time also moves on when the test says (the wall clock does not:
// the requests' timestamps come from the real one).
class FastBoxClock final : public Clock {
 public:
  TimePoint Now() const override { return steady_clock::now() + ahead(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() + std::chrono::minutes(15);
  }
  bool SleepFor(Duration d, const StopSignal& stop) const override { return stop.WaitFor(d); }
  void Advance(std::chrono::milliseconds d) { ahead_ms_ += d.count(); }

 private:
  std::chrono::milliseconds ahead() const { return std::chrono::milliseconds(ahead_ms_.load()); }
  std::atomic<std::int64_t> ahead_ms_{0};
};

// Ages across two clocks: with this box's clock 15 minutes fast, a fresh
// print job prints and a fresh drawer "open" opens (the offset is learned
// from the first request that reached the idle server, and logged once),
// while a request that waited an hour is still "EXPIRED".
TEST_F(BrokerTest, BoxClockMinutesOffJudgesAgeOnTheRequestersClock) {
  FastBoxClock clock;
  Options o = Fast();
  o.dial.heartbeat = std::chrono::seconds(10);
  o.dial.clock = &clock;
  auto conn = Dial(o);
  ASSERT_TRUE(conn);
  auto acted = std::make_shared<std::atomic<int>>(0);
  ActionHandler drawer([acted](const std::string& body) {
    ++*acted;
    return ActionResult{body == "open" ? "OK" : "unknown action", std::nullopt};
  });
  drawer.WithSideEffects(
      [](const std::string& body) { return body == "open" ? SideEffect::kDrawerOpen : SideEffect::kPrint; });
  LogCapture log;
  const std::string queue = "1-0dd4-023b";
  auto serving = conn->StartServing(queue, drawer);
  // The server counts as idle from the moment it opened the queue; its
  // subscription is made a moment later on the keeper thread, and a request
  // that is in the queue by then is part of the backlog it finds (never a
  // clock reading).
  ASSERT_TRUE(log.WaitFor("Open queue: " + queue, 10s));
  ASSERT_TRUE(WaitServed(*conn, queue));
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  // Idle for a while: the next request is sent just before it arrives.
  clock.Advance(2s);
  struct Case {
    std::string body;
    int sent_seconds_ago;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"print fresh", 0, "unknown action"},
      {"open", 0, "OK"},
      {"print an hour old", 3600, "EXPIRED"},
      {"open", 120, "EXPIRED"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(client.SendAged(queue, c.body, fmt::format("c-{}", i), pelorix::testing::SecondsAgo(c.sent_seconds_ago),
                                std::nullopt));
    auto reply = client.NextReply(10s);
    ASSERT_TRUE(reply.has_value()) << log.Text();
    EXPECT_EQ(reply->body, c.reply);
  }
  EXPECT_EQ(acted->load(), 2);
  // 900 s, or 901 when the request crossed a second on its way (timestamps hold whole seconds).
  const auto offset_line = [&](int seconds) {
    return log.Count(
        fmt::format("Requests' timestamps are {} s behind this box's clock (learned from requests that "
                    "arrived at once): their age is judged on the requesters' clock",
                    seconds));
  };
  EXPECT_EQ(offset_line(900) + offset_line(901), 1) << log.Text();
  ASSERT_TRUE(conn->Close().has_value());
  serving->Wait();
}

// The queue type: the box's declaration names none unless a setting forces
// one, so the vhost's default decides; a queue declared before, by an earlier
// version (classic, named) or by an operator (quorum), is served as it is.
TEST_F(BrokerTest, QueueTypeComesFromTheVhostUnlessASettingForcesIt) {
  struct Case {
    std::string name;
    std::string vhost_default;  // "": a plain vhost (classic)
    std::optional<std::string> setting;
    std::optional<std::string> declared_before;  // the type named by an earlier declaration
    std::string type;
    bool refused = false;  // the box's declaration refused by the existing queue
  };
  const std::vector<Case> cases = {
      {"plain vhost", "", std::nullopt, std::nullopt, "classic"},
      {"quorum vhost", "quorum", std::nullopt, std::nullopt, "quorum"},
      {"quorum vhost, classic forced", "quorum", "classic", std::nullopt, "classic"},
      {"plain vhost, quorum forced", "", "quorum", std::nullopt, "quorum"},
      {"unknown setting", "quorum", "stream", std::nullopt, "quorum"},
      {"classic queue of an earlier version", "", std::nullopt, "classic", "classic"},
      {"classic queue of an earlier version on a quorum vhost", "quorum", std::nullopt, "classic", "classic", true},
      {"quorum queue declared by the operator", "", std::nullopt, "quorum", "quorum", true},
      {"classic queue of an earlier version, quorum forced", "", "quorum", "classic", "classic", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestVhost> own;
    if (!c.vhost_default.empty()) own.emplace(*env_, c.vhost_default);
    const TestVhost& vhost = own ? *own : *vh_;
    const std::string queue = "1-0fe6-811e";
    TestClient client(vhost.Url());
    ASSERT_TRUE(client.ok());
    if (c.declared_before) {
      ASSERT_TRUE(client.Declare(queue, true, *c.declared_before).has_value());
    }
    Options o = Fast();
    o.queue_type = ParseQueueType(c.setting);
    auto conn = DialUrl(vhost.Url(), o);
    ASSERT_TRUE(conn);
    LogCapture log;
    auto serving = conn->StartServing(queue, ActionHandler([](const std::string&) {
                                        return ActionResult{"OK", std::nullopt};
                                      }));
    ASSERT_TRUE(log.WaitFor("Open queue: " + queue, 10s)) << log.Text();
    ASSERT_TRUE(client.Send(queue, "version", "q-1"));
    auto reply = client.NextReply(10s);
    ASSERT_TRUE(reply.has_value()) << log.Text();
    EXPECT_EQ(reply->body, "OK");
    auto type = vhost.QueueType(queue);
    ASSERT_TRUE(type.has_value()) << type.error().Text();
    EXPECT_EQ(*type, c.type);
    // A declaration the existing queue refuses is logged once; the queue is served as it is.
    const auto lines = log.Lines();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with(
          "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'x-queue-type'");
    });
    const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Failed to declare a queue");
    });
    EXPECT_EQ(refusals, c.refused ? 1 : 0) << log.Text();
    EXPECT_EQ(failures, refusals) << log.Text();
    ASSERT_TRUE(conn->Close().has_value());
    serving->Wait();
    if (!own) {
      ASSERT_TRUE(client.Delete(queue).has_value());
    }
  }
}

TEST_F(BrokerTest, ServeStartFailures) {
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.Declare("transient", false).has_value());
  auto conn = Dial();
  ASSERT_TRUE(conn);
  {
    LogCapture log;
    conn->Serve("transient", Action);  // returns: the queue exists with other arguments
    const std::string want = fmt::format(
        "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable' for "
        "queue 'transient' in vhost '{}': received 'true' but current is 'false'\"",
        vh_->name());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{want});
    EXPECT_EQ(conn->Client()->ChannelsInUse(), 0u);
  }
  {
    LogCapture log;
    (void)conn->Close();
    conn->Serve("42-main", Action);  // returns: no channel
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed to open a channel: " + kNotOpen});
  }
}

TEST_F(BrokerTest, PresenceChecks) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.Declare("idle").has_value());
  {
    LogCapture log;
    EXPECT_FALSE(IsConnectedToMessageQueue(*conn, "missing"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format(
                               "Failed to inspect queue 'missing': Exception (404) Reason: \"NOT_FOUND - no queue "
                               "'missing' in vhost '{}'\"",
                               vh_->name())});
    EXPECT_FALSE(IsConnectedToMessageQueue(*conn, "idle"));
    EXPECT_EQ(log.Lines().size(), 1u);
    std::this_thread::sleep_for(1s);  // the check's channel is not reopened
    EXPECT_EQ(conn->Client()->ChannelsInUse(), 0u);
  }
  LogCapture log;
  StartServer(conn, "idle", Action);
  ASSERT_TRUE(log.WaitFor("Open queue: idle", 5s));
  EXPECT_TRUE(Eventually([&] { return IsConnectedToMessageQueue(*conn, "idle"); }, 5s));
  // Served on this connection: answered from its own record, no channel opened.
  ASSERT_TRUE(Eventually([&] { return conn->ServesNow("idle"); }, 5s));
  const std::uint64_t opened = conn->Client()->ChannelsOpened();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(IsConnectedToMessageQueue(*conn, "idle"));
  EXPECT_EQ(conn->Client()->ChannelsOpened(), opened);
  // Served on another connection: that one asks the broker.
  auto other = Dial();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ServesNow("idle"));
  EXPECT_TRUE(IsConnectedToMessageQueue(*other, "idle"));
  EXPECT_EQ(other->Client()->ChannelsOpened(), 1u);
  // Deleted under its consumer: the broker's cancel ends the subscription,
  // and the server repairs it, declaring the queue again. All along it counts
  // as served, so that no second server is started for the queue meanwhile
  // (a quorum queue would take a second "exclusive" consumer).
  ASSERT_TRUE(client.Delete("idle").has_value());
  const auto repairing = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - repairing < 1s) {
    EXPECT_TRUE(conn->Serves("idle"));
    EXPECT_TRUE(IsConnectedToMessageQueue(*conn, "idle"));
    std::this_thread::sleep_for(20ms);
  }
  // Subscribed again without anybody declaring the queue but the server.
  EXPECT_TRUE(Eventually([&] { return conn->ServesNow("idle"); }, 10s));
  // With the connection down: false and nothing logged.
  TcpProxy proxy(env_->port);
  Options o = Fast();
  o.pause = 60s;
  auto down = Dial(o, proxy.port());
  ASSERT_TRUE(down);
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] { return !down->Client()->IsOpen(); }, 5s));
  // The loss's own line comes from the keeper, maybe a little later.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto lines = log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("Broker connection lost"); });
      },
      5s));
  const auto before = log.Lines().size();
  EXPECT_FALSE(IsConnectedToMessageQueue(*down, "idle"));
  EXPECT_EQ(log.Lines().size(), before);
}

TEST_F(BrokerTest, SecondExclusiveServerEndsAndLeavesNothingBehind) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  StartServer(conn, "shared", Action);
  ASSERT_TRUE(log.WaitFor("Open queue: shared", 5s));
  ASSERT_TRUE(WaitServed(*conn, "shared"));
  const int threads = ThreadCount();
  const std::size_t channels = conn->Client()->ChannelsInUse();
  for (int i = 0; i < 50; ++i) {
    conn->Serve("shared", Action);  // refused: returns
  }
  EXPECT_EQ(log.Count("Open queue: shared"), 51) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }, 5s)) << ThreadCount() << " vs " << threads;
  EXPECT_EQ(conn->Client()->ChannelsInUse(), channels);
  EXPECT_TRUE(Eventually([&] { return vh_->Channels() == static_cast<int>(channels); }, 10s)) << vh_->Channels();
  // The first server still answers.
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.Send("shared", "version", "v"));
  auto r = client.NextReply(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "v0.2.0\n");
}

TEST_F(BrokerTest, RequestInFlightWhenTheLinkDropsIsAnsweredAfterRepair) {
  TcpProxy proxy(env_->port);
  LogCapture log;
  FirstCallHeld held;
  TestClient client(vh_->Url());
  std::shared_ptr<Connection> conn;
  ASSERT_NO_FATAL_FAILURE(CutWhileInTheAction(proxy, "work", held, client, conn));
  ASSERT_TRUE(Eventually([&] { return !conn->Client()->IsOpen(); }, 5s));
  held.Release();
  // Never acknowledged without its reply: delivered again and answered once.
  auto r = client.NextReply(15s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "did job");
  EXPECT_EQ(r->properties.correlation_id, "j1");
  EXPECT_EQ(held.calls(), 2);
  EXPECT_TRUE(log.Contains("Failed to publish a message: " + kNotOpen));
  EXPECT_FALSE(client.NextReply(1s).has_value());
}

TEST_F(BrokerTest, RequestOutlivingItsChannelGetsOneReply) {
  // The action is still running when its channel has already been replaced:
  // its reply must not go out on the new channel, or the requester would get
  // it twice (the request is delivered again, its ack being lost).
  TcpProxy proxy(env_->port);
  FirstCallHeld held;
  TestClient client(vh_->Url());
  std::shared_ptr<Connection> conn;
  ASSERT_NO_FATAL_FAILURE(CutWhileInTheAction(proxy, "slow", held, client, conn));
  // Everything is back (and the request delivered again) before the action ends.
  ASSERT_TRUE(Eventually([&] { return conn->Generation() == 2 && conn->Client()->IsOpen(); }, 10s));
  ASSERT_TRUE(Eventually([&] { return vh_->QueueCounts("slow") == std::vector<int>{0, 1, 1}; }, 10s));
  held.Release();
  auto r = client.NextReply(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "did job");
  EXPECT_FALSE(client.NextReply(2s).has_value());
  EXPECT_EQ(held.calls(), 2);
}

TEST_F(BrokerTest, OneAtATimeHoldsAfterTheChannelIsRepaired) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  StartServer(conn, "again", [&](const std::string& r) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ActionResult{r, std::nullopt};
  });
  ASSERT_TRUE(log.WaitFor("Open queue: again", 5s));
  ASSERT_TRUE(WaitServed(*conn, "again"));
  // Repair: the broker drops the connection, everything comes back.
  const auto gen = conn->Generation();
  ASSERT_TRUE(Eventually([&] { return vh_->Connections() >= 1; }, 10s));
  ASSERT_TRUE(vh_->CloseConnections().has_value());
  ASSERT_TRUE(Eventually([&] { return conn->Generation() > gen; }, 10s));
  ASSERT_TRUE(WaitServed(*conn, "again"));
  TestClient client(vh_->Url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Send("again", std::to_string(i), std::to_string(i)));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 1; }));
  }
  // Two still at the broker, the one being handled: the reopened channel has prefetch 1 too.
  EXPECT_TRUE(Eventually(
      [&] {
        return vh_->QueueCounts("again") == std::vector<int>{2, 1, 1};
      },
      10s))
      << ::testing::PrintToString(vh_->QueueCounts("again").value_or(std::vector<int>{}));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3; ++i) {
    auto r = client.NextReply(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// The requesting side

TEST_F(BrokerTest, RequestAndReply) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LogCapture log;
  StartServer(conn, "7-main", Action);
  ASSERT_TRUE(log.WaitFor("Open queue: 7-main", 5s));
  ASSERT_TRUE(WaitServed(*conn, "7-main"));

  auto version = Request(*conn, "7-main", "version", 10s);
  ASSERT_TRUE(version.has_value()) << version.error().Text();
  EXPECT_EQ(*version, "v0.2.0\n");

  auto missing = Request(*conn, "no-such-queue", "version", 2s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            fmt::format("Exception (404) Reason: \"NOT_FOUND - no queue 'no-such-queue' in vhost '{}'\"", vh_->name()));

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.Declare("unserved").has_value());
  const auto start = steady_clock::now();
  auto silent = Request(*conn, "unserved", "version", 300ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(), "no reply from queue unserved within 300 ms");
  EXPECT_GE(steady_clock::now() - start, 300ms);

  // Several calls on one requester; a late reply to an earlier call is skipped.
  auto requester = Requester::Open(*conn);
  ASSERT_TRUE(requester.has_value());
  for (int i = 0; i < 3; ++i) {
    auto r = (*requester)->Call("7-main", i == 1 ? "version" : "other", 10s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, i == 1 ? "v0.2.0\n" : "unknown action");
    EXPECT_EQ(r->properties.content_type, "text/plain");
  }
}

}  // namespace
}  // namespace pelorix::broker

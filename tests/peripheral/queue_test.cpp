// Peripheral queues served through the real broker: requests reach the drawer
// or the printer by the record's classification, the presence check sees the
// server, and a request with a side effect acts once and only while wanted.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "broker/broker.h"
#include "peripheral/dispatch.h"
#include "support.h"
#include "support/broker_env.h"
#include "support/broker_fixture.h"
#include "support/tcp_proxy.h"
#include "support/test_client.h"

namespace pelorix::peripheral {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::Eventually;
using pelorix::testing::OpenRequester;
using pelorix::testing::Requester;
using pelorix::testing::RequestProperties;
using pelorix::testing::SecondsAgo;
using pelorix::testing::TestClient;
using platform::hid::DeviceInfo;
using platform::hid::FakeHid;
using testing::FakePlatform;
using testing::StubTools;
using testing::TempDir;

class PeripheralQueueTest : public pelorix::testing::DialledBrokerFixture {
 protected:
  // Serves the record's queue the way the agent does, on a thread of its own.
  void Serve(std::shared_ptr<const Peripheral> p) { StartServer(conn_, p->GetQueue(), ActionHandlerFor(*p)); }

  bool WaitServed(const Peripheral& p) { return BrokerFixture::WaitServed(*conn_, p.GetQueue()); }

  // A connection of the test's own with `o` and a request record in `state`,
  // serving each of `records` the way the agent does; empty when the dial failed.
  std::shared_ptr<broker::Connection> ServeWithRecord(broker::Options o, const TempDir& state,
                                                      std::initializer_list<std::shared_ptr<Peripheral>> records) {
    o.record = std::make_shared<broker::RequestRecord>(state / broker::kRequestRecordFile);
    auto conn = Dial(o);
    if (conn) {
      for (const auto& p : records) StartServer(conn, p->GetQueue(), ActionHandlerFor(*p));
    }
    return conn;
  }
};

std::shared_ptr<Peripheral> Record(std::string vid, std::string pid) {
  auto p = std::make_shared<Peripheral>();
  p->PelorixId = 42;
  p->VendorId = std::move(vid);
  p->ProductId = std::move(pid);
  return p;
}

// The drawer 0dd4:023b plugged in at "1-2:1.0" on the fake bus, and its record.
std::shared_ptr<Peripheral> PlugDrawer(FakePlatform& fake, FakeHid::Behaviour behaviour = {}) {
  DeviceInfo d;
  d.path = "1-2:1.0";
  d.vendor_id = 0x0dd4;
  d.product_id = 0x023b;
  d.product = "Drawer";
  fake.hid().Attach(d, std::move(behaviour));
  auto drawer = Record("0dd4", "023b");
  EXPECT_TRUE(drawer->SetDeviceHID().has_value());
  return drawer;
}

// The receipt printer 0fe6:811e's record, printing through the stub spooler.
std::shared_ptr<Peripheral> PrinterRecord() {
  auto printer = Record("0fe6", "811e");
  printer->SetDeviceLP();
  return printer;
}

TEST_F(PeripheralQueueTest, RequestsReachTheDrawerOrThePrinter) {
  FakePlatform fake;
  StubTools stubs;
  auto drawer = PlugDrawer(fake, {.reads = {FakeHid::ReadStep::Report({0x00}), FakeHid::ReadStep::Report({0x80})}});
  auto printer = PrinterRecord();
  auto unclassified = Record("1234", "5678");

  {
    pelorix::testing::LogCapture quiet;
    for (const auto& p : {drawer, printer, unclassified}) {
      EXPECT_FALSE(broker::IsConnectedToMessageQueue(*conn_, p->GetQueue()));
    }
  }
  for (const auto& p : {drawer, printer, unclassified}) Serve(p);
  for (const auto& p : {drawer, printer, unclassified}) ASSERT_TRUE(WaitServed(*p)) << p->GetQueue();

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  const std::string receipt("\x1b@Total 12,50\n\0\xff", 17);
  struct Case {
    std::string queue;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"42-0dd4-023b", "open", "OK"}, {"42-0dd4-023b", "status", "open"}, {"42-0dd4-023b", "OPEN", ""},
      {"42-0dd4-023b", "open\n", ""}, {"42-0fe6-811e", receipt, "OK"},    {"42-0fe6-811e", "open", "OK"},
      {"42-1234-5678", "open", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << cases[i].queue << " " << ::testing::PrintToString(cases[i].request));
    const std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(client.Send(cases[i].queue, cases[i].request, id));
    auto reply = client.NextReply(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, cases[i].reply);
    EXPECT_EQ(reply->properties.correlation_id, id);
  }
  EXPECT_EQ(fake.hid().Writes("1-2:1.0"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  const auto jobs = stubs.LprJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].data == receipt);
  EXPECT_EQ(jobs[0].argv[1], "0fe6-811e");
  EXPECT_EQ(jobs[1].data, "open");

  // A failing spooler answers "ERROR".
  stubs.SetLprExit(1);
  ASSERT_TRUE(client.Send("42-0fe6-811e", "x", "fail"));
  auto reply = client.NextReply(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ERROR");
}

TEST_F(PeripheralQueueTest, LargeReceiptsPrintAndOversizedRequestsAreRefused) {
  StubTools stubs;
  auto printer = Record("0fe6", "811e");
  printer->SetDeviceLP();
  Serve(printer);
  ASSERT_TRUE(WaitServed(*printer));
  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());

  // A raster receipt of a few MiB: every byte value, as a printer's image data has.
  std::string raster(3 << 20, '\0');
  for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<char>((i * 7919) >> 3);
  pelorix::testing::LogCapture log;
  struct Case {
    std::string what;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"3 MiB raster", raster, "OK"},
      {"over the limit", std::string(kMaxRequestBody + 1, 'x'), "ERROR"},
      {"a receipt after the refused one", "\x1b@thanks\n", "OK"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(client.Send("42-0fe6-811e", cases[i].request, "c" + std::to_string(i)));
    auto reply = client.NextReply(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, cases[i].reply);
    EXPECT_EQ(reply->properties.correlation_id, "c" + std::to_string(i));
  }
  const auto jobs = stubs.LprJobs();
  ASSERT_EQ(jobs.size(), 2u);  // the refused request never reached the spooler
  EXPECT_TRUE(jobs[0].data == raster);
  EXPECT_EQ(jobs[1].data, "\x1b@thanks\n");
  EXPECT_EQ(log.Count("Refused a request of " + std::to_string(kMaxRequestBody + 1) +
                      " bytes on queue 42-0fe6-811e: larger than " + std::to_string(kMaxRequestBody) + " bytes"),
            1);
}

TEST_F(PeripheralQueueTest, PresenceCheckWithoutAChannelIsFalse) {
  auto printer = Record("0fe6", "811e");
  printer->SetDeviceLP();
  Serve(printer);
  ASSERT_TRUE(WaitServed(*printer));
  ASSERT_TRUE(conn_->Close().has_value());
  EXPECT_FALSE(broker::IsConnectedToMessageQueue(*conn_, printer->GetQueue()));
}

// Holds a handler after it acted and before its reply goes out, until the test
// lets it go on: the moment a link lost makes the broker deliver the request
// again although it has acted.
class Hold {
 public:
  static ActionHandler Around(const std::shared_ptr<Hold>& hold, const ActionHandler& inner) {
    ActionHandler held([hold, inner](const std::string& request) {
      ActionResult result = inner(request);
      std::unique_lock<std::mutex> lock(hold->mu_);
      ++hold->acted_;
      hold->cv_.notify_all();
      hold->cv_.wait_for(lock, 20s, [&] { return hold->released_; });
      return result;
    });
    held.WithSideEffects([inner](const std::string& request) { return inner.SideEffectOf(request); });
    return held;
  }
  bool WaitActed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return acted_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Acted() {
    std::lock_guard<std::mutex> lock(mu_);
    return acted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int acted_ = 0;
  bool released_ = false;
};

// The log lines "Expired request on queue QUEUE not carried out: " + `rest`,
// where `rest` ends in "N ms old" or "N ms old)".
int ExpiredLines(const pelorix::testing::LogCapture& log, const std::string& queue, const std::string& rest) {
  const std::string head = "Expired request on queue " + queue + " not carried out: " + rest;
  int n = 0;
  for (const std::string& line : log.Lines()) {
    if (!line.starts_with(head)) continue;
    const std::string tail = line.substr(head.size());
    std::size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    const std::string after = tail.substr(digits);
    n += digits > 0 && (after == " ms old" || after == " ms old)") ? 1 : 0;
  }
  return n;
}

// The link to the broker is cut after the drawer opened and before the
// request was acknowledged: the broker delivers it again, the record answers
// it, and the drawer opens once.
TEST_F(PeripheralQueueTest, DrawerOpensOnceWhenTheLinkIsCutBeforeTheAck) {
  FakePlatform fake;
  auto drawer = PlugDrawer(fake);

  pelorix::testing::TcpProxy proxy(env_->port);
  TempDir state;
  broker::Options o;
  o.pause = 300ms;
  o.dial.heartbeat = 1s;
  o.record = std::make_shared<broker::RequestRecord>(state / broker::kRequestRecordFile);
  auto proxied = Dial(o, proxy.port());
  ASSERT_TRUE(proxied);
  auto hold = std::make_shared<Hold>();
  StartServer(proxied, drawer->GetQueue(), Hold::Around(hold, ActionHandlerFor(*drawer)));
  ASSERT_TRUE(WaitServed(*drawer));

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  pelorix::testing::LogCapture log;
  ASSERT_TRUE(client.Send(drawer->GetQueue(), "open", "drawer-1"));
  ASSERT_TRUE(hold->WaitActed(10s));
  proxy.Cut();
  hold->Release();

  auto reply = client.NextReply(20s);
  ASSERT_TRUE(reply.has_value()) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(reply->properties.correlation_id, "drawer-1");
  // Answered and acknowledged: nothing is left to deliver, so no other reply can come.
  EXPECT_TRUE(vh_->WaitSettled(drawer->GetQueue()));
  EXPECT_TRUE(client.CollectReplies(300ms).empty());
  EXPECT_EQ(hold->Acted(), 1);
  EXPECT_EQ(fake.hid().Writes("1-2:1.0"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
}

// Requests too old to act on, by their timestamp against the settings' limit
// or by their own expiration, are answered "EXPIRED" and never reach the
// drawer or the spooler; fresh ones beside them still act.
TEST_F(PeripheralQueueTest, RequestsTooOldAreAnsweredExpiredWithoutActing) {
  FakePlatform fake;
  StubTools stubs;
  auto drawer = PlugDrawer(fake);
  auto printer = PrinterRecord();

  TempDir state;
  broker::Options o = broker::Options::FromSettings([](const std::string& key) -> std::optional<std::string> {
    if (key == broker::kPrintMaxAgeKey || key == broker::kDrawerOpenMaxAgeKey) return "5";
    return std::nullopt;
  });
  o.pause = 300ms;
  ASSERT_TRUE(ServeWithRecord(o, state, {drawer, printer}));
  for (const auto& p : {drawer, printer}) ASSERT_TRUE(WaitServed(*p)) << p->GetQueue();

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  pelorix::testing::LogCapture log;
  struct Case {
    std::string what;
    std::string queue;
    std::string body;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> expiration;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"drawer, older than the limit", "42-0dd4-023b", "open", SecondsAgo(30), std::nullopt, "EXPIRED"},
      {"drawer, its expiration passed", "42-0dd4-023b", "open", SecondsAgo(3), "1000", "EXPIRED"},
      {"drawer, fresh", "42-0dd4-023b", "open", SecondsAgo(0), "60000", "OK"},
      {"print, older than the limit", "42-0fe6-811e", "old receipt", SecondsAgo(30), std::nullopt, "EXPIRED"},
      {"print, its expiration passed", "42-0fe6-811e", "late receipt", SecondsAgo(3), "1000", "EXPIRED"},
      {"print, fresh", "42-0fe6-811e", "receipt", SecondsAgo(0), std::nullopt, "OK"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = "age-" + std::to_string(i);
    ASSERT_TRUE(client.SendAged(c.queue, c.body, id, c.timestamp, c.expiration));
    auto reply = client.NextReply(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_EQ(reply->properties.correlation_id, id);
  }
  EXPECT_EQ(fake.hid().Writes("1-2:1.0"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  const auto jobs = stubs.LprJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "receipt");
  EXPECT_EQ(ExpiredLines(log, "42-0dd4-023b", ""), 2) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(ExpiredLines(log, "42-0fe6-811e", ""), 2) << ::testing::PrintToString(log.Lines());
}

// Requests that waited in the queue while nobody served it: the one whose
// requester has gone (its exclusive reply queue went with its connection)
// does not act; the ones whose requester still waits do.
TEST_F(PeripheralQueueTest, WaitingRequestsOfARequesterThatLeftDoNotAct) {
  FakePlatform fake;
  StubTools stubs;
  auto drawer = PlugDrawer(fake);
  auto printer = PrinterRecord();

  TestClient client(vh_->Url());
  ASSERT_TRUE(client.ok());
  for (const auto& p : {drawer, printer}) ASSERT_TRUE(client.Declare(p->GetQueue()).has_value());

  struct Case {
    std::string what;
    std::string queue;
    std::string body;
    std::string reply_queue;  // "" : named by the broker
    bool leaves;
  };
  const std::vector<Case> cases = {
      {"drawer, broker-named reply queue, requester left", "42-0dd4-023b", "open", "", true},
      {"drawer, named reply queue, requester left", "42-0dd4-023b", "open", "till-3-replies", true},
      {"drawer, requester waits", "42-0dd4-023b", "open", "", false},
      {"print, broker-named reply queue, requester left", "42-0fe6-811e", "gone receipt", "", true},
      {"print, named reply queue, requester left", "42-0fe6-811e", "gone receipt 2", "till-4-replies", true},
      {"print, requester waits", "42-0fe6-811e", "receipt", "", false},
  };
  std::vector<Requester> waiting;
  std::map<std::string, int> gone;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    auto r = OpenRequester(vh_->Url(), c.reply_queue);
    ASSERT_TRUE(r.has_value());
    const platform::amqp::Properties p = RequestProperties("wait-" + std::to_string(i), r->replies, SecondsAgo(0));
    ASSERT_TRUE(r->channel->Publish("", c.queue, false, false, p, c.body).has_value());
    if (c.leaves) {
      ASSERT_TRUE(r->conn->Close().has_value());
      ++gone[c.queue];
    } else {
      waiting.push_back(*r);
    }
  }
  for (const auto& p : {drawer, printer}) {
    ASSERT_TRUE(Eventually([&] { return client.Declare(p->GetQueue()) == 3u; }, 10s)) << p->GetQueue();
  }

  pelorix::testing::LogCapture log;
  TempDir state;
  broker::Options o;
  o.pause = 300ms;
  ASSERT_TRUE(ServeWithRecord(o, state, {drawer, printer}));
  // The requesters that wait get their replies; by then every request before
  // theirs on the same queue was handled.
  for (auto& r : waiting) {
    platform::amqp::ConsumeFlags consume;
    consume.auto_ack = true;
    auto sub = r.channel->Consume(r.replies, "", consume);
    ASSERT_TRUE(sub.has_value());
    auto reply = (*sub)->NextUntil(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(reply.has_value()) << r.replies;
    EXPECT_EQ(reply->body, "OK");
  }
  for (auto& r : waiting) (void)r.conn->Close();

  EXPECT_EQ(fake.hid().Writes("1-2:1.0"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  const auto jobs = stubs.LprJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "receipt");
  for (const auto& [queue, n] : gone) {
    EXPECT_EQ(ExpiredLines(log, queue, "its reply queue is gone ("), n) << ::testing::PrintToString(log.Lines());
  }
}

}  // namespace
}  // namespace pelorix::peripheral

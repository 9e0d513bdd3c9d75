// Peripheral queues served through the real broker: requests reach the drawer
// or the printer by the record's classification, and the presence check sees
// the server.

#include <gtest/gtest.h>

#include <thread>

#include "broker/broker.h"
#include "peripheral/dispatch.h"
#include "support.h"
#include "support/broker_env.h"
#include "support/test_client.h"

namespace pelorix::peripheral {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::BrokerEnv;
using pelorix::testing::Eventually;
using pelorix::testing::TestClient;
using pelorix::testing::TestVhost;
using platform::hid::DeviceInfo;
using platform::hid::FakeHid;
using testing::FakePlatform;
using testing::StubTools;

class PeripheralQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = BrokerEnv::Get();
    if (!env_) GTEST_SKIP() << "PELORIX_TEST_AMQP_URL is not set";
    vh_ = std::make_unique<TestVhost>(*env_);
    broker::Options o;
    o.pause = 300ms;
    o.dial.heartbeat = 1s;
    auto c = broker::Connection::Dial(vh_->Url(), o);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn_ = *c;
  }

  void TearDown() override {
    if (conn_) (void)conn_->Close();
    for (auto& t : servers_) t.join();
  }

  // Serves the record's queue the way the agent does, on a thread of its own.
  void Serve(std::shared_ptr<const Peripheral> p) {
    servers_.emplace_back([conn = conn_, p] { conn->Serve(p->GetQueue(), ActionHandlerFor(*p)); });
  }

  bool WaitServed(const Peripheral& p) {
    pelorix::testing::LogCapture quiet;  // presence checks of a queue not declared yet log
    return Eventually([&] { return broker::IsConnectedToMessageQueue(*conn_, p.GetQueue()); }, 10s, 100ms);
  }

  std::optional<BrokerEnv> env_;
  std::unique_ptr<TestVhost> vh_;
  std::shared_ptr<broker::Connection> conn_;
  std::vector<std::thread> servers_;
};

std::shared_ptr<Peripheral> Record(std::string vid, std::string pid) {
  auto p = std::make_shared<Peripheral>();
  p->PelorixId = 42;
  p->VendorId = std::move(vid);
  p->ProductId = std::move(pid);
  return p;
}

TEST_F(PeripheralQueueTest, RequestsReachTheDrawerOrThePrinter) {
  FakePlatform fake;
  StubTools stubs;
  DeviceInfo d;
  d.path = "1-2:1.0";
  d.vendor_id = 0x0dd4;
  d.product_id = 0x023b;
  d.product = "Drawer";
  fake.hid().Attach(d, {.reads = {FakeHid::ReadStep::Report({0x00}), FakeHid::ReadStep::Report({0x80})}});

  auto drawer = Record("0dd4", "023b");
  ASSERT_TRUE(drawer->SetDeviceHID().has_value());
  auto printer = Record("0fe6", "811e");
  printer->SetDeviceLP();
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

}  // namespace
}  // namespace pelorix::peripheral

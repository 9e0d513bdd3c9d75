// The cash drawer over a fake HID bus.

#include <gtest/gtest.h>

#include <functional>

#include "peripheral/cash_drawer.h"
#include "support.h"

namespace pelorix::peripheral {
namespace {

using platform::hid::DeviceInfo;
using platform::hid::FakeHid;
using testing::FakePlatform;
using testing::LogCapture;
using Step = FakeHid::ReadStep;

// The tests attach a fake drawer with scripted behaviour, send it one request through CashDrawer,
// and compare the reply, the error, the exact log lines and the traffic the fake recorded. Opening
// writes a single report, while reading the status takes two bounded reads and writes nothing.
// Drawer and DrawerInterface describe the same device from two sides, the configured record and
// the bus, and must agree for the lookup to succeed. The tables run success and failure rows alike
// and check that no handle stays open.
constexpr char kPath[] = "1-2:1.0";

// The ids are text in bare hex digits, as the record holds them; "0dd4" has to match the number
// 0x0dd4 in DrawerInterface.
Peripheral Drawer() {
  Peripheral p;
  p.PelorixId = 42;
  p.VendorId = "0dd4";
  p.ProductId = "023b";
  p.TypeIndicator = "cash_drawer";
  p.IsCashDrawer = true;
  return p;
}

DeviceInfo DrawerInterface() {
  DeviceInfo d;
  d.path = kPath;
  d.vendor_id = 0x0dd4;
  d.product_id = 0x023b;
  d.product = "Cash Drawer";
  return d;
}

// Single-scenario tests share these two members; the table tests create their own pair for every
// row, so that counts and log lines start from nothing.
class CashDrawerTest : public ::testing::Test {
 protected:
  FakePlatform fake_;
  LogCapture log_;
};

TEST_F(CashDrawerTest, OpenWritesTheOneByteReport) {
  fake_.hid().Attach(DrawerInterface());
  auto r = CashDrawer(Drawer()).Open();
  EXPECT_EQ(r.reply, "OK");
  EXPECT_FALSE(r.error.has_value());
  // Exactly one write holding exactly one byte, 0x01; a second write or a padded report would fail
  // here.
  EXPECT_EQ(fake_.hid().Writes(kPath), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Written 1 bytes"}));
  EXPECT_EQ(fake_.hid().Opens(kPath), 1);
  EXPECT_EQ(fake_.hid().OpenHandles(kPath), 0);
}

TEST_F(CashDrawerTest, OpenReportsTheWrittenCount) {
  // The control-transfer path of the transport reports the requested length.
  fake_.hid().Attach(DrawerInterface(), {.write_count = 1});
  EXPECT_EQ(CashDrawer(Drawer()).Open().reply, "OK");
  // The first drawer has to go before the second is attached under another path, so that the
  // lookup can find only the one that reports zero bytes.
  fake_.hid().Detach(kPath);
  FakeHid::Behaviour zero{.write_count = 0};
  fake_.hid().Attach(
      [] {
        auto d = DrawerInterface();
        d.path = "1-3:1.0";
        return d;
      }(),
      zero);
  // A count of zero is still answered with OK; the count shows up only in the log.
  EXPECT_EQ(CashDrawer(Drawer()).Open().reply, "OK");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Written 1 bytes", "Written 0 bytes"}));
}

TEST_F(CashDrawerTest, OpenFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeHid&)> setup;
    Peripheral drawer;
    std::string error;
    std::vector<std::string> log;
  };
  Peripheral bad = Drawer();
  // The prefix makes the id unparsable. Its row attaches a working drawer all the same, so the
  // failure can come only from the id and not from a missing device.
  bad.VendorId = "0x0dd4";
  const std::vector<Case> cases = {
      {"device missing",
       [](FakeHid&) {},
       Drawer(),
       "can't find hid. vendor id: 0dd4",
       {"Finding HID error:  can't find hid. vendor id: 0dd4"}},
      {"bad id",
       [](FakeHid& h) { h.Attach(DrawerInterface()); },
       bad,
       "parsing \"0x0dd4\": invalid syntax",
       {"Finding HID error:  parsing \"0x0dd4\": invalid syntax"}},
      {"open fails",
       [](FakeHid& h) { h.Attach(DrawerInterface(), {.open_fails = true}); },
       Drawer(),
       "hidapi: failed to open device",
       {"Open error:  hidapi: failed to open device"}},
      {"write fails",
       [](FakeHid& h) { h.Attach(DrawerInterface(), {.write_fails = true}); },
       Drawer(),
       "hidapi: unknown failure",
       {"Write failed: hidapi: unknown failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    LogCapture log;
    c.setup(fake.hid());
    auto r = CashDrawer(c.drawer).Open();
    EXPECT_EQ(r.reply, "");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Text(), c.error);
    EXPECT_EQ(log.Lines(), c.log);
    // The write failure matters most here: the device was already open by then and still has to be
    // closed.
    EXPECT_EQ(fake.hid().OpenHandles(kPath), 0);
  }
}

TEST_F(CashDrawerTest, OpenOfADrawerAlreadyHeldFails) {
  fake_.hid().Attach(DrawerInterface());
  // The handle stays in this variable until the test ends, so the device is in use when the drawer
  // tries to open it.
  auto held = fake_.hid().Open(kPath);
  ASSERT_TRUE(held.has_value());
  auto r = CashDrawer(Drawer()).Open();
  EXPECT_EQ(r.reply, "");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "hidapi: failed to open device");
  EXPECT_TRUE(fake_.hid().Writes(kPath).empty());
}

TEST_F(CashDrawerTest, StatusTable) {
  struct Case {
    std::string name;
    FakeHid::Behaviour behaviour;
    std::string reply;
    std::string error;
    std::vector<std::string> log;
  };
  // The last report that arrived decides, by its first byte: 0x00 is closed, 0x80 is open,
  // anything else is unknown. So 0x80 then 0x00 gives closed, but 0x80 then nothing gives open. A
  // failed second read is logged even when the first report still supplies the answer; a failed
  // first read followed by a good one leaves no log line.
  const std::vector<Case> cases = {
      {"closed", {.reads = {Step::Report({0x00}), Step::Report({0x00})}}, "closed", "", {}},
      {"open", {.reads = {Step::Report({0x00}), Step::Report({0x80})}}, "open", "", {}},
      {"second report decides", {.reads = {Step::Report({0x80}), Step::Report({0x00})}}, "closed", "", {}},
      {"only the first byte counts",
       {.reads = {Step::Report({0x00, 0x80}), Step::Report({0x80, 0x00, 0x01})}},
       "open",
       "",
       {}},
      {"other byte 0x01", {.reads = {Step::Report({0x00}), Step::Report({0x01})}}, "", "unknown status", {}},
      {"other byte 0xFF", {.reads = {Step::Report({0x00}), Step::Report({0xFF})}}, "", "unknown status", {}},
      {"no report within the bound", {.reads = {Step::Nothing(), Step::Nothing()}}, "", "unknown status", {}},
      {"only one report", {.reads = {Step::Report({0x80}), Step::Nothing()}}, "open", "", {}},
      {"unplugged after the first report",
       {.reads = {Step::Report({0x80}), Step::Failure()}},
       "open",
       "",
       {"Unable to read status:  hidapi: unknown failure"}},
      {"both reads fail",
       {.reads = {Step::Failure(), Step::Failure()}},
       "",
       "unknown status",
       {"Unable to read status:  hidapi: unknown failure"}},
      {"first read fails", {.reads = {Step::Failure(), Step::Report({0x00})}}, "closed", "", {}},
      {"open fails",
       {.open_fails = true},
       "",
       "hidapi: failed to open device",
       {"Open error:  hidapi: failed to open device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    LogCapture log;
    fake.hid().Attach(DrawerInterface(), c.behaviour);
    auto r = CashDrawer(Drawer()).ReadStatus();
    EXPECT_EQ(r.reply, c.reply);
    // An empty error in the table stands for no error at all.
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
    EXPECT_EQ(log.Lines(), c.log);
    EXPECT_EQ(fake.hid().OpenHandles(kPath), 0);
    EXPECT_TRUE(fake.hid().Writes(kPath).empty());
    // When the open fails there is no handle to read from, so the waits are checked only for the
    // other rows. Even a failed first read is followed by the second.
    if (!c.behaviour.open_fails) {
      // Two reads, each bounded.
      EXPECT_EQ(fake.hid().ReadWaits(kPath), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                                                     std::chrono::milliseconds(500)}));
    }
  }
}

TEST_F(CashDrawerTest, StatusOfAMissingDrawer) {
  auto r = CashDrawer(Drawer()).ReadStatus();
  EXPECT_EQ(r.reply, "");
  ASSERT_TRUE(r.error.has_value());
  // The message repeats the vendor id as the record spells it, not as a number.
  EXPECT_EQ(r.error->Text(), "can't find hid. vendor id: 0dd4");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Finding HID error:  can't find hid. vendor id: 0dd4"}));
}

TEST_F(CashDrawerTest, EachRequestOpensAndClosesTheDevice) {
  fake_.hid().Attach(DrawerInterface(), {.reads = {Step::Report({0x00}), Step::Report({0x00})}});
  // One object serves all three requests. Three opens and no handle left show that it keeps no
  // device open between them.
  const CashDrawer d(Drawer());
  EXPECT_EQ(d.ReadStatus().reply, "closed");
  EXPECT_EQ(d.Open().reply, "OK");
  EXPECT_EQ(d.Open().reply, "OK");
  EXPECT_EQ(fake_.hid().Opens(kPath), 3);
  EXPECT_EQ(fake_.hid().OpenHandles(kPath), 0);
}

}  // namespace
}  // namespace pelorix::peripheral

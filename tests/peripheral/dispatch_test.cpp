// The action handler of a peripheral queue: requests go to the drawer or the
// printer by the record's classification.

#include <gtest/gtest.h>

#include "peripheral/dispatch.h"
#include "support.h"

namespace pelorix::peripheral {
namespace {

using platform::hid::DeviceInfo;
using platform::hid::FakeHid;
using testing::FakePlatform;
using testing::LogCapture;
using testing::StubTools;

// Every row builds a record of one kind, passes a request to Action and then looks at both
// devices, the fake drawer and the stubbed lpr, to see which one was used. The classification made
// in Make decides the route, not the ids: a record without one gets an empty reply, no error and
// no device traffic.
enum class Kind { kDrawer, kPrinter, kUnclassified, kHotPlugHID };

Peripheral Make(Kind kind) {
  Peripheral p;
  p.PelorixId = 42;
  switch (kind) {
    case Kind::kDrawer:
      p.VendorId = "0dd4";
      p.ProductId = "023b";
      // ADD_FAILURE is used because ASSERT can't return from a function with a result.
      if (!p.SetDeviceHID()) ADD_FAILURE() << "drawer not found";
      break;
    case Kind::kPrinter:
      p.VendorId = "0fe6";
      p.ProductId = "811e";
      p.SetDeviceLP();
      break;
    // Same ids as the printer but without the SetDeviceLP call, so the two kinds differ only in
    // classification.
    case Kind::kUnclassified:
      p.VendorId = "0fe6";
      p.ProductId = "811e";
      break;
    case Kind::kHotPlugHID:
      p.VendorId = "0dd4";
      p.ProductId = "9999";
      p.TypeIndicator = "HID";
      (void)p.SetDeviceHID();  // no such device: stays unclassified
      break;
  }
  return p;
}

TEST(Action, DispatchByClassification) {
  struct Case {
    Kind kind;
    std::string request;
    int lpr_exit;
    std::string reply;
    std::string error;
    std::vector<std::string> printed;
    std::size_t drawer_writes;
  };
  // The drawer knows "open" and "status" by exact match; a capital letter, a space or a newline
  // gives an empty reply without an error. The printer takes the same words as data to print. The
  // receipt is built with its length of 10, since the NUL in it would otherwise cut it after two
  // bytes.
  const std::vector<Case> cases = {
      {Kind::kDrawer, "open", 0, "OK", "", {}, 1},
      {Kind::kDrawer, "status", 0, "closed", "", {}, 0},
      {Kind::kDrawer, "OPEN", 0, "", "", {}, 0},
      {Kind::kDrawer, "open ", 0, "", "", {}, 0},
      {Kind::kDrawer, "open\n", 0, "", "", {}, 0},
      {Kind::kDrawer, " status", 0, "", "", {}, 0},
      {Kind::kDrawer, "print this", 0, "", "", {}, 0},
      {Kind::kDrawer, "", 0, "", "", {}, 0},
      {Kind::kPrinter, "open", 0, "OK", "", {"open"}, 0},
      {Kind::kPrinter, std::string("\x1b@\0receipt", 10), 0, "OK", "", {std::string("\x1b@\0receipt", 10)}, 0},
      {Kind::kPrinter, "status", 1, "ERROR", "exit status 1", {"status"}, 0},
      {Kind::kUnclassified, "open", 0, "", "", {}, 0},
      {Kind::kUnclassified, "receipt", 0, "", "", {}, 0},
      {Kind::kHotPlugHID, "open", 0, "", "", {}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << " request " << ::testing::PrintToString(c.request));
    FakePlatform fake;
    StubTools stubs;
    LogCapture log;
    DeviceInfo d;
    d.path = "drawer";
    d.vendor_id = 0x0dd4;
    d.product_id = 0x023b;
    // A status request reads twice, so two reports are scripted; 0x00 makes the answer "closed".
    fake.hid().Attach(d, {.reads = {FakeHid::ReadStep::Report({0x00}), FakeHid::ReadStep::Report({0x00})}});
    stubs.SetLprExit(c.lpr_exit);

    // The drawer must be attached by now, because Make looks it up when it classifies the record.
    const Peripheral p = Make(c.kind);
    auto r = Action(p, c.request);
    EXPECT_EQ(r.reply, c.reply);
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
    std::vector<std::string> printed;
    for (const auto& j : stubs.LprJobs()) printed.push_back(j.data);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(fake.hid().Writes("drawer").size(), c.drawer_writes);
    // Counting writes isn't enough for an ignored request: a status read opens the drawer without
    // writing, so the opens are checked too.
    if (c.reply.empty()) {
      EXPECT_EQ(fake.hid().Opens("drawer"), 0);
    }
  }
}

}  // namespace
}  // namespace pelorix::peripheral

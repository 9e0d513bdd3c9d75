// The peripheral record: id parsing, HID lookup and classification, presence
// probe, name forms.

#include <gtest/gtest.h>

#include "base/quote.h"
#include "peripheral/peripheral.h"
#include "support.h"

namespace pelorix::peripheral {
namespace {

using platform::hid::DeviceInfo;
using testing::FakePlatform;
using testing::StubTools;

// The box id defaults to 42, which is why expected queue names start with "42-". The ids are
// stored as given, with no parsing here, so a test can build a record with malformed ids and see
// which later call rejects them.
Peripheral Record(std::string vid, std::string pid, std::int64_t box = 42) {
  Peripheral p;
  p.PelorixId = box;
  p.VendorId = std::move(vid);
  p.ProductId = std::move(pid);
  return p;
}

// The path must differ between interfaces, since Detach picks its target by path. The other fields
// are fixed, so building the same interface twice gives equal values, and a test can compare a
// whole DeviceInfo instead of single fields.
DeviceInfo Interface(std::string path, std::uint16_t vid, std::uint16_t pid, std::string product, int iface = 0) {
  DeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = vid;
  d.product_id = pid;
  d.release_number = 0x0100;
  d.serial_number = "SN1";
  d.manufacturer = "Maker";
  d.product = std::move(product);
  d.interface_number = iface;
  return d;
}

TEST(CheckUSBSerial, OneToOneHundredTwentySixSafeCharacters) {
  // The length limits are hit from both sides: 126 characters pass, 127 fail. The NUL case needs
  // its explicit length of 3, because a plain literal would end at the NUL and leave "A", which is
  // acceptable. The literal with the non-ASCII letter is split so that the digit 1 is not read as
  // part of the \x84 escape.
  const std::pair<std::string, bool> cases[] = {
      {"A1", true},
      {"TUFF012345", true},
      {"X-1.a_b:c+d/e=f", true},
      {"0", true},
      {std::string(126, 'S'), true},
      {"", false},
      {std::string(127, 'S'), false},
      {"a b", false},
      {" A1", false},
      {"A1\n", false},
      {"A1\nB2", false},
      {"A1;x", false},
      {"$(touch x)", false},
      {"\"A1\"", false},
      {"A1%0a", false},
      {"A1&serial=B2", false},
      {"A1?", false},
      {std::string("A\0B", 3), false},
      {"\xc3\x84"
       "1",
       false},  // Ä1
      {"\x1b[2J", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    const Status r = CheckUSBSerial(text);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      // The rejected text appears in the message through Quote, so the expectation holds for
      // control characters and embedded quotes as well.
      EXPECT_EQ(r.error().Text(),
                "serial number " + Quote(text) + " must be 1 to 126 letters, digits or . _ : + / = -");
    }
  }
}

// Two different errors are told apart. "10000" is hexadecimal but exceeds 0xffff, so it is out of
// range, while "10000g" is a syntax error because a bad digit outweighs the size. "0000ffff" would
// fit in 16 bits, yet its eight digits make it a syntax error too.
TEST(ParseUSBId, AcceptsExactlyFourHexadecimalDigits) {
  struct Case {
    std::string text;
    // An optional is needed because zero is a legal result: "0000" parses to 0 and must not be
    // mistaken for a failure.
    std::optional<std::uint16_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0dd4", 0x0dd4, ""},
      {"0DD4", 0x0dd4, ""},
      {"aBcD", 0xabcd, ""},
      {"0000", 0, ""},
      {"ffff", 0xffff, ""},
      {"0fe6", 0x0fe6, ""},
      {"0FE6", 0x0fe6, ""},
      {"1", std::nullopt, "parsing \"1\": invalid syntax"},
      {"00ff", 0xff, ""},
      {"0ff", std::nullopt, "parsing \"0ff\": invalid syntax"},
      {"0000ffff", std::nullopt, "parsing \"0000ffff\": invalid syntax"},
      {"0fe6 811e", std::nullopt, "parsing \"0fe6 811e\": invalid syntax"},
      {"0fe6;", std::nullopt, "parsing \"0fe6;\": invalid syntax"},
      {"g000", std::nullopt, "parsing \"g000\": invalid syntax"},
      {"0fe6\nOpen queue: 1-x", std::nullopt, "parsing \"0fe6\\nOpen queue: 1-x\": invalid syntax"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"0x12", std::nullopt, "parsing \"0x12\": invalid syntax"},
      {"+12", std::nullopt, "parsing \"+12\": invalid syntax"},
      {"-1", std::nullopt, "parsing \"-1\": invalid syntax"},
      {" 0dd4", std::nullopt, "parsing \" 0dd4\": invalid syntax"},
      {"0dd4\n", std::nullopt, "parsing \"0dd4\\n\": invalid syntax"},
      {"0d_d4", std::nullopt, "parsing \"0d_d4\": invalid syntax"},
      {"10000", std::nullopt, "parsing \"10000\": value out of range"},
      {"fffff", std::nullopt, "parsing \"fffff\": value out of range"},
      {"10000g", std::nullopt, "parsing \"10000g\": invalid syntax"},
      {"$(touch x)", std::nullopt, "parsing \"$(touch x)\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseUSBId(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The four forms differ in separators and in whether the box id takes part: only GetQueue includes
// it. A negative box id keeps its sign, so -7 gives a queue name that begins with a dash.
TEST(Peripheral, NameForms) {
  const Peripheral p = Record("0fe6", "811e", 42);
  EXPECT_EQ(p.GetQueue(), "42-0fe6-811e");
  EXPECT_EQ(p.GetVidPid(), "0fe6:811e");
  EXPECT_EQ(p.ConfigEntry(), "0fe6811e");
  EXPECT_EQ(p.PrintQueue(), "0fe6-811e");
  // Forms use the text as stored: upper case stays upper case.
  const Peripheral upper = Record("0FE6", "811E", -7);
  EXPECT_EQ(upper.GetQueue(), "-7-0FE6-811E");
  EXPECT_EQ(upper.ConfigEntry(), "0FE6811E");
}

// The list entry must equal the ConfigEntry form byte for byte. "0FE6811E" is not a match for a
// record holding lower-case ids, although both spellings parse to the same numbers, and neither a
// trailing space nor a colon is tolerated.
TEST(Peripheral, IsRegisteredComparesExactBytes) {
  struct Case {
    std::vector<std::string> list;
    bool registered;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"0fe6811e"}, true},
      {{"0dd4023b", "0fe6811e"}, true},
      {{"0FE6811E"}, false},
      {{"0fe6811e "}, false},
      {{"0fe6811e00"}, false},
      {{"0fe6:811e"}, false},
  };
  const Peripheral p = Record("0fe6", "811e");
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Peripherals = c.list;
    EXPECT_EQ(p.IsRegistered(cfg), c.registered) << ::testing::PrintToString(c.list);
  }
}

// Googletest builds a new fixture for each test, so every test starts with an empty bus and an
// enumeration count of its own. The record's methods take no bus argument; they reach this one
// because FakePlatform installs itself for as long as it lives.
class HidLookup : public ::testing::Test {
 protected:
  FakePlatform fake_;
};

// Two interfaces share the wanted ids, and the one attached first is returned. The unrelated
// device in front shows that the lookup compares ids and does not just take the head of the list.
TEST_F(HidLookup, FirstInterfaceOfTheDeviceIsFound) {
  fake_.hid().Attach(Interface("1-1:1.0", 0x1234, 0x5678, "Other"));
  fake_.hid().Attach(Interface("1-2:1.0", 0x0dd4, 0x023b, "Drawer A", 0));
  fake_.hid().Attach(Interface("1-2:1.1", 0x0dd4, 0x023b, "Drawer A second", 1));

  Peripheral p = Record("0dd4", "023b");
  auto info = p.HIDInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->path, "1-2:1.0");
  EXPECT_TRUE(p.IsHID());

  // Both fields start with values that SetDeviceHID has to replace, so the checks below cannot
  // pass on defaults.
  p.TypeIndicator = "HID";
  p.CanPrint = true;
  ASSERT_TRUE(p.SetDeviceHID().has_value());
  EXPECT_EQ(p.Device, Interface("1-2:1.0", 0x0dd4, 0x023b, "Drawer A", 0));
  EXPECT_EQ(p.Name, "Drawer A");
  EXPECT_EQ(p.TypeIndicator, "cash_drawer");
  EXPECT_FALSE(p.CanPrint);
  EXPECT_TRUE(p.IsCashDrawer);
  // The record's texts are untouched.
  EXPECT_EQ(p.VendorId, "0dd4");
  EXPECT_EQ(p.GetQueue(), "42-0dd4-023b");
}

// The lookup works on the parsed numbers, so "AB3B" finds 0xab3b. The queue name is still built
// from the stored text and keeps its upper case.
TEST_F(HidLookup, UpperCaseIdsFindTheSameDevice) {
  fake_.hid().Attach(Interface("1-2:1.0", 0x0dd4, 0xab3b, "Drawer"));
  Peripheral p = Record("0DD4", "AB3B");
  EXPECT_TRUE(p.IsHID());
  ASSERT_TRUE(p.SetDeviceHID().has_value());
  EXPECT_EQ(p.GetQueue(), "42-0DD4-AB3B");
}

// An id of zero matches any value on its side. With "0000:023b" the first device is skipped
// because 0x2222 is not 0x023b, and the second is taken. With both ids zero nothing is compared,
// so the first device wins.
TEST_F(HidLookup, ZeroIdIsAWildcard) {
  fake_.hid().Attach(Interface("1-1:1.0", 0x1111, 0x2222, "First"));
  fake_.hid().Attach(Interface("1-2:1.0", 0x0dd4, 0x023b, "Drawer"));
  struct Case {
    std::string vid, pid, path;
  };
  for (const auto& c :
       std::vector<Case>{{"0000", "023b", "1-2:1.0"}, {"0dd4", "0000", "1-2:1.0"}, {"0000", "0000", "1-1:1.0"}}) {
    SCOPED_TRACE(c.vid + ":" + c.pid);
    Peripheral p = Record(c.vid, c.pid);
    auto info = p.HIDInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->path, c.path);
    EXPECT_TRUE(p.IsHID());
  }
}

// IsHID asks for more than a successful HIDInfo: a device that was found but reports zero for both
// ids does not count.
TEST_F(HidLookup, EntryWithZeroIdsIsNotHID) {
  fake_.hid().Attach(Interface("odd", 0x0000, 0x0000, "Odd"));
  Peripheral p = Record("0000", "0000");
  EXPECT_TRUE(p.HIDInfo().has_value());
  EXPECT_FALSE(p.IsHID());
}

// A failed SetDeviceHID must leave the record as it was, because the caller can still go on to
// register it under the name and indicator it had.
TEST_F(HidLookup, MissingDeviceUsesTwoDifferentTexts) {
  fake_.hid().Attach(Interface("1-1:1.0", 0x1111, 0x2222, "Other"));
  Peripheral p = Record("0dd4", "023b");
  p.TypeIndicator = "HID";
  p.Name = "Maker - Drawer";

  auto info = p.HIDInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "can't find hid. vendor id: 0dd4");
  EXPECT_FALSE(p.IsHID());

  // The lookup's own message, which names the vendor id, is replaced here by a shorter one. Parse
  // errors, by contrast, come through SetDeviceHID unchanged.
  auto set = p.SetDeviceHID();
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "device not found");
  EXPECT_EQ(p.TypeIndicator, "HID");
  EXPECT_EQ(p.Name, "Maker - Drawer");
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Device, DeviceInfo{});
}

// The attached device would match if a bad id were leniently read, for instance "0x0dd4" with its
// prefix dropped. Both ids are parsed before the bus is touched, so a good vendor id with an empty
// product id fails just as early.
TEST_F(HidLookup, BadIdsFailBeforeAnyEnumeration) {
  fake_.hid().Attach(Interface("1-1:1.0", 0x0dd4, 0x023b, "Drawer"));
  struct Case {
    std::string vid, pid, error;
  };
  const std::vector<Case> cases = {
      {"", "023b", "parsing \"\": invalid syntax"},
      {"0dd4", "", "parsing \"\": invalid syntax"},
      {"0x0dd4", "023b", "parsing \"0x0dd4\": invalid syntax"},
      {"-dd4", "023b", "parsing \"-dd4\": invalid syntax"},
      {"0dd4", "1023b", "parsing \"1023b\": value out of range"},
      {"0dd4;", "023b", "parsing \"0dd4;\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vid + ":" + c.pid);
    Peripheral p = Record(c.vid, c.pid);
    auto info = p.HIDInfo();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), c.error);
    EXPECT_FALSE(p.IsHID());
    auto set = p.SetDeviceHID();
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), c.error);
    EXPECT_FALSE(p.IsCashDrawer);
  }
  // Checked once after the loop, so it covers all three calls made for each row.
  EXPECT_EQ(fake_.hid().Enumerations(), 0);
}

// The product string replaces the name even when it is empty; the earlier name is not kept as a
// fallback.
TEST_F(HidLookup, ProductWithoutStringGivesAnEmptyName) {
  fake_.hid().Attach(Interface("1-1:1.0", 0x0dd4, 0x023b, ""));
  Peripheral p = Record("0dd4", "023b");
  p.Name = "from the listing";
  ASSERT_TRUE(p.SetDeviceHID().has_value());
  EXPECT_EQ(p.Name, "");
  EXPECT_TRUE(p.IsCashDrawer);
}

// One record is used throughout, so a result remembered from an earlier call would show up as a
// wrong answer after the attach or the detach.
TEST_F(HidLookup, EveryProbeEnumeratesAfresh) {
  Peripheral p = Record("0dd4", "023b");
  EXPECT_FALSE(p.IsHID());
  fake_.hid().Attach(Interface("1-1:1.0", 0x0dd4, 0x023b, "Drawer"));
  EXPECT_TRUE(p.IsHID());
  fake_.hid().Detach("1-1:1.0");
  EXPECT_FALSE(p.IsHID());
}

// Unlike SetDeviceHID, this call does no lookup and cannot fail. Name and Device keep their
// values, while the indicator and both flags are set outright.
TEST(Peripheral, SetDeviceLPMakesAPrinterAndChangesNothingElse) {
  Peripheral p = Record("0fe6", "811e");
  p.IsCashDrawer = true;
  p.TypeIndicator = "LP";
  p.Name = "Printer - TM";
  p.Device.path = "kept";
  p.SetDeviceLP();
  EXPECT_EQ(p.TypeIndicator, "receipt_printer");
  EXPECT_TRUE(p.CanPrint);
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Name, "Printer - TM");
  EXPECT_EQ(p.Device.path, "kept");
}

// A device counts as connected only if lsusb exits with 0 and also prints something. The last row
// has output but status 2, and the third has status 0 but no output, so each condition is tested
// alone.
TEST(IsConnected, RunsLsusbWithTheIdsAsOneArgument) {
  FakePlatform fake;
  StubTools stubs;
  struct Case {
    std::string out;
    int status;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"Bus 001 Device 004: ID 0fe6:811e ICS Advent Parallel Adapter\n", 0, true},
      {"", 1, false},  // lsusb's answer when nothing matches
      {"", 0, false},  // no output
      {"Bus 001 Device 004: ID 0fe6:811e\n", 2, false},
  };
  const Peripheral p = Record("0fe6", "811e");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    stubs.SetLsusb(cases[i].out, cases[i].status);
    EXPECT_EQ(p.IsConnected(), cases[i].connected);
    const auto calls = stubs.LsusbCalls();
    // Recorded calls pile up over the loop, so i + 1 means exactly one run per probe. Their names
    // begin with a nanosecond time and are sorted, which makes back() the latest.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"-d", "0fe6:811e"}));
  }
}

TEST(IsConnected, MissingLsusbIsNotConnected) {
  FakePlatform fake;
  testing::TempDir empty;
  const char* old = std::getenv("PATH");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  // The result is kept in a variable so that PATH is restored before anything is checked.
  const bool connected = Record("0fe6", "811e").IsConnected();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(connected);
}

// The stub is set up to report a device, so running it would make the probe return true. The ids
// must therefore be rejected before any process starts, including "-v", which lsusb could take for
// an option.
TEST(IsConnected, IdsThatAreNotHexadecimalRunNothing) {
  FakePlatform fake;
  StubTools stubs;
  stubs.SetLsusb("Bus 001 Device 004: ID 0fe6:811e\n", 0);
  // This file would appear only if a shell interpreted the ids.
  const auto marker = stubs.dir() / "x";
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"$(touch " + marker.string() + ")", "811e"},
      {"0fe6", "811e; touch " + marker.string()},
      {"-v", "811e"},
      {"", ""},
  };
  for (const auto& [vid, pid] : ids) {
    SCOPED_TRACE(vid + ":" + pid);
    EXPECT_FALSE(Record(vid, pid).IsConnected());
  }
  EXPECT_TRUE(stubs.LsusbCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace pelorix::peripheral

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/udev/sender.h"
#include "platform/udev/uevent.h"

namespace pelorix::platform::udev {
namespace {

using namespace std::string_literals;
using Props = std::vector<std::pair<std::string, std::string>>;

std::string Udev(const Props& props) { return BuildUdevMessage(props); }

// A udev-format message with one header field overwritten.
std::string WithU32(std::string msg, std::size_t at, std::uint32_t v) {
  std::memcpy(msg.data() + at, &v, sizeof v);
  return msg;
}

std::string WithBytes(std::string msg, std::size_t at, std::string_view bytes) {
  msg.replace(at, bytes.size(), bytes);
  return msg;
}

const Props kPrinter = {{"ACTION", "add"},
                        {"DEVPATH", "/devices/usb1/1-1"},
                        {"DEVICETYPE", "LP"},
                        {"VENDORID", "0fe6"},
                        {"PRODUCTID", "811e"}};

struct Case {
  const char* name;
  std::string message;
  std::variant<DeviceEvent, std::string> want;  // the event, or the error text
};

DeviceEvent Event(std::string action, std::string kobj, std::map<std::string, std::string> env) {
  return DeviceEvent{std::move(action), std::move(kobj), std::move(env)};
}

const std::map<std::string, std::string> kPrinterEnv = {{"ACTION", "add"},
                                                        {"DEVPATH", "/devices/usb1/1-1"},
                                                        {"DEVICETYPE", "LP"},
                                                        {"VENDORID", "0fe6"},
                                                        {"PRODUCTID", "811e"}};

std::vector<Case> Cases() {
  const std::string printer = Udev(kPrinter);
  return {
      // udev's device-monitor format
      {"UdevAdd", printer, Event("add", "/devices/usb1/1-1", kPrinterEnv)},
      {"UdevActionIsLowerCased", Udev({{"ACTION", "ADD"}, {"DEVPATH", "/d"}}),
       Event("add", "/d", {{"ACTION", "ADD"}, {"DEVPATH", "/d"}})},
      {"UdevEveryAction", Udev({{"ACTION", "offline"}, {"DEVPATH", "/d"}}),
       Event("offline", "/d", {{"ACTION", "offline"}, {"DEVPATH", "/d"}})},
      {"UdevLaterDuplicateWins", Udev({{"ACTION", "remove"}, {"DEVPATH", "/a"}, {"DEVPATH", "/b"}, {"ACTION", "add"}}),
       Event("add", "/b", {{"ACTION", "add"}, {"DEVPATH", "/b"}})},
      {"UdevMissingDevpathGivesEmptyPath", Udev({{"ACTION", "add"}, {"X", ""}}),
       Event("add", "", {{"ACTION", "add"}, {"X", ""}})},
      {"UdevPieceAfterLastNulIgnored", Udev({{"ACTION", "add"}, {"DEVPATH", "/d"}}) + "ACTION=remove",
       Event("add", "/d", {{"ACTION", "add"}, {"DEVPATH", "/d"}})},
      {"UdevUnterminatedJunkIgnored", Udev({{"ACTION", "add"}, {"DEVPATH", "/d"}}) + "no equals sign",
       Event("add", "/d", {{"ACTION", "add"}, {"DEVPATH", "/d"}})},
      {"UdevEmptyNameAccepted", Udev({{"ACTION", "add"}, {"", "v"}}), Event("add", "", {{"ACTION", "add"}, {"", "v"}})},
      // "ACTION=remove" and its NUL are 14 bytes: the block starts after them.
      {"UdevPropertyOffsetIsHonoured",
       WithU32(Udev({{"ACTION", "remove"}, {"ACTION", "add"}, {"DEVPATH", "/d"}}), 16, 54),
       Event("add", "/d", {{"ACTION", "add"}, {"DEVPATH", "/d"}})},
      {"UdevMagicMismatch", WithBytes(printer, 8, "\xca\xfe\xfe\xed"),
       "cannot parse libudev event: magic number mismatch"s},
      {"UdevOffsetAtEnd", WithU32(printer, 16, static_cast<std::uint32_t>(printer.size())),
       "cannot parse libudev event: invalid data offset"s},
      {"UdevOffsetHuge", WithU32(printer, 16, 0xffffffffU), "cannot parse libudev event: invalid data offset"s},
      {"UdevOffsetZeroReadsTheHeader", WithU32(printer, 16, 0), "cannot parse libudev event: invalid env data"s},
      {"UdevValueWithEquals", Udev({{"ACTION", "add"}, {"DEVICETYPE", "LP=1"}}),
       "cannot parse libudev event: invalid env data"s},
      {"UdevPieceWithoutEquals", Udev({{"ACTION", "add"}}) + "DEVPATH\0"s,
       "cannot parse libudev event: invalid env data"s},
      {"UdevEmptyPiece", Udev({{"ACTION", "add"}}) + "\0"s, "cannot parse libudev event: invalid env data"s},
      {"UdevUnknownAction", Udev({{"ACTION", "Jump"}, {"DEVPATH", "/d"}}), "unknow kobject action (got: jump)"s},
      {"UdevMissingAction", Udev({{"DEVPATH", "/devices/some/longer/path"}}), "unknow kobject action (got: )"s},
      {"UdevEnvErrorBeforeActionError", Udev({{"ACTION", "jump"}, {"A", "b=c"}}),
       "cannot parse libudev event: invalid env data"s},
      // 40 bytes or fewer: not the udev format, whatever the prefix.
      {"UdevPrefixButOnly40Bytes", Udev({}), "Wrong uevent header"s},
      {"UdevPrefixOnly", "libudev\0"s, "Wrong uevent header"s},
      {"UdevPrefix41BytesIsUdevFormat", Udev({}) + "A", "unknow kobject action (got: )"s},

      // the kernel's own format
      {"KernelAdd", "add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=usb\0SEQNUM=7\0"s,
       Event("add", "/devices/x",
             {{"ACTION", "add"}, {"DEVPATH", "/devices/x"}, {"SUBSYSTEM", "usb"}, {"SEQNUM", "7"}})},
      {"KernelHeaderOnly", "remove@/devices/x\0"s, Event("remove", "/devices/x", {})},
      {"KernelHeaderWithoutNul", "change@/devices/x"s, Event("change", "/devices/x", {})},
      {"KernelPieceAfterLastNulIgnored", "bind@/d\0A=1\0B"s, Event("bind", "/d", {{"A", "1"}})},
      {"KernelLaterDuplicateWins", "unbind@/d\0A=1\0A=2\0"s, Event("unbind", "/d", {{"A", "2"}})},
      {"KernelEmptyPath", "move@\0"s, Event("move", "", {})},
      {"KernelActionNotLowerCased", "ADD@/d\0"s, "unknow kobject action (got: ADD)"s},
      {"KernelUnknownAction", "jump@/d\0"s, "unknow kobject action (got: jump)"s},
      {"KernelEmptyAction", "@/d\0"s, "unknow kobject action (got: )"s},
      {"KernelNoAtSign", "add/devices/x\0A=1\0"s, "Wrong uevent header"s},
      {"KernelTwoAtSigns", "add@/d@x\0"s, "Wrong uevent header"s},
      {"KernelEmptyMessage", ""s, "Wrong uevent header"s},
      {"KernelLeadingNul", "\0add@/d\0"s, "Wrong uevent header"s},
      {"KernelPieceWithoutEquals", "add@/d\0A=1\0B\0"s, "Wrong uevent env"s},
      {"KernelValueWithEquals", "add@/d\0A=b=c\0"s, "Wrong uevent env"s},
      {"KernelEmptyPiece", "add@/d\0\0"s, "Wrong uevent env"s},
      {"KernelActionErrorBeforeEnvError", "jump@/d\0B\0"s, "unknow kobject action (got: jump)"s},
  };
}

class ParseUeventTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseUeventTest, Parses) {
  const Case& c = GetParam();
  const auto got = ParseUevent(c.message);
  if (const auto* want = std::get_if<DeviceEvent>(&c.want)) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->action, want->action);
    EXPECT_EQ(got->kobj, want->kobj);
    EXPECT_EQ(got->env, want->env);
  } else {
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->action << " " << got->kobj;
    EXPECT_EQ(got.error().Text(), std::get<std::string>(c.want));
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ParseUeventTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(BuildUdevMessage, HeaderLayout) {
  const std::string msg = BuildUdevMessage({{"ACTION", "add"}});
  ASSERT_EQ(msg.size(), 40u + 11u);
  EXPECT_EQ(msg.substr(0, 8), "libudev\0"s);
  EXPECT_EQ(msg.substr(8, 4), "\xfe\xed\xca\xfe"s);
  std::uint32_t header = 0, offset = 0, length = 0;
  std::memcpy(&header, msg.data() + 12, 4);
  std::memcpy(&offset, msg.data() + 16, 4);
  std::memcpy(&length, msg.data() + 20, 4);
  EXPECT_EQ(header, 40u);
  EXPECT_EQ(offset, 40u);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(msg.substr(40), "ACTION=add\0"s);
}

}  // namespace
}  // namespace pelorix::platform::udev

// End-to-end tests of the hot-plug monitor on a real device-event netlink
// socket. Messages are injected into multicast group 2 the way udev sends
// them; every listener on the machine sees them, so each test only looks at
// events of its own device paths (and ctest runs these tests one at a time).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/udev/monitor.h"
#include "platform/udev/sender.h"

namespace pelorix::platform::udev {
namespace {

using namespace std::string_literals;
using Props = std::vector<std::pair<std::string, std::string>>;

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Seen {
  std::vector<DeviceEvent> events;
  std::vector<std::string> errors;
  bool ended = false;  // the end marker arrived
};

class NetlinkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = conn_.Connect(kUdevEvents);
    if (!st) GTEST_SKIP() << "cannot listen on the device-event netlink socket: " << st.error().Text();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = fmt::format("/devices/pelorix-test/{}-{}", ::getpid(), info->name());
    // Sending to a multicast group needs CAP_NET_ADMIN.
    auto sent = SendUevent("change@" + prefix_ + "/probe\0"s);
    if (!sent) GTEST_SKIP() << "cannot send to the device-event netlink groups: " << sent.error().Text();
  }

  void TearDown() override {
    monitor_.reset();
    log::SetSink(std::make_shared<log::FdSink>(2));
  }

  void StartMonitor() {
    auto matcher = getUdevMatcher();
    ASSERT_TRUE(matcher.has_value()) << matcher.error().Text();
    auto m = Monitor::Start(conn_, std::move(*matcher), handoff_);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    monitor_ = std::move(*m);
  }

  std::string Path(const std::string& name) const { return prefix_ + "/" + name; }

  // A udev-format event of this test's device `name`.
  void SendEvent(const std::string& action, const std::string& name, const std::string& type,
                 const SendOptions& options = {}) {
    Props props = {{"ACTION", action}, {"DEVPATH", Path(name)}, {"SUBSYSTEM", "usb"}};
    if (!type.empty()) props.emplace_back("DEVICETYPE", type);
    SendRaw(BuildUdevMessage(props), options);
  }

  void SendRaw(const std::string& message, const SendOptions& options = {}) {
    auto st = SendUevent(message, options);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // Marks the end of what the test sent: an event that passes the rules.
  void SendEnd() { SendEvent("add", "end", "LP"); }

  // Takes items until the end marker arrives; other devices' events are ignored.
  Seen CollectUntilEnd(Handoff& handoff) {
    Seen seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (auto item = handoff.Take({}, deadline)) {
      if (const auto* err = std::get_if<Error>(&*item)) {
        seen.errors.push_back(err->Text());
        continue;
      }
      auto& ev = std::get<DeviceEvent>(*item);
      if (ev.kobj == Path("end")) {
        seen.ended = true;
        break;
      }
      if (ev.kobj.starts_with(prefix_ + "/")) seen.events.push_back(std::move(ev));
    }
    return seen;
  }

  std::vector<std::string> Names(const Seen& seen) const {
    std::vector<std::string> out;
    for (const auto& ev : seen.events) out.push_back(ev.action + " " + ev.kobj.substr(prefix_.size() + 1));
    return out;
  }

  UeventConnection conn_;
  Handoff handoff_;
  std::unique_ptr<Monitor> monitor_;
  std::string prefix_;
};

TEST_F(NetlinkMonitorTest, HandsOverExactlyTheEventsTheRulesAdmit) {
  StartMonitor();
  struct Send {
    const char* action;
    const char* name;
    const char* type;
  };
  const std::vector<Send> sends = {
      {"add", "printer", "LP"},    {"add", "drawer", "HID"},     {"add", "usbhid", "USBHID"},
      {"remove", "drawer", "HID"}, {"remove", "printer", "LP"},  {"change", "printer", "LP"},
      {"bind", "drawer", "HID"},   {"unbind", "drawer", "HID"},  {"ADD", "shouting", "LP"},
      {"add", "lowercase", "hid"}, {"add", "untyped", ""},       {"move", "printer", "LP"},
      {"online", "printer", "LP"}, {"offline", "drawer", "HID"}, {"Remove", "mixedcase", "LP"},
  };
  for (const auto& s : sends) SendEvent(s.action, s.name, s.type);
  // The kernel's own format is understood as well (its action is not lower-cased).
  SendRaw("add@" + Path("kernel") + "\0ACTION=add\0DEVPATH="s + Path("kernel") + "\0DEVICETYPE=LP\0"s);
  SendRaw("ADD@" + Path("kernelcaps") + "\0DEVICETYPE=LP\0"s);
  SendEnd();

  const Seen seen = CollectUntilEnd(handoff_);
  ASSERT_TRUE(seen.ended);
  EXPECT_EQ(Names(seen), (std::vector<std::string>{"add printer", "add drawer", "add usbhid", "remove printer",
                                                   "add shouting", "remove mixedcase", "add kernel"}));
  EXPECT_EQ(seen.errors, std::vector<std::string>{"Unable to parse uevent, err: unknow kobject action (got: ADD)"});

  // The event carries every property, as sent.
  ASSERT_FALSE(seen.events.empty());
  const DeviceEvent& first = seen.events[0];
  EXPECT_EQ(first.env,
            (std::map<std::string, std::string>{
                {"ACTION", "add"}, {"DEVPATH", Path("printer")}, {"SUBSYSTEM", "usb"}, {"DEVICETYPE", "LP"}}));
  ASSERT_GE(seen.events.size(), 5u);
  EXPECT_EQ(seen.events[4].env.at("ACTION"), "ADD");
}

TEST_F(NetlinkMonitorTest, UnparsableMessagesAreReportedAndTheMonitorGoesOn) {
  StartMonitor();
  SendRaw(BuildUdevMessage({{"ACTION", "add"}, {"DEVPATH", Path("equals")}, {"DEVICETYPE", "LP=1"}}));
  std::string bad_magic = BuildUdevMessage({{"ACTION", "add"}, {"DEVPATH", Path("magic")}, {"DEVICETYPE", "LP"}});
  bad_magic[8] = '\x00';
  SendRaw(bad_magic);
  std::string bad_offset = BuildUdevMessage({{"ACTION", "add"}, {"DEVPATH", Path("offset")}, {"DEVICETYPE", "LP"}});
  const std::uint32_t past_end = static_cast<std::uint32_t>(bad_offset.size());
  std::memcpy(bad_offset.data() + 16, &past_end, sizeof past_end);
  SendRaw(bad_offset);
  SendRaw("garbage without an at sign");
  SendRaw("add@" + Path("kernelenv") + "\0DEVICETYPE\0"s);
  SendEvent("jump", "unknown", "LP");
  SendEvent("add", "after", "LP");
  SendEnd();

  const Seen seen = CollectUntilEnd(handoff_);
  ASSERT_TRUE(seen.ended);
  EXPECT_EQ(seen.errors, (std::vector<std::string>{
                             "Unable to parse uevent, err: cannot parse libudev event: invalid env data",
                             "Unable to parse uevent, err: cannot parse libudev event: magic number mismatch",
                             "Unable to parse uevent, err: cannot parse libudev event: invalid data offset",
                             "Unable to parse uevent, err: Wrong uevent header",
                             "Unable to parse uevent, err: Wrong uevent env",
                             "Unable to parse uevent, err: unknow kobject action (got: jump)",
                         }));
  EXPECT_EQ(Names(seen), std::vector<std::string>{"add after"});
}

TEST_F(NetlinkMonitorTest, ReportedErrorKeepsTheParserErrorAsCause) {
  StartMonitor();
  SendRaw(BuildUdevMessage({{"ACTION", "add"}, {"DEVPATH", Path("equals")}, {"DEVICETYPE", "a=b"}}));
  auto item = handoff_.Take({}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(item.has_value());
  const auto* err = std::get_if<Error>(&*item);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err->Cause(), nullptr);
  EXPECT_EQ(err->Cause()->Text(), "cannot parse libudev event: invalid env data");
}

TEST_F(NetlinkMonitorTest, MessagesOfNonRootSendersAreDroppedWithALogLine) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  StartMonitor();
  SendEvent("add", "forged", "LP", {.uid = 65534});
  SendEvent("add", "genuine", "LP", {.uid = 0});
  SendEnd();

  const Seen seen = CollectUntilEnd(handoff_);
  ASSERT_TRUE(seen.ended);
  EXPECT_EQ(Names(seen), std::vector<std::string>{"add genuine"});
  EXPECT_TRUE(seen.errors.empty());
  int dropped = 0;
  for (const auto& line : sink->Lines()) {
    if (line.ends_with(" Dropped uevent from non-root sender uid 65534\n")) ++dropped;
  }
  EXPECT_EQ(dropped, 1);
}

TEST_F(NetlinkMonitorTest, MessagesLargerThanAPageArriveWhole) {
  StartMonitor();
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const std::size_t size : {static_cast<std::size_t>(page) - 100, static_cast<std::size_t>(page),
                                 static_cast<std::size_t>(3 * page + 17)}) {
    SendRaw(BuildUdevMessage({{"ACTION", "add"},
                              {"DEVPATH", Path(std::to_string(size))},
                              {"DEVICETYPE", "LP"},
                              {"BIG", std::string(size, 'x')}}));
  }
  SendEnd();

  const Seen seen = CollectUntilEnd(handoff_);
  ASSERT_TRUE(seen.ended);
  EXPECT_TRUE(seen.errors.empty());
  ASSERT_EQ(seen.events.size(), 3u);
  EXPECT_EQ(seen.events[0].env.at("BIG").size(), static_cast<std::size_t>(page) - 100);
  EXPECT_EQ(seen.events[1].env.at("BIG").size(), static_cast<std::size_t>(page));
  EXPECT_EQ(seen.events[2].env.at("BIG"), std::string(static_cast<std::size_t>(3 * page + 17), 'x'));
  EXPECT_EQ(seen.events[2].env.at("DEVICETYPE"), "LP");
}

TEST_F(NetlinkMonitorTest, StopEndsAnIdleMonitor) {
  StartMonitor();
  monitor_->Stop();
  EXPECT_TRUE(monitor_->WaitFinished(std::chrono::milliseconds(0)));
  monitor_->Stop();  // a second stop is harmless
}

TEST_F(NetlinkMonitorTest, StopEndsAMonitorWaitingForItsConsumer) {
  StartMonitor();
  SendEvent("add", "untaken", "LP");
  SendEvent("add", "queued", "LP");
  // Nobody takes the event: the monitor waits in the hand-over until stopped.
  monitor_->Stop();
  EXPECT_TRUE(monitor_->WaitFinished(std::chrono::milliseconds(0)));
  EXPECT_FALSE(handoff_.Take({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).has_value())
      << "an item of a stopped monitor was still handed over";
}

TEST_F(NetlinkMonitorTest, ClosingTheConnectionNeverPullsTheSocketFromUnderTheMonitor) {
  StartMonitor();
  const int old_fd = conn_.fd();
  ASSERT_TRUE(conn_.Close().has_value());
  EXPECT_FALSE(conn_.Connected());
  EXPECT_EQ(conn_.fd(), -1);
  EXPECT_FALSE(conn_.Close().has_value());
  // New descriptors must not take the number of the socket the monitor reads.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  EXPECT_NE(pipes[0], old_fd);
  EXPECT_NE(pipes[1], old_fd);
  SendEvent("add", "afterclose", "LP");
  SendEnd();
  const Seen seen = CollectUntilEnd(handoff_);
  ::close(pipes[0]);
  ::close(pipes[1]);
  ASSERT_TRUE(seen.ended);
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(Names(seen), std::vector<std::string>{"add afterclose"});
}

TEST_F(NetlinkMonitorTest, ConnectionStates) {
  EXPECT_TRUE(conn_.Connected());
  EXPECT_GE(conn_.fd(), 0);
  EXPECT_FALSE(conn_.Connect(kUdevEvents).has_value()) << "a second connect must not leak the first socket";
  UeventConnection never;
  EXPECT_FALSE(never.Close().has_value());
  Handoff h;
  auto m = Monitor::Start(never, Matcher(), h);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "uevent connection is not open");
}

// A receive buffer that overflows while the consumer is busy makes the next
// peek fail: the monitor reports it and ends. A group of its own keeps the
// flood away from every other listener.
TEST_F(NetlinkMonitorTest, OverflowedReceiveBufferEndsTheMonitor) {
  constexpr std::uint32_t kPrivateGroup = 1u << 29;
  UeventConnection conn;
  ASSERT_TRUE(conn.Connect(kPrivateGroup).has_value());
  const int small = 1;
  if (::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small) != 0) {
    ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0) << std::strerror(errno);
  }
  auto everything = Matcher::FromJson(R"({"rules":[{}]})");
  ASSERT_TRUE(everything.has_value());
  Handoff handoff;
  auto m = Monitor::Start(conn, std::move(*everything), handoff);
  ASSERT_TRUE(m.has_value());

  const std::string filler(2000, 'x');
  for (int i = 0; i < 200; ++i) {
    auto st = SendUevent(BuildUdevMessage({{"ACTION", "add"}, {"DEVPATH", Path(std::to_string(i))}, {"F", filler}}),
                         {.groups = kPrivateGroup});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::vector<std::string> errors;
  int events = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (auto item = handoff.Take({}, deadline)) {
    if (const auto* err = std::get_if<Error>(&*item)) {
      errors.push_back(err->Text());
      break;
    }
    ++events;
  }
  EXPECT_LT(events, 200);
  EXPECT_EQ(errors, std::vector<std::string>{"Unable to check available uevent, err: No buffer space available"});
  EXPECT_TRUE((*m)->WaitFinished(std::chrono::seconds(20)));
  EXPECT_FALSE(handoff.Take({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).has_value());
}

}  // namespace
}  // namespace pelorix::platform::udev

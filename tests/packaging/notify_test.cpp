// The service-manager notifications, received on a real unix datagram socket
// that stands in for the service manager's notification socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "platform/systemd/notify.h"
#include "temp_dir.h"

namespace pelorix::platform::systemd {
namespace {

// Each test points environment variables at a socket or a process id, calls the notifiers or
// WatchdogInterval, and looks at what arrives, what is logged or what is returned. NotifySocket is
// the receiving end and has to be bound before a notifier runs, or the datagram has nowhere to go.
// The environment and the log sink belong to the whole process, so the tests put both back when
// they are done.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the copy that stops one byte short keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // The result is kept in a flag because a constructor can't use ASSERT macros; each test
    // asserts bound() before it relies on the socket.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }

  // The next datagram, or "" when none arrives within the wait.
  std::string Receive(int wait_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both are reported as an empty string.
    if (poll(&p, 1, wait_ms) != 1) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so no variable leaks into the next test of the process.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
  pelorix::testing::TempDir dir_;
};

TEST_F(NotifyTest, EachCallSendsItsStateAndKeepsTheSocketForLaterPings) {
  NotifySocket sock((dir_ / "notify").string());
  ASSERT_TRUE(sock.bound());
  setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);

  struct Step {
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {NotifyReady, "READY=1"},
      {NotifyWatchdog, "WATCHDOG=1"},
      {NotifyWatchdog, "WATCHDOG=1"},
      {NotifyStopping, "STOPPING=1"},
  };
  for (const auto& step : steps) {
    step.call();
    // Reading after every call ties each datagram to its step; the repeated WATCHDOG=1 shows that
    // a second ping is sent too.
    EXPECT_EQ(sock.Receive(), step.expected);
  }
  // The environment is left in place: a watchdog ping after READY still reaches the manager.
  EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST_F(NotifyTest, WithoutNotifySocketNothingIsSent) {
  NotifySocket sock((dir_ / "notify").string());
  ASSERT_TRUE(sock.bound());
  unsetenv("NOTIFY_SOCKET");
  NotifyReady();
  NotifyWatchdog();
  NotifyStopping();
  // The wait runs out in full whenever this test passes, hence 200 ms instead of the default 2000.
  EXPECT_EQ(sock.Receive(200), "");
}

class CapturingSink final : public log::Sink {
 public:
  // The view is copied into a string, as it need not stay valid after the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST_F(NotifyTest, UnreachableSocketIsLoggedOnceNotAtEveryPing) {
  // The manager's socket went away: the agent keeps running and does not
  // flood the log with one line per pass.
  auto sink = std::make_shared<CapturingSink>();
  log::SetSink(sink);
  setenv("NOTIFY_SOCKET", (dir_ / "missing").c_str(), 1);
  NotifyReady();
  NotifyWatchdog();
  NotifyWatchdog();
  // Logging goes back to standard error before the assertions, because a failing ASSERT returns at
  // once and would leave the capturing sink installed.
  log::SetSink(std::make_shared<log::FdSink>(2));
  // Three failed sends leave one line, and it names READY=1, the first of them. ASSERT guards the
  // index below.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("READY=1"), std::string::npos) << sink->lines[0];
}

TEST_F(NotifyTest, WatchdogIntervalFollowsTheManagersSettings) {
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    std::optional<std::chrono::microseconds> expected;
  };
  const std::string self = std::to_string(getpid());
  // The setting is in microseconds, so 30000000 gives 30 seconds. An unset process id or our own
  // accepts it, another one yields no interval, and so do zero and text that isn't a number.
  const std::vector<Case> cases = {
      {nullptr, "", std::nullopt},
      {"30000000", "", std::chrono::seconds(30)},
      {"30000000", self, std::chrono::seconds(30)},
      {"30000000", std::to_string(getpid() + 1), std::nullopt},  // meant for another process
      {"0", "", std::nullopt},
      {"garbage", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid=" + c.pid);
    if (c.usec)
      setenv("WATCHDOG_USEC", c.usec, 1);
    else
      unsetenv("WATCHDOG_USEC");
    // Both variables are set or cleared for every row; otherwise the foreign process id of the
    // fourth row would still be there for the fifth and could hide why that one has no interval.
    if (!c.pid.empty())
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else
      unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogInterval(), c.expected);
  }
}

}  // namespace
}  // namespace pelorix::platform::systemd

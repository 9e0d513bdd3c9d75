/*
 * Checks the syslog client against real unix sockets in a temporary directory. LoggerSocket plays
 * the system logger, for datagrams or for a stream; a test dials it, writes, and matches the
 * received bytes against HeaderPattern plus the message. The kernel queues what was sent, so one
 * thread can write first and read afterwards. The later tests replace or remove the socket while
 * the client still holds its connection.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "base/log.h"
#include "platform/syslog/syslog.h"
#include "temp_dir.h"

namespace pelorix::platform {
namespace {

// A unix socket bound in a temporary directory, as a system logger listens.
class LoggerSocket {
 public:
  // Uses EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in
  // a constructor.
  LoggerSocket(const std::filesystem::path& path, int type) : path_(path) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts an overlong path to fit sun_path and still ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // Limits a receive to 5 s, so a lost message fails the test instead of blocking it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Closing does not remove the socket's file. Without the unlink, a second LoggerSocket at the
  // same path could not bind.
  ~LoggerSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // One datagram ("" after the timeout).
  std::string Receive() const {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything a stream client sends until `bytes` have arrived.
  std::string AcceptAndRead(std::size_t bytes) const {
    // The connection may already be waiting in the listen queue with its data sent, so this works
    // after the client has written.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c, 0);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    // A stream keeps no message boundaries and one message may arrive in parts. The loop also ends
    // when the client closes, an error occurs or the timeout passes.
    while (out.size() < bytes) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// "<5>Mmm dd hh:mm:ss pelorix[PID]: " with this month and process id.
std::string HeaderPattern() {
  // The pattern fixes the month and process id but leaves the day and time open, so a clock tick
  // between writing and matching does no harm. The day is two characters wide, padded with a
  // blank: " 5" or "17".
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char month[8];
  std::strftime(month, sizeof month, "%b", &tm);
  return std::string("<5>") + month + " [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] pelorix\\[" +
         std::to_string(::getpid()) + "\\]: ";
}

TEST(Syslog, DatagramMessageInTheLocalForm) {
  testing::TempDir dir;
  LoggerSocket logger(dir / "log", SOCK_DGRAM);
  // The first path does not exist, so Dial has to pass over it and take the second.
  auto syslog = Syslog::Dial({.socketPaths = {(dir / "missing").string(), (dir / "log").string()}});
  ASSERT_TRUE(syslog.has_value()) << syslog.error().Text();
  EXPECT_EQ((*syslog)->Address(), (dir / "log").string() + " (datagram)");

  ASSERT_TRUE((*syslog)->Write("with line feed\n").has_value());
  // Both messages must arrive with exactly one line feed, whether or not the caller supplied it.
  EXPECT_TRUE(std::regex_match(logger.Receive(), std::regex(HeaderPattern() + "with line feed\n")));
  ASSERT_TRUE((*syslog)->Write("without").has_value());
  EXPECT_TRUE(std::regex_match(logger.Receive(), std::regex(HeaderPattern() + "without\n")));

  // Through the process logger: the log line with its own date and time.
  log::SetSink(std::make_shared<SyslogSink>(*syslog));
  log::Println("two", "values");
  // Logging goes back to standard error before the checks, so later log lines do not go to this
  // test's socket.
  log::SetSink(std::make_shared<log::FdSink>(2));
  const std::string got = logger.Receive();
  EXPECT_TRUE(std::regex_match(
      got, std::regex(HeaderPattern() + "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} two values\n")))
      << got;
}

TEST(Syslog, StreamSocketWhenDatagramIsRefused) {
  testing::TempDir dir;
  LoggerSocket logger(dir / "log", SOCK_STREAM);
  auto syslog = Syslog::Dial({.socketPaths = {(dir / "log").string()}});
  ASSERT_TRUE(syslog.has_value()) << syslog.error().Text();
  EXPECT_EQ((*syslog)->Address(), (dir / "log").string() + " (stream)");
  ASSERT_TRUE((*syslog)->Write("over a stream").has_value());
  const std::string expected_size_probe = (*syslog)->Format("over a stream");
  // Format is called just for its length, which tells the reader when to stop. Its text is not
  // compared, as the time in it may differ from that of the message sent.
  const std::string got = logger.AcceptAndRead(expected_size_probe.size());
  EXPECT_TRUE(std::regex_match(got, std::regex(HeaderPattern() + "over a stream\n"))) << got;
}

TEST(Syslog, FirstSocketInOrderWinsAndNoneIsAnError) {
  testing::TempDir dir;
  LoggerSocket first(dir / "a", SOCK_DGRAM);
  LoggerSocket second(dir / "b", SOCK_DGRAM);
  auto syslog = Syslog::Dial({.socketPaths = {(dir / "a").string(), (dir / "b").string()}});
  ASSERT_TRUE(syslog.has_value());
  EXPECT_EQ((*syslog)->Address(), (dir / "a").string() + " (datagram)");

  // Neither path can be connected to: one does not exist and the other is a directory.
  auto none = Syslog::Dial({.socketPaths = {(dir / "x").string(), dir.path().string()}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Unix syslog delivery error");
}

TEST(Syslog, ReconnectsOnceWhenASendFails) {
  testing::TempDir dir;
  // Held by pointer so that the test can destroy the socket, and with it the file, partway
  // through.
  auto logger = std::make_unique<LoggerSocket>(dir / "log", SOCK_DGRAM);
  auto syslog = Syslog::Dial({.socketPaths = {(dir / "log").string()}});
  ASSERT_TRUE(syslog.has_value());
  // The logger restarts: the old socket is gone, a new one listens at the same path.
  logger.reset();
  LoggerSocket restarted(dir / "log", SOCK_DGRAM);
  // The client's connection still leads to the destroyed socket, so this one call has to notice
  // the failure, connect to the path again and resend.
  ASSERT_TRUE((*syslog)->Write("after restart").has_value());
  EXPECT_TRUE(std::regex_match(restarted.Receive(), std::regex(HeaderPattern() + "after restart\n")));
}

TEST(Syslog, SendFailsWhenTheLoggerIsGoneForGood) {
  testing::TempDir dir;
  auto logger = std::make_unique<LoggerSocket>(dir / "log", SOCK_DGRAM);
  auto syslog = Syslog::Dial({.socketPaths = {(dir / "log").string()}});
  ASSERT_TRUE(syslog.has_value());
  // Nothing is bound at the path afterwards, so a reconnect fails too and Write must return the
  // error.
  logger.reset();
  EXPECT_FALSE((*syslog)->Write("lost").has_value());
}

}  // namespace
}  // namespace pelorix::platform

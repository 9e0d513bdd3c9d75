#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"

namespace pelorix {
namespace {

TEST(Quote, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x7f", R"("\x7f")"},
      {"bad \xff utf8", R"("bad \xff utf8")"},
      {"\xc3\xa6\xc3\xb8\xc3\xa5", "\"\xc3\xa6\xc3\xb8\xc3\xa5\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Error, CodedErrorsRenderAsException) {
  EXPECT_EQ(Error::Coded(504, "channel/connection is not open").Text(),
            R"(Exception (504) Reason: "channel/connection is not open")");
  EXPECT_EQ(Error::Coded(404, "NOT_FOUND - no queue 'q' in vhost '/'").Text(),
            R"(Exception (404) Reason: "NOT_FOUND - no queue 'q' in vhost '/'")");
}

TEST(Error, WrapKeepsCauseAndJoinsText) {
  const Error inner = Error::Coded(403, "x");
  const Error outer = Error::Wrap("wrong udev rule syntax, err: ", inner);
  EXPECT_EQ(outer.Text(), R"(wrong udev rule syntax, err: Exception (403) Reason: "x")");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Code(), 403);
}

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(Log, LinesCarryTimestampAndOneLineFeed) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  log::Line("No internet connection");
  log::Line("Written 1 bytes\n");
  log::Println("Finding HID error: ", Error("device not found"));
  log::Println("Failed to connect to message queue:", 42);
  log::SetSink(std::make_shared<log::FdSink>(2));
  ASSERT_EQ(sink->lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : sink->lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  EXPECT_EQ(sink->lines[0].substr(20), "No internet connection\n");
  EXPECT_EQ(sink->lines[1].substr(20), "Written 1 bytes\n");
  EXPECT_EQ(sink->lines[2].substr(20), "Finding HID error:  device not found\n");
  EXPECT_EQ(sink->lines[3].substr(20), "Failed to connect to message queue: 42\n");
}

TEST(Clock, StopWakesASleeperAtOnce) {
  StopSignal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  t.join();
}

TEST(Clock, FakeClockSleepEndsWhenAdvancedPastDeadline) {
  FakeClock clock;
  StopSignal stop;
  bool done = false;
  std::thread t([&] { done = clock.SleepFor(std::chrono::seconds(5), stop); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(4));
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(done);
}

// A flag set by another thread, waited for through the annotated mutex.
class Flag {
 public:
  void Set() {
    MutexLock lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    MutexLock lock(mu_);
    mu_.Await(cv_, this, &Flag::IsSet);
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return mu_.AwaitFor(cv_, this, &Flag::IsSet, timeout);
  }

 private:
  bool IsSet() const REQUIRES(mu_) { return set_; }
  Mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

TEST(Mutex, AwaitReturnsWithTheLockHeldOnceTheConditionHolds) {
  Flag flag;
  EXPECT_FALSE(flag.WaitFor(std::chrono::milliseconds(20)));
  std::thread setter([&] { flag.Set(); });
  flag.Wait();
  setter.join();
  EXPECT_TRUE(flag.WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pelorix

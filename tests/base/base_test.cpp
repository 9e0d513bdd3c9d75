/*
 * Tests the base helpers on their own: quoting, SHA-256, errors, logging, clocks and the mutex.
 * The text helpers are compared with exact expected strings. The log test swaps the process-wide
 * sink for one that captures lines and must put it back, while the clock and mutex tests use a
 * second thread and join it before they end.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/sha256.h"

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

// The standard's test vectors, and a long input fed in pieces that cross
// the block boundaries.
TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 pieces;
  // The piece size runs from 1 to 97 and starts over, as 97 % 97 + 1 is 1. The offset moves by the
  // old size before the size changes, so no byte is skipped or fed twice, and substr shortens the
  // last piece.
  for (std::size_t at = 0, n = 1; at < million.size(); at += n, n = n % 97 + 1) {
    pieces.Update(std::string_view(million).substr(at, n));
  }
  const auto digest = pieces.Final();
  // The first and last bytes of the one-shot digest above, "cd" and "d0".
  EXPECT_EQ(digest[0], 0xcd);
  EXPECT_EQ(digest[31], 0xd0);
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
  // Wrap adds no separator of its own; the ": " belongs to the prefix.
  EXPECT_EQ(outer.Text(), R"(wrong udev rule syntax, err: Exception (403) Reason: "x")");
  // ASSERT stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Code(), 403);
}

class CaptureSink : public log::Sink {
 public:
  // Copies the text, because a string_view does not own the characters it refers to.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(Log, LinesCarryTimestampAndOneLineFeed) {
  // The test keeps its own reference, so the lines can still be read after the sink has been
  // replaced.
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  log::Line("No internet connection");
  log::Line("Written 1 bytes\n");
  log::Println("Finding HID error: ", Error("device not found"));
  log::Println("Failed to connect to message queue:", 42);
  // Restored before the first ASSERT, which could leave the test early with the capturing sink
  // still installed.
  log::SetSink(std::make_shared<log::FdSink>(2));
  ASSERT_EQ(sink->lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : sink->lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  // The stamp is 20 characters long: 10 for the date, a blank, 8 for the time and another blank.
  EXPECT_EQ(sink->lines[0].substr(20), "No internet connection\n");
  EXPECT_EQ(sink->lines[1].substr(20), "Written 1 bytes\n");
  // Println puts a blank between its values, so a prefix that already ends in one gives two.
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
  // False means the sleep was cut short by the stop. The 5 s bound leaves room for a slow machine
  // yet is far below the hour asked for.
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
  // Advancing has to wait for the sleeper: a sleep begun after the clock moved would count its 5 s
  // from the later time and not end. 4 s and 1 s land exactly on the deadline, which counts as
  // reached.
  clock.Advance(std::chrono::seconds(4));
  clock.Advance(std::chrono::seconds(1));
  t.join();
  // done is a plain bool; reading it here is sound because the join comes first.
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
    // The condition is tested under the lock, so a Set that came before the Wait is not lost.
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
  // With a zero timeout the result rests on the flag alone, which is already set.
  EXPECT_TRUE(flag.WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pelorix

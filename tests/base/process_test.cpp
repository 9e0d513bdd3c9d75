/*
 * Runs real programs through RunProcess and checks what comes back: output, exit status, signal
 * and errors. A program that ran gives a result even if it failed or was killed, while one that
 * could not be started gives an error. The tests that end a child early use commands that sleep
 * for 30 s and demand a return well before that. The last one also follows a grandchild through
 * /proc to see that it was ended as well.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

#include "platform/process/process.h"
#include "temp_dir.h"

namespace pelorix::platform {
namespace {

TEST(Process, CapturesOutputAndStatus) {
  // The shell's printf turns \0 into a NUL byte, so the output is three bytes long and is compared
  // with an explicit length.
  auto r = RunProcess({"sh", "-c", "printf 'a\\0b'; echo err >&2; exit 3"}, {.capture_stderr = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out, std::string("a\0b", 3));
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->StatusText(), "exit status 3");
  // RunChecked turns a nonzero exit status into an error, where RunProcess reports it as a plain
  // result.
  auto c = RunChecked({"false"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "exit status 1");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  testing::TempDir dir;
  // A shell would create one file through the command substitution and the other through the
  // command after the semicolon. Passed as a plain argument, the text comes back unchanged.
  const std::string evil = "$(touch " + (dir / "pwned").string() + "); touch " + (dir / "pwned2").string();
  auto r = RunProcess({"printf", "%s", evil});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, evil);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));
}

TEST(Process, MissingProgramIsAStartError) {
  auto r = RunProcess({"pelorix-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exec: \"pelorix-no-such-program\": executable file not found in $PATH");
}

TEST(Process, StdinIsTheNullDevice) {
  // Without arguments cat copies its input, so it ends at once with no output only if it meets end
  // of file.
  auto r = RunProcess({"cat"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->out, "");
}

TEST(Process, TimeoutKillsAHangingChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProcess({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->Success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Process, StopRequestKillsTheChild) {
  StopSignal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.RequestStop();
  });
  auto r = RunProcess({"sleep", "30"}, {.stop = &stop});
  // Joined before the ASSERT, since leaving the test with a joinable thread would terminate the
  // program.
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGKILL);
}

// True once `pid` has ended (gone, or a zombie waiting for its parent).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads like "123 (sleep) Z 1". The name in parentheses may itself hold blanks and
  // parentheses, so the last ") " is sought and the state is the character after it.
  const auto paren = line.rfind(") ");
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(Process, LimitsEndTheWholeProcessGroup) {
  using namespace std::chrono_literals;
  // The child starts a program of its own that keeps the output pipe open.
  const std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
  enum class End { kFakeClockPasses, kStop, kRealLimit };
  for (const End end : {End::kFakeClockPasses, End::kStop, End::kRealLimit}) {
    SCOPED_TRACE(static_cast<int>(end));
    FakeClock fake;
    StopSignal stop;
    ProcessOptions o{.stop = &stop};
    if (end == End::kRealLimit) {
      o.timeout = 300ms;
    } else {
      o.timeout = 60s;
      o.clock = &fake;
    }
    const auto start = std::chrono::steady_clock::now();
    // RunProcess blocks until the child ends, so it runs on another thread while this one moves
    // the clock or requests the stop.
    auto run = std::async(std::launch::async, [&] { return RunProcess(argv, o); });
    if (end != End::kRealLimit) {
      // Real time does not count: only the injected clock does.
      EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout);
      if (end == End::kStop) {
        stop.RequestStop();
      } else {
        // 59 s of the 60 s limit must not end the run; the last second must.
        fake.Advance(59s);
        EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
        fake.Advance(1s);
      }
    }
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto r = run.get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->signal, SIGKILL);
    // Both kinds of limit count as a timeout, a stop request does not, though SIGKILL ends the
    // child in all three cases.
    EXPECT_EQ(r->timed_out, end != End::kStop);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // atoi gives 0 for output without a number, which the next check rejects.
    const pid_t sleeper = std::atoi(r->out.c_str());
    ASSERT_GT(sleeper, 0) << r->out;
    // The init process reaps it; until then it may linger as a zombie.
    const StopSignal pause;
    bool ended = Ended(sleeper);
    // At most 500 pauses of 10 ms, about 5 s. Nothing requests a stop on this signal, so the wait
    // is a plain delay.
    for (int i = 0; i < 500 && !ended; ++i) {
      (void)pause.WaitFor(10ms);
      ended = Ended(sleeper);
    }
    EXPECT_TRUE(ended) << "the child's own child still runs";
  }
}

}  // namespace
}  // namespace pelorix::platform

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "temp_dir.h"

namespace pelorix::platform {
namespace {

TEST(Process, CapturesOutputAndStatus) {
  auto r = RunProcess({"sh", "-c", "printf 'a\\0b'; echo err >&2; exit 3"}, {.capture_stderr = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out, std::string("a\0b", 3));
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->StatusText(), "exit status 3");
  auto c = RunChecked({"false"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "exit status 1");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  testing::TempDir dir;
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
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGKILL);
}

}  // namespace
}  // namespace pelorix::platform

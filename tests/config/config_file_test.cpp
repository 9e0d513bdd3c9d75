/*
 * Checks how the configuration file is created and rewritten, down to its exact bytes, permission
 * bits, error texts and log lines. The tests work on real files in temporary directories and
 * provoke failures with a missing file or directory, a file size limit, values that cannot be
 * stored, and SIGKILL. After a failure they look at the old content or at files left behind as
 * well as at the returned error. The umask and the size limit belong to the whole process, so both
 * are put back before the results are checked.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "child.h"
#include "config/config.h"
#include "config/env_file.h"
#include "log_capture.h"
#include "rewriter_values.h"
#include "temp_dir.h"

namespace pelorix::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Spelled out here instead of taken from InitialContent, so a change to the defaults shows up as a
// failing test.
const char kInitial[] =
    "PELORIX_IDENTIFIER=\nPELORIX_ACTIVATION_CODE=\nPELORIX_PELORIX_ID=0\nPELORIX_CONNECTION_STRING=\n"
    "PELORIX_PERIPHERALS=\nPELORIX_TOKEN=\n";

// Makes writes beyond `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  // The limit holds for every file this process writes, so an instance should enclose only the
  // call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; with the signal ignored, the write returns an error
    // instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit goes down, because a lowered hard limit could not be raised again
    // without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back first: with the handler restored before it, a large write in between could
  // end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // Looks at the name itself and does not follow a symbolic link, so a test with a link has to
  // pass the real file.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in the directory other than the given ones (leftover temporary files).
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& expected) {
  // The order of a directory listing is unspecified, so the callers test only whether this is
  // empty.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), n) == expected.end()) out.push_back(n);
  }
  return out;
}

// A record with the six written fields, in the order of the file's lines.
Config Record(std::string identifier, std::string activationCode, std::int64_t pelorixId, std::string connectionString,
              std::vector<std::string> peripherals, std::string token) {
  // The remaining fields keep their defaults.
  Config c;
  c.Identifier = std::move(identifier);
  c.ActivationCode = std::move(activationCode);
  c.PelorixId = pelorixId;
  c.ConnectionString = std::move(connectionString);
  c.Peripherals = std::move(peripherals);
  c.Token = std::move(token);
  return c;
}

Status Write(const fs::path& dir, const testvalues::Values& v) { return WriteConfig(dir, testvalues::AsConfig(v)); }

std::string Render(const testvalues::Values& v) {
  auto r = RenderConfig(testvalues::AsConfig(v));
  // ASSERT cannot be used in a function that returns a value; a failure is recorded and the caller
  // goes on with an empty string.
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TEST(CreateConfig, WritesTheInitialContentReadableByTheOwnerOnly) {
  // 0600 has no bits that any of these masks clears, so the expected mode is the same for all
  // three; a umask of 0 would expose a file created with wider access.
  for (mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    // Put back right after the call, before an ASSERT can leave the test and pass the mask on to
    // later ones.
    const mode_t old = ::umask(umask_value);
    const Status s = CreateConfig(dir.path());
    ::umask(old);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    const std::string content = ReadFile(dir / "pelorix.conf");
    EXPECT_EQ(content, kInitial);
    // The six lines have 20, 25, 21, 27, 21 and 15 bytes.
    EXPECT_EQ(content.size(), 129u);
    EXPECT_EQ(InitialContent(), kInitial);
    EXPECT_EQ(ModeOf(dir / "pelorix.conf"), 0600) << "umask " << umask_value;
    EXPECT_TRUE(Others(dir.path(), {"pelorix.conf"}).empty());
  }
}

TEST(CreateConfig, NeverReplacesAnExistingFile) {
  TempDir dir;
  dir.Write("pelorix.conf", "PELORIX_TOKEN=keep\n");
  LogCapture log;
  const Status s = CreateConfig(dir.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "create " + (dir / "pelorix.conf").string() + ": file exists");
  EXPECT_EQ(ReadFile(dir / "pelorix.conf"), "PELORIX_TOKEN=keep\n");
  EXPECT_TRUE(Others(dir.path(), {"pelorix.conf"}).empty());
}

TEST(CreateConfig, FailuresAreLoggedReturnedAndLeaveNoFile) {
  {
    TempDir dir;
    LogCapture log;
    const Status s = CreateConfig(dir / "missing");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "open " + (dir / "missing" / "pelorix.conf").string() + ": no such file or directory");
    // The newline in the search text requires the message to end its log line, with nothing
    // appended.
    EXPECT_NE(log.Text().find(s.error().Text() + "\n"), std::string::npos) << log.Text();
  }
  {
    // The initial content cannot be written: an error, and no partial file.
    TempDir dir;
    LogCapture log;
    Status s;
    {
      // Less than the 129 bytes of the initial content, so the write breaks off inside the third
      // line.
      FileSizeLimit limit(50);
      // The status is declared outside the block so that the limit is lifted before anything is
      // checked or printed.
      s = CreateConfig(dir.path());
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "write " + (dir / "pelorix.conf").string() + ": file too large");
    EXPECT_NE(log.Text().find(s.error().Text()), std::string::npos);
    EXPECT_TRUE(Others(dir.path(), {}).empty());
  }
}

TEST(WriteConfig, ReplacesTheWholeContentWithSixPlainLines) {
  TempDir dir;
  // The old file has 191 bytes and the new one 179, so writing over it without truncating would
  // leave a tail; the key and the remark added by hand must both go.
  dir.Write("pelorix.conf", std::string(kInitial) + "PELORIX_CORE_API_URL=http://by-hand/\n# a long trailing remark\n");
  ASSERT_TRUE(
      WriteConfig(dir.path(), Record("dev", "AC", 42, "amqp://u:p@h:5672/v", {"0fe6811e", "0dd4023b"}, "t.k-n_1="))
          .has_value());
  EXPECT_EQ(ReadFile(dir / "pelorix.conf"),
            "PELORIX_IDENTIFIER=dev\nPELORIX_ACTIVATION_CODE=AC\nPELORIX_PELORIX_ID=42\n"
            "PELORIX_CONNECTION_STRING=amqp://u:p@h:5672/v\nPELORIX_PERIPHERALS=0fe6811e,0dd4023b\n"
            "PELORIX_TOKEN=t.k-n_1=\n");
  // Empty fields and an empty list still get their lines: the file has six of them whatever the
  // record holds.
  ASSERT_TRUE(WriteConfig(dir.path(), Record("d", "", 0, "", {}, "")).has_value());
  EXPECT_EQ(ReadFile(dir / "pelorix.conf"),
            "PELORIX_IDENTIFIER=d\nPELORIX_ACTIVATION_CODE=\nPELORIX_PELORIX_ID=0\nPELORIX_CONNECTION_STRING=\n"
            "PELORIX_PERIPHERALS=\nPELORIX_TOKEN=\n");
  EXPECT_TRUE(Others(dir.path(), {"pelorix.conf"}).empty());
}

// WriteConfig only rewrites a file that is there; making one is left to CreateConfig.
TEST(WriteConfig, MissingFileIsAnErrorAndNotCreated) {
  TempDir dir;
  LogCapture log;
  const Status s = WriteConfig(dir.path(), Record("d", "", 0, "", {}, ""));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "open " + (dir / "pelorix.conf").string() + ": no such file or directory");
  EXPECT_NE(log.Text().find(s.error().Text()), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "pelorix.conf"));
}

TEST(WriteConfig, KeepsModeOwnerAndSymbolicLink) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const fs::path real = dir / "real" / "pelorix.conf";
  dir.Write("real/pelorix.conf", kInitial);
  // Differs from the 0600 of a newly created file, so a mode that was not carried over is noticed,
  // and has no group or other bits that a rewrite would remove.
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  // Giving a file to another user takes root, so ownership is checked only in such a run.
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0);
  }
  // The target is relative to the directory of the link. A rewrite that renamed a new file over
  // the link would leave a regular file here and the old content in `real`.
  fs::create_symlink("real/pelorix.conf", dir / "pelorix.conf");

  ASSERT_TRUE(WriteConfig(dir.path(), Record("dev", "AC", 1, "", {}, "tok")).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "pelorix.conf"));
  EXPECT_EQ(ReadFile(real),
            "PELORIX_IDENTIFIER=dev\nPELORIX_ACTIVATION_CODE=AC\nPELORIX_PELORIX_ID=1\n"
            "PELORIX_CONNECTION_STRING=\nPELORIX_PERIPHERALS=\nPELORIX_TOKEN=tok\n");
  EXPECT_EQ(ModeOf(real), 0700);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // Looks beside the real file, in the directory the link leads to.
  EXPECT_TRUE(Others(dir / "real", {"pelorix.conf"}).empty());
}

TEST(WriteConfig, DropsGroupAndOtherAccessAndSaysSoOnce) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Each result is the old mode with only the owner's bits kept: 0755 becomes 0700 and 0640
  // becomes 0600.
  const Case cases[] = {
      {0600, 0600}, {0640, 0600}, {0644, 0600}, {0666, 0600}, {0604, 0600}, {0660, 0600}, {0700, 0700}, {0755, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    TempDir dir;
    dir.Write("pelorix.conf", kInitial);
    const fs::path file = dir / "pelorix.conf";
    // Set explicitly, since chmod is not subject to the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    LogCapture log;
    ASSERT_TRUE(WriteConfig(dir.path(), Record("dev", "AC", 1, "", {}, "secret-token")).has_value());
    EXPECT_EQ(ModeOf(file), c.after);
    // The second rewrite finds the mode already narrowed and must log nothing more.
    ASSERT_TRUE(WriteConfig(dir.path(), Record("dev", "AC", 1, "", {}, "secret-token-2")).has_value());
    EXPECT_EQ(ModeOf(file), c.after);
    const std::string line = fmt::format("Removed group and other access to {}: mode {:04o} is now {:04o}\n",
                                         file.string(), c.before, c.after);
    // Said by the rewrite that removed it, and only then: one line after its timestamp.
    const std::string text = log.Text();
    if (c.before == c.after) {
      EXPECT_EQ(text, "");
    } else {
      ASSERT_GT(text.size(), 20u) << text;
      // The first 20 characters are the timestamp. Comparing all the rest shows that there is
      // exactly one line and that no token got into the log.
      EXPECT_EQ(text.substr(20), line);
    }
  }
}

TEST(WriteConfig, FailedWriteIsAnErrorAndKeepsTheOldFile) {
  TempDir dir;
  dir.Write("pelorix.conf", kInitial);
  LogCapture log;
  Status s;
  {
    // The old content of 129 bytes is within this limit; the expected error needs the long values
    // to render to more than 200.
    FileSizeLimit limit(200);
    s = Write(dir.path(), testvalues::Long());
  }
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "write " + (dir / "pelorix.conf").string() + ": file too large");
  EXPECT_NE(log.Text().find(s.error().Text()), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "pelorix.conf"), kInitial);
  EXPECT_TRUE(Others(dir.path(), {"pelorix.conf"}).empty());
}

TEST(WriteConfig, SpecialValuesReadBackUnchanged) {
  // These are characters with a meaning in env files: comment signs, variable references, quotes,
  // blanks at the ends, line breaks, backslashes and the words of the syntax itself. None contains
  // a comma, which would separate entries in the peripherals line.
  const std::vector<std::string> values = {
      "a#b",
      "#leading hash",
      "trailing#",
      "pa$$word",
      "$HOME",
      "${PELORIX_IDENTIFIER}",
      "\\$X",
      "'single'",
      "\"double\"",
      "'",
      "\"",
      "it's",
      "\"x\"#\"y\"",
      "' #'",
      " leading blank",
      "trailing blank ",
      "  ",
      "tab\tinside",
      "line\nbreak",
      "ends in cr\r",
      "back\\slash\\n",
      "mixed \"q\" #h $D \\ end ",
      "export",
      "=",
      "a:b=c",
      "\xC2\xA0nbsp\xC2\xA0",
  };
  for (const std::string& v : values) {
    TempDir dir;
    dir.Write("pelorix.conf", kInitial);
    // Every text field gets the value.
    ASSERT_TRUE(WriteConfig(dir.path(), Record(v, v, 7, v, {v}, v)).has_value()) << v;
    auto parsed = ReadEnvFile(dir / "pelorix.conf");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    for (const char* key :
         {"PELORIX_IDENTIFIER", "PELORIX_ACTIVATION_CODE", "PELORIX_CONNECTION_STRING", "PELORIX_TOKEN"}) {
      EXPECT_EQ(parsed->at(key), v) << key << " in\n" << ReadFile(dir / "pelorix.conf");
    }
    EXPECT_EQ(parsed->at("PELORIX_PERIPHERALS"), v);
    EXPECT_EQ(parsed->at("PELORIX_PELORIX_ID"), "7");
    // A line break inside a value must not turn into an additional key.
    EXPECT_EQ(parsed->size(), 6u);
  }
}

TEST(WriteConfig, ValuesThatCannotReadBackAreRefusedAndKeepTheOldFile) {
  const std::vector<std::string> values = {
      std::string("nul\0byte", 8), std::string(kMaxLineBytes, 'x'),  // the line would exceed the reader's limit
      "\"\"''#c#d",                                                  // no quoting keeps every piece of this comment cut
  };
  for (const std::string& v : values) {
    TempDir dir;
    dir.Write("pelorix.conf", kInitial);
    LogCapture log;
    const Status s = WriteConfig(dir.path(), Record("dev", "", 0, "", {}, v));
    // Cut to 40 characters to keep the overlong value out of the failure message.
    ASSERT_FALSE(s.has_value()) << v.substr(0, 40);
    EXPECT_EQ(s.error().Text(),
              "cannot write PELORIX_TOKEN: the value cannot be stored so that it reads back unchanged");
    EXPECT_NE(log.Text().find(s.error().Text()), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "pelorix.conf"), kInitial);
  }
}

// A writer killed at any moment leaves the old or the new content, complete.
TEST(WriteConfig, KillAtAnyMomentLeavesACompleteFile) {
  TempDir dir;
  dir.Write("pelorix.conf", kInitial);
  // Unlike the 0600 that a rewrite leaves, so the mode tells whether one has completed.
  ASSERT_EQ(::chmod((dir / "pelorix.conf").c_str(), 0640), 0);
  const std::string short_content = Render(testvalues::Short());
  const std::string long_content = Render(testvalues::Long());
  // Kills fall within the first few rewrites: the time of a few, measured here
  // with the same build, bounds the random delay.
  TempDir calibration;
  // Timed in a directory of its own, so that the file under test still has its initial content and
  // mode.
  calibration.Write("pelorix.conf", kInitial);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Write(calibration.path(), testvalues::Long()).has_value());
    ASSERT_TRUE(Write(calibration.path(), testvalues::Short()).has_value());
  }
  // Two pairs of rewrites were timed, so half is the time of one pair. If all four took 2000
  // microseconds, the delays run from 0 to 4000, which is about eight rewrites.
  const auto pair_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 2;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay_us(0, 4 * pair_us.count());
  int seen_short = 0;
  int seen_long = 0;
  bool rewritten = false;
  TempDir out;
  for (int i = 0; i < 100; ++i) {
    testing::Child child(
        {.argv = {CONFIG_REWRITER, dir.path().string()}, .env = {}, .cwd = dir.path(), .out = out / "stdout"});
    // The delay starts when the child reports that it is rewriting, so its startup time does not
    // count.
    ASSERT_TRUE(testing::WaitForText(out / "stdout", "rewriting", std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child.Signal(SIGKILL);
    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    // 128 + 9 = 137 stands for death by SIGKILL; any other code means the child ended before the
    // signal.
    ASSERT_EQ(testing::ExitCode(*status), 128 + SIGKILL) << "the rewriter stopped by itself";
    // The directory is kept between rounds, so each child starts from what the killed one left.
    const std::string content = ReadFile(dir / "pelorix.conf");
    if (content == short_content) {
      ++seen_short;
    } else if (content == long_content) {
      ++seen_long;
    } else {
      ASSERT_EQ(content, kInitial) << "iteration " << i << ": partial content of " << content.size() << " bytes";
    }
    // The mode comes with the content: the old one until a rewrite completed, owner-only after it.
    rewritten = rewritten || content != kInitial;
    // Once a rewrite has completed, the wider mode must not come back in a later round.
    ASSERT_EQ(ModeOf(dir / "pelorix.conf"), rewritten ? 0600 : 0640);
  }
  // Both contents were caught: the kills fell into running rewrites.
  EXPECT_GT(seen_short, 0);
  // Had only one of the two turned up, the kills would say little about the switch between them.
  EXPECT_GT(seen_long, 0);
}

}  // namespace
}  // namespace pelorix::config

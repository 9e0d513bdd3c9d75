// Receipt printing through a stub spooler client first on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "peripheral/printer.h"
#include "support.h"

namespace pelorix::peripheral {
namespace {

using testing::FakePlatform;
using testing::ListDir;
using testing::LogCapture;
using testing::StubTools;

// Prints through Printer and checks what came out on every side: the reply and error, the jobs the
// stub spooler recorded, the files left in the spool directory and the log lines. A job's payload
// goes into a file named after the platform's clock, lpr is run on that file, and the file is then
// removed. The fake clock moves only when a test advances it, so FileNow can foretell the name.
// Stub settings such as the exit status must be made before the Print they are meant for.
Printer Receipt(std::string vid = "0fe6", std::string pid = "811e") {
  Peripheral p;
  p.PelorixId = 42;
  p.VendorId = std::move(vid);
  p.ProductId = std::move(pid);
  p.SetDeviceLP();
  return Printer(std::move(p));
}

// Takes numbers instead of a string literal so that a zero byte doesn't end the sequence and
// values above 0x7F need no cast at the call.
std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s += static_cast<char>(v);
  return s;
}

class PrintTest : public ::testing::Test {
 protected:
  // Holds the payloads of all jobs recorded since the test began, not just those of the last
  // Print.
  std::vector<std::string> Data() const {
    std::vector<std::string> out;
    for (const auto& j : stubs_.LprJobs()) out.push_back(j.data);
    return out;
  }

  // Built anew for each test in this order and torn down in reverse.
  FakePlatform fake_;
  StubTools stubs_;
  LogCapture log_;
};

TEST_F(PrintTest, RunsLprWithQueueAndFileAndRemovesTheFile) {
  const std::string file = fake_.FileNow();
  auto r = Receipt().Print("hello");
  EXPECT_EQ(r.reply, "OK");
  EXPECT_FALSE(r.error.has_value());
  const auto jobs = stubs_.LprJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].argv, (std::vector<std::string>{"-P", "0fe6-811e", file}));
  EXPECT_EQ(jobs[0].data, "hello");
  EXPECT_EQ(jobs[0].stdin_data, "");
  // The spool file is open to its owner alone while lpr reads it.
  EXPECT_EQ(jobs[0].mode, "600");
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PrintTest, PayloadBytesReachTheSpoolerUnchanged) {
  std::string big(1 << 20, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once: 7, 138, 13 and so on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  // The explicit length 4 keeps both zero bytes, and "open" must come out as plain text although
  // it looks like a command.
  const std::vector<std::string> payloads = {
      "", std::string("a\0b\0", 4), Bytes({0xFF, 0x00, 0x1B, 0x40, 0x0A, 0x0D, 0x80}), "open", big,
  };
  for (const auto& payload : payloads) {
    auto r = Receipt().Print(payload);
    EXPECT_EQ(r.reply, "OK");
    EXPECT_TRUE(ListDir(fake_.spool()).empty());
  }
  const auto data = Data();
  ASSERT_EQ(data.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Compared inside EXPECT_TRUE so that a mismatch reports sizes instead of dumping a megabyte
    // of bytes.
    EXPECT_TRUE(data[i] == payloads[i]) << "payload " << i << " differs (" << data[i].size() << " bytes received)";
  }
}

TEST_F(PrintTest, ReplyFollowsTheSpoolerExitStatus) {
  struct Case {
    int status;
    std::string reply;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{0, "OK", ""}, {1, "ERROR", "exit status 1"}, {3, "ERROR", "exit status 3"}}) {
    SCOPED_TRACE(c.status);
    stubs_.SetLprExit(c.status);
    auto r = Receipt().Print("x");
    EXPECT_EQ(r.reply, c.reply);
    // A missing error counts as empty text, which lets the row for status 0 share this check.
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
    EXPECT_TRUE(ListDir(fake_.spool()).empty());
  }
  EXPECT_EQ(stubs_.LprJobs().size(), 3u);
}

TEST_F(PrintTest, HungSpoolerIsKilledAtTheTimeLimitAndTheNextJobPrints) {
  using namespace std::chrono_literals;
  stubs_.SetLprHangs(true);
  // Print blocks until lpr ends, so it needs its own thread while the test moves the clock.
  auto job = std::async(std::launch::async, [] { return Receipt().Print("stuck"); });
  const auto sleeper_file = stubs_.dir() / "lpr.sleeper";
  // Waits up to 1000 times 10 ms for the stub to show it is running. Advancing the clock earlier
  // could come before the job has started its time limit. A job that finishes here already fails
  // the test.
  for (int i = 0; i < 1000 && !std::filesystem::exists(sleeper_file); ++i) {
    ASSERT_EQ(job.wait_for(10ms), std::future_status::timeout);
  }
  ASSERT_TRUE(std::filesystem::exists(sleeper_file));
  // The limit is measured on the platform's clock: 60 s.
  fake_.Advance(59s);
  // At 59 s the job must still be running; the 300 ms of real time give a premature kill the
  // chance to show.
  EXPECT_EQ(job.wait_for(300ms), std::future_status::timeout);
  // 59 s and 1 s make the full 60 s, reported below as 60000 ms.
  fake_.Advance(1s);
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  const auto r = job.get();
  EXPECT_EQ(r.reply, "ERROR");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "lpr: killed after 60000 ms");
  EXPECT_TRUE(ListDir(fake_.spool()).empty()) << "the print file is removed";
  // What lpr started went with it.
  const pid_t sleeper = std::stoi(testing::ReadFile(sleeper_file));
  const StopSignal pause;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    // The process has ended if its stat file can't be read, or if the state after the bracketed
    // name is Z, which means it is dead but not yet reaped by its parent.
    ended = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!ended) (void)pause.WaitFor(10ms);
  }
  EXPECT_TRUE(ended);

  stubs_.SetLprHangs(false);
  EXPECT_EQ(Receipt().Print("next").reply, "OK");
  EXPECT_EQ(Data().back(), "next");
}

TEST_F(PrintTest, MissingSpoolerClientIsAnError) {
  testing::TempDir empty;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto r = Receipt().Print("x");
  ::setenv("PATH", saved.c_str(), 1);
  // The checks wait until PATH is restored, since a failing ASSERT_TRUE leaves the test at once.
  EXPECT_EQ(r.reply, "ERROR");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "exec: \"lpr\": executable file not found in $PATH");
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, RecordThatCannotPrintIsRefused) {
  Peripheral record = Receipt().peripheral();
  // Cleared after Receipt has classified the record, so this flag is the only thing that differs
  // from a working printer.
  record.CanPrint = false;
  const Printer p(record);
  auto r = p.Print("x");
  // A refusal leaves the reply empty, unlike a job that was tried and failed, which replies
  // "ERROR".
  EXPECT_EQ(r.reply, "");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "unable to print to this peripheral");
  // Neither call returns a result to check, so the proof is that no job and no file appears.
  p.PrintActivationCode("ABC123");
  p.Println("x");
  EXPECT_TRUE(stubs_.LprJobs().empty());
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, IdsThatAreNotHexadecimalNeverRunAnything) {
  // This file would come into being if a shell ever ran one of the first two ids.
  const auto marker = stubs_.dir() / "x";
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"$(touch " + marker.string() + ")", "811e"},
      {"0fe6", "811e;touch " + marker.string()},
      {"0fe6 811e", "811e"},
      {"-o", "811e"},
      {"", "811e"},
  };
  for (const auto& [vid, pid] : ids) {
    SCOPED_TRACE(vid + ":" + pid);
    auto r = Receipt(vid, pid).Print("data");
    EXPECT_EQ(r.reply, "ERROR");
    ASSERT_TRUE(r.error.has_value());
    // The ids fail while being parsed as numbers, before any file is written or lpr is started.
    EXPECT_NE(r.error->Text().find("invalid syntax"), std::string::npos) << r.error->Text();
  }
  EXPECT_TRUE(stubs_.LprJobs().empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, TakenFileNamesAreSkippedAndLeftAlone) {
  // A file and a link already hold the names of this millisecond and the next.
  const auto taken = fake_.FileNow(0);
  const auto link = fake_.FileNow(1);
  testing::TempDir other;
  std::filesystem::path tgt = other / "target";
  { std::ofstream(tgt) << "target"; }
  { std::ofstream(taken) << "someone else's"; }
  // The target lies outside the spool, so opening the name through the link would overwrite
  // "target" and show up below.
  std::filesystem::create_symlink(tgt, link);

  auto r = Receipt().Print("job");
  EXPECT_EQ(r.reply, "OK");
  const auto jobs = stubs_.LprJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Offset 0 is held by the file and offset 1 by the link, so the job moves on to offset 2.
  EXPECT_EQ(jobs[0].argv.back(), fake_.FileNow(2));
  EXPECT_EQ(jobs[0].data, "job");
  EXPECT_EQ(testing::ReadFile(taken), "someone else's");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(tgt), "target");
  EXPECT_FALSE(std::filesystem::exists(fake_.FileNow(2)));
}

TEST_F(PrintTest, TwoJobsInTheSameMillisecondBothPrint) {
  // The clock stands still; the stub holds each job until both are running.
  stubs_.SetLprBarrier(2);
  ActionResult a, b;
  std::thread t1([&] { a = Receipt().Print("first"); });
  std::thread t2([&] { b = Receipt().Print("second"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.reply, "OK");
  EXPECT_EQ(b.reply, "OK");
  const auto jobs = stubs_.LprJobs();
  ASSERT_EQ(jobs.size(), 2u);
  std::vector<std::string> files = {jobs[0].argv.back(), jobs[1].argv.back()};
  std::vector<std::string> data = {jobs[0].data, jobs[1].data};
  // Either thread may take the first name, so names and payloads are sorted separately and no
  // pairing between them is assumed.
  std::sort(files.begin(), files.end());
  std::sort(data.begin(), data.end());
  EXPECT_EQ(files, (std::vector<std::string>{fake_.FileNow(0), fake_.FileNow(1)}));
  EXPECT_EQ(data, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, FileRemovedBySomeoneElseIsLogged) {
  stubs_.SetLprRemovesFile();
  const std::string file = fake_.FileNow();
  auto r = Receipt().Print("x");
  // The data had already been printed, so a failed removal is only logged and doesn't change the
  // reply.
  EXPECT_EQ(r.reply, "OK");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"unable to remove tmp print file",
                                                    "remove " + file + ": No such file or directory"}));
}

TEST_F(PrintTest, FileReplacedDuringTheJobIsNotRemoved) {
  stubs_.SetLprReplacesFile();
  const std::string file = fake_.FileNow();
  auto r = Receipt().Print("x");
  EXPECT_EQ(r.reply, "OK");
  // The name now leads to another file, which must survive with its content; the job only deletes
  // the file it created.
  EXPECT_EQ(testing::ReadFile(file), "not yours");
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "unable to remove tmp print file");
  EXPECT_EQ(lines[1], "remove " + file + ": the name no longer leads to the print file; left alone");
}

TEST_F(PrintTest, FileThatCannotBeCreatedIsAnError) {
  auto platform = CurrentPlatform();
  platform.temp_dir = fake_.spool() / "missing";
  ScopedPlatform scoped(platform);
  const std::string file = fake_.FileNow();
  auto r = Receipt().Print("x");
  EXPECT_EQ(r.reply, "ERROR");
  ASSERT_TRUE(r.error.has_value());
  // Only the file name is taken from FileNow, and the directory is the missing one set above.
  EXPECT_EQ(r.error->Text(), "open " + (fake_.spool() / "missing" / std::filesystem::path(file).filename()).string() +
                                 ": No such file or directory");
  EXPECT_TRUE(stubs_.LprJobs().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PrintTest, PayloadThatCannotBeWrittenIsNotPrinted) {
  // A file size limit makes the write of a large payload fail half-way.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ would kill the test process; when it is ignored, the write fails with "File
  // too large" instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process can raise it again afterwards. Of the 100000
  // bytes at most 4096 fit in the file.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = Receipt().Print(std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  // The limit and the signal handling are back in place before the first check that could end the
  // test.
  EXPECT_EQ(r.reply, "ERROR");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->Text().find("File too large"), std::string::npos) << r.error->Text();
  EXPECT_TRUE(stubs_.LprJobs().empty());
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, ControlSequences) {
  struct Case {
    std::string name;
    std::function<void(const Printer&)> op;
    std::vector<std::string> jobs;
  };
  // Feed prints for 0 and 9 but sends nothing for 10 or negative counts. SetFontSize puts sizes 1
  // to 3 in the high half of the last byte, so 2 gives 0x20, while 0 and 7 fall back to 0x10.
  // Println makes two jobs, the text and then a feed of one.
  const std::vector<Case> cases = {
      {"InitPrint", [](const Printer& p) { p.InitPrint(); }, {Bytes({0x1B, 0x40})}},
      {"Feed(0)", [](const Printer& p) { p.Feed(0); }, {Bytes({0x1B, 0x64, 0x00})}},
      {"Feed(9)", [](const Printer& p) { p.Feed(9); }, {Bytes({0x1B, 0x64, 0x09})}},
      {"Feed(10)", [](const Printer& p) { p.Feed(10); }, {}},
      {"Feed(-1)", [](const Printer& p) { p.Feed(-1); }, {}},
      {"Feed(-10)", [](const Printer& p) { p.Feed(-10); }, {}},
      {"SetFontSize(0)", [](const Printer& p) { p.SetFontSize(0); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(1)", [](const Printer& p) { p.SetFontSize(1); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(2)", [](const Printer& p) { p.SetFontSize(2); }, {Bytes({0x1D, 0x21, 0x20})}},
      {"SetFontSize(3)", [](const Printer& p) { p.SetFontSize(3); }, {Bytes({0x1D, 0x21, 0x30})}},
      {"SetFontSize(7)", [](const Printer& p) { p.SetFontSize(7); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"CutPaper", [](const Printer& p) { p.CutPaper(); }, {Bytes({0x0A, 0x1B, 0x69})}},
      {"Println", [](const Printer& p) { p.Println("No internet"); }, {"No internet", Bytes({0x1B, 0x64, 0x01})}},
  };
  // Recorded jobs pile up across the cases, so each case compares only those after this mark.
  // After InitPrint it is 1, and a case that prints nothing leaves it unchanged.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.op(Receipt());
    const auto data = Data();
    ASSERT_EQ(data.size(), seen + c.jobs.size());
    EXPECT_EQ(std::vector<std::string>(data.begin() + static_cast<std::ptrdiff_t>(seen), data.end()), c.jobs);
    seen = data.size();
  }
}

TEST_F(PrintTest, ActivationPrintoutIsTenJobsInOrder) {
  // The length 5 keeps the zero byte and the 0xFF after it, so a code cut short at the zero would
  // be noticed.
  const std::string code = std::string("K7-\0\xFF", 5);
  Receipt().PrintActivationCode(code);
  // Heading and code are each followed by a feed of one; the code is printed in size 3, the
  // heading in size 1, and the cut comes last.
  const std::vector<std::string> expected = {
      Bytes({0x1B, 0x40}),
      Bytes({0x1B, 0x64, 0x05}),
      Bytes({0x1D, 0x21, 0x10}),
      "Aktiveringskode",
      Bytes({0x1B, 0x64, 0x01}),
      Bytes({0x1D, 0x21, 0x30}),
      code,
      Bytes({0x1B, 0x64, 0x01}),
      Bytes({0x1B, 0x64, 0x08}),
      Bytes({0x0A, 0x1B, 0x69}),
  };
  EXPECT_EQ(Data(), expected);
  for (const auto& j : stubs_.LprJobs()) EXPECT_EQ(j.argv[1], "0fe6-811e");
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

TEST_F(PrintTest, FailingJobsDoNotStopTheActivationPrintout) {
  stubs_.SetLprExit(1);
  Receipt().PrintActivationCode("ABC");
  // All ten jobs are still tried, though the first already failed.
  EXPECT_EQ(stubs_.LprJobs().size(), 10u);
  EXPECT_TRUE(ListDir(fake_.spool()).empty());
}

}  // namespace
}  // namespace pelorix::peripheral

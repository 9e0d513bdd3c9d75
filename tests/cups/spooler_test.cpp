// Receipt printing through a private print scheduler (real cupsd, real IPP)
// to a printer emulator on 127.0.0.1 or to backends that report state as the
// system's USB backend does: "OK" only for a job the scheduler reports
// completed; every failure cancels the job; a reason an earlier job left
// behind does not stop the next one.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "cups_server.h"
#include "eventually.h"
#include "log_capture.h"
#include "peripheral/peripheral.h"
#include "peripheral/platform.h"
#include "peripheral/printer.h"
#include "peripheral/spooler.h"
#include "printer_emulator.h"
#include "temp_dir.h"

namespace pelorix::peripheral {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;
using testing::PrinterEmulator;
using SteadyClock = std::chrono::steady_clock;

// Short, so that the failing cases end soon.
constexpr std::chrono::milliseconds kTimeout{3000};
constexpr std::chrono::milliseconds kFaultGrace{1000};
// What the scheduler's own polling adds to a wait.
constexpr std::chrono::milliseconds kSlack{2000};

// Reports an out-of-paper printer and then waits, as a USB printer does.
const char kMediaEmptyBackend[] = R"SH(#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct mediaempty "Unknown" "Printer without paper"'
  exit 0
fi
echo 'STATE: +media-empty-error' >&2
exec sleep 60
)SH";

std::string EscPos() {
  std::string s = "\x1b@";
  s += std::string("Kvittering\0\xff\x80", 13);
  s += "\x1d!\x30"
       "42,00\n\x1b"
       "d\x03\n\x1bi";
  return s;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

enum class Setup { kPrinting, kAbsent, kStalled, kDisabled, kRejecting, kMissing, kMediaEmpty };

struct Case {
  const char* name;
  Setup setup;
  std::string payload;
  bool printed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CupsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new CupsServer();
    server_->AddBackend("mediaempty", kMediaEmptyBackend);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static Printer Receipt(const std::string& vid, const std::string& pid) {
    Peripheral p;
    p.PelorixId = 42;
    p.VendorId = vid;
    p.ProductId = pid;
    p.SetDeviceLP();
    return Printer(std::move(p));
  }

  // The jobs of `queue` the scheduler still means to print.
  static std::vector<std::string> OpenJobs(const std::string& queue) {
    std::vector<std::string> out;
    for (auto& line : server_->OpenJobs()) {
      if (line.starts_with(queue + "-") || line.starts_with("lpstat")) out.push_back(line);
    }
    return out;
  }

  static std::shared_ptr<Spooler> NewSpooler(std::chrono::milliseconds timeout,
                                             std::shared_ptr<const StopSignal> stop = {},
                                             std::filesystem::path pending = {}) {
    return NewCupsSpooler({.server = {.host = "127.0.0.1", .port = server_->port()},
                           .timeout = timeout,
                           .fault_grace = kFaultGrace,
                           .cancel_grace = 2000ms,
                           .pending_cancels = std::move(pending),
                           .stop = std::move(stop)});
  }

  static CupsServer* server_;
};

CupsServer* CupsFixture::server_ = nullptr;

class CupsPrint : public CupsFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(CupsPrint, ReplyIsOkOnlyWhenPrinted) {
  const Case& c = GetParam();
  const Printer printer = Receipt("c0de", fmt::format("{:04x}", static_cast<int>(c.setup) + 1));
  const std::string queue = printer.peripheral().PrintQueue();
  std::unique_ptr<PrinterEmulator> emulator;
  int absentPort = 0;
  switch (c.setup) {
    case Setup::kPrinting:
    case Setup::kDisabled:
    case Setup::kRejecting:
      emulator = std::make_unique<PrinterEmulator>(PrinterEmulator::Mode::kPrinting);
      break;
    case Setup::kStalled:
      emulator = std::make_unique<PrinterEmulator>(PrinterEmulator::Mode::kStalled);
      break;
    case Setup::kAbsent:
      absentPort = testing::FreePort();
      break;
    default:
      break;
  }
  if (c.setup == Setup::kMediaEmpty) {
    ASSERT_TRUE(server_->AddRawQueue(queue, "mediaempty://tray1").has_value());
  } else if (c.setup != Setup::kMissing) {
    const int port = emulator ? emulator->port() : absentPort;
    auto added = server_->AddRawQueue(queue, "socket://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(added.has_value()) << added.error().Text();
  }
  if (c.setup == Setup::kDisabled) {
    ASSERT_TRUE(server_->Tool("cupsdisable", {queue}).has_value());
  }
  if (c.setup == Setup::kRejecting) {
    ASSERT_TRUE(server_->Tool("cupsreject", {queue}).has_value());
  }

  ScopedPlatform platform(Platform{.spooler = NewSpooler(kTimeout)});
  const auto start = SteadyClock::now();
  const ActionResult r = printer.Print(c.payload);
  const auto took = SteadyClock::now() - start;

  EXPECT_EQ(r.reply, c.printed ? "OK" : "ERROR") << (r.error ? r.error->Text() : "") << "\n" << server_->ErrorLog();
  EXPECT_EQ(r.error.has_value(), !c.printed) << (r.error ? r.error->Text() : "");
  EXPECT_LE(took, kTimeout + kSlack);
  if (c.printed) {
    EXPECT_EQ(emulator->Received(), std::vector<std::string>{c.payload});
    return;
  }
  // Nothing of a failed job is left to print later.
  EXPECT_EQ(OpenJobs(queue), std::vector<std::string>{});
  if (emulator && c.setup != Setup::kStalled) {
    EXPECT_EQ(emulator->Connections(), 0);
  }
  if (c.setup == Setup::kAbsent) {
    // The printer comes back: the cancelled job does not reach it.
    PrinterEmulator back(PrinterEmulator::Mode::kPrinting, absentPort);
    StopSignal().WaitFor(1500ms);
    EXPECT_EQ(back.Connections(), 0);
  }
  std::printf("%s: %s after %lld ms\n", c.name, r.error ? r.error->Text().c_str() : "",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CupsPrint,
                         ::testing::Values(Case{"EscPosBytes", Setup::kPrinting, EscPos(), true},
                                           Case{"PrinterAbsent", Setup::kAbsent, EscPos(), false},
                                           Case{"PrinterStalled", Setup::kStalled, EscPos(), false},
                                           Case{"QueueStopped", Setup::kDisabled, EscPos(), false},
                                           Case{"QueueRejecting", Setup::kRejecting, EscPos(), false},
                                           Case{"QueueMissing", Setup::kMissing, EscPos(), false},
                                           Case{"MediaEmpty", Setup::kMediaEmpty, EscPos(), false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A large job arrives whole, in order.
TEST_F(CupsPrint, LargeJobArrivesWhole) {
  PrinterEmulator emulator(PrinterEmulator::Mode::kPrinting);
  const Printer printer = Receipt("c0de", "0100");
  ASSERT_TRUE(
      server_->AddRawQueue(printer.peripheral().PrintQueue(), "socket://127.0.0.1:" + std::to_string(emulator.port())));
  ScopedPlatform platform(Platform{.spooler = NewSpooler(kTimeout)});
  const std::string payload = Pattern(300 * 1024);
  EXPECT_EQ(printer.Print(payload).reply, "OK");
  const auto received = emulator.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == payload) << received[0].size() << " bytes";
}

// A stop request ends the wait for a job at once and cancels it.
TEST_F(CupsPrint, StopEndsTheWaitAndCancels) {
  PrinterEmulator emulator(PrinterEmulator::Mode::kStalled);
  const Printer printer = Receipt("c0de", "0200");
  ASSERT_TRUE(
      server_->AddRawQueue(printer.peripheral().PrintQueue(), "socket://127.0.0.1:" + std::to_string(emulator.port())));
  auto stop = std::make_shared<StopSignal>();
  ScopedPlatform platform(Platform{.spooler = NewSpooler(60s, stop)});
  std::jthread stopper([stop] {
    StopSignal().WaitFor(500ms);
    stop->RequestStop();
  });
  const auto start = SteadyClock::now();
  EXPECT_EQ(printer.Print(EscPos()).reply, "ERROR");
  EXPECT_LE(SteadyClock::now() - start, 3s);
  EXPECT_EQ(OpenJobs(printer.peripheral().PrintQueue()), std::vector<std::string>{});
}

// A roll of paper as the system's USB backend sees it: with the file "out" in
// DIR it reports `STATE: +REASON` (REASON from the file "reason") and waits
// for paper, writing nothing; with paper it writes the job to DIR/printed and
// only then reports `STATE: -REASON`, so the reason stays on the printer from
// one job to the next. With the file "slow" it reports REASON and takes two
// seconds before it prints.
std::string PaperBackend(const std::filesystem::path& dir) {
  return "#!/bin/sh\nd='" + dir.string() + "'\n" + R"SH(if [ $# -eq 0 ]; then
  echo 'direct paper "Unknown" "Paper roll"'
  exit 0
fi
reason=$(cat "$d/reason")
if [ -e "$d/out" ]; then
  echo "STATE: +$reason" >&2
  while [ -e "$d/out" ]; do sleep 0.1; done
fi
if [ -e "$d/slow" ]; then
  echo "STATE: +$reason" >&2
  sleep 2
fi
if [ -n "$6" ]; then cat "$6"; else cat; fi >> "$d/printed"
echo "STATE: -$reason" >&2
)SH";
}

struct PaperCase {
  const char* name;
  const char* reason;
  bool out_of_paper;  // the first job: "ERROR" and never printed
  bool slow;          // the first job: the reason shows longer than the grace, and it prints
};

void PrintTo(const PaperCase& c, std::ostream* os) { *os << c.name; }

class PaperOut : public CupsFixture, public ::testing::WithParamInterface<PaperCase> {};

std::vector<std::string> Reasons(const CupsServer& server, const std::string& queue) {
  auto conn = platform::cups::Connection::Open({.host = "127.0.0.1", .port = server.port()}, 5s);
  if (!conn) return {conn.error().Text()};
  auto q = conn->Queue(queue);
  if (!q) return {q.error().Text()};
  return q->reasons;
}

// The first job meets the printer's fault and is answered "ERROR" and
// cancelled; with paper back, the next job prints although the reason the
// first one left still shows when it starts, with no command run on the
// scheduler in between.
TEST_P(PaperOut, TheNextJobPrintsOnceThePaperIsBack) {
  const PaperCase& c = GetParam();
  const testing::TempDir dir;
  const Printer printer = Receipt("9a9e", fmt::format("{:04x}", std::hash<std::string>{}(c.name) & 0xffff));
  const std::string queue = printer.peripheral().PrintQueue();
  server_->AddBackend("paper", PaperBackend(dir.path()));
  dir.Write("reason", c.reason);
  ASSERT_TRUE(server_->AddRawQueue(queue, "paper:/" + queue).has_value());
  ScopedPlatform platform(Platform{.spooler = NewSpooler(kTimeout)});

  if (c.out_of_paper) dir.Write("out", "");
  if (c.slow) dir.Write("slow", "");
  const auto start = SteadyClock::now();
  const ActionResult first = printer.Answer("first receipt");
  const auto took = SteadyClock::now() - start;
  if (c.out_of_paper) {
    EXPECT_EQ(first.reply, "ERROR");
    ASSERT_TRUE(first.error.has_value());
    EXPECT_NE(first.error->Text().find(std::string("printer reports ") + c.reason), std::string::npos)
        << first.error->Text();
    EXPECT_LE(took, kFaultGrace + kSlack);
    EXPECT_EQ(OpenJobs(queue), std::vector<std::string>{});
    // The scheduler keeps what the backend reported: the next job starts under it.
    const auto left = Reasons(*server_, queue);
    if (!std::string_view(c.reason).ends_with("-report")) {
      EXPECT_NE(std::find(left.begin(), left.end(), c.reason), left.end()) << fmt::format("{}", fmt::join(left, ","));
    }
  } else {
    EXPECT_EQ(first.reply, "OK") << (first.error ? first.error->Text() : "");
  }

  // Paper back: the backend runs again only for a job, and the job clears the reason.
  std::filesystem::remove(dir.path() / "out");
  std::filesystem::remove(dir.path() / "slow");
  const ActionResult second = printer.Answer("second receipt");
  EXPECT_EQ(second.reply, "OK") << (second.error ? second.error->Text() : "") << "\n"
                                << fmt::format("{}", fmt::join(Reasons(*server_, queue), ","));
  StopSignal().WaitFor(500ms);
  EXPECT_EQ(testing::ReadFile(dir / "printed"), c.out_of_paper ? "second receipt" : "first receiptsecond receipt");
}

INSTANTIATE_TEST_SUITE_P(Reasons, PaperOut,
                         ::testing::Values(PaperCase{"MediaEmptyWarning", "media-empty-warning", true, false},
                                           PaperCase{"MediaEmptyError", "media-empty-error", true, false},
                                           PaperCase{"OfflineReport", "offline-report", true, false},
                                           PaperCase{"TonerLowWarningDoesNotStopAJob", "toner-low-warning", false,
                                                     true}),
                         [](const ::testing::TestParamInfo<PaperCase>& i) { return std::string(i.param.name); });

// A printer that takes its time: the backend marks DIR/started, waits for the
// file DIR/go, writes the job to DIR/printed and ends a second later.
std::string WaitingBackend(const std::filesystem::path& dir) {
  return "#!/bin/sh\nd='" + dir.string() + "'\n" + R"SH(if [ $# -eq 0 ]; then
  echo 'direct waiting "Unknown" "Slow printer"'
  exit 0
fi
touch "$d/started"
while [ ! -e "$d/go" ]; do sleep 0.1; done
if [ -n "$6" ]; then cat "$6"; else cat; fi >> "$d/printed"
sleep 1
)SH";
}

// The scheduler stalls (SIGSTOP) while a job prints, longer than the print
// time limit: the reply follows what the printer did.
class StalledScheduler : public CupsFixture {
 protected:
  void SetUp() override {
    server_->AddBackend("waiting", WaitingBackend(dir_.path()));
    ASSERT_TRUE(server_->AddRawQueue(queue_, "waiting:/" + queue_).has_value());
  }
  void TearDown() override { server_->Signal(SIGCONT); }

  bool Exists(const char* name) const { return std::filesystem::exists(dir_ / name); }
  bool WaitForFile(const char* name) const {
    return testing::Eventually([&] { return Exists(name); }, 10s, 20ms);
  }

  const testing::TempDir dir_;
  const Printer printer_ = Receipt("5ca1", "0001");
  const std::string queue_ = printer_.peripheral().PrintQueue();
};

// The job printed while the scheduler stood still past the limit: it is
// judged once the scheduler answers again, and answered "OK".
TEST_F(StalledScheduler, AJobThatPrintedMeanwhileIsOk) {
  testing::LogCapture log;
  ScopedPlatform platform(Platform{.spooler = NewSpooler(kTimeout)});
  const auto start = SteadyClock::now();
  auto reply = std::async(std::launch::async, [&] { return printer_.Answer("paid 42,00"); });
  ASSERT_TRUE(WaitForFile("started"));
  dir_.Write("go", "");
  ASSERT_TRUE(testing::Eventually([&] { return testing::ReadFile(dir_ / "printed") == "paid 42,00"; }, 10s, 5ms));
  server_->Signal(SIGSTOP);  // before the backend ends: the scheduler has not seen the job complete
  StopSignal().WaitFor(kTimeout + 1000ms - (SteadyClock::now() - start));
  server_->Signal(SIGCONT);
  const ActionResult r = reply.get();
  EXPECT_EQ(r.reply, "OK") << (r.error ? r.error->Text() : "") << "\n" << log.Text();
  EXPECT_EQ(testing::ReadFile(dir_ / "printed"), "paid 42,00");
}

// The job had not printed when the scheduler stalled, and the stall outlasts
// the limit and the cancel's grace: "ERROR", said to be a time-out, and the
// cancel is kept. A spooler started afterwards (the agent restarted) cancels
// it once the scheduler answers, and the job never prints.
TEST_F(StalledScheduler, AJobNotPrintedIsCancelledOnceTheSchedulerAnswersAlsoAfterARestart) {
  testing::LogCapture log;
  const std::filesystem::path pending = dir_ / "print-cancels";
  {
    ScopedPlatform platform(Platform{.spooler = NewSpooler(kTimeout, {}, pending)});
    auto reply = std::async(std::launch::async, [&] { return printer_.Answer("paid 17,50"); });
    ASSERT_TRUE(WaitForFile("started"));
    server_->Signal(SIGSTOP);
    const ActionResult r = reply.get();
    EXPECT_EQ(r.reply, "ERROR");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->Text().find("no answer from the print scheduler within 3000 ms"), std::string::npos)
        << r.error->Text();
    EXPECT_EQ(r.error->Text().find("Success"), std::string::npos) << r.error->Text();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_TRUE(lines[0].starts_with("Failed to print on queue " + queue_ + " (job ")) << lines[0];
    EXPECT_TRUE(std::filesystem::exists(pending));
  }
  // The restart: a new spooler that knows only the file.
  auto restarted = NewSpooler(kTimeout, {}, pending);
  server_->Signal(SIGCONT);
  restarted->RetryCancels();
  EXPECT_EQ(log.Lines().size(), 2u) << log.Text();
  EXPECT_TRUE(log.Lines().back().starts_with("Print job ")) << log.Text();
  EXPECT_TRUE(log.Lines().back().ends_with("on queue " + queue_ + " cancelled after it was answered ERROR"))
      << log.Text();
  EXPECT_EQ(testing::ReadFile(pending), "");
  EXPECT_EQ(OpenJobs(queue_), std::vector<std::string>{});
  // The printer would print it now: nothing of it is left to print.
  dir_.Write("go", "");
  StopSignal().WaitFor(1500ms);
  EXPECT_EQ(testing::ReadFile(dir_ / "printed"), "");
}

TEST(PrinterFault, Reasons) {
  for (const char* r :
       {"offline-report", "offline-warning", "media-empty", "media-empty-error", "media-empty-warning",
        "media-empty-report", "door-open-report", "door-open", "toner-empty-error", "media-jam-error", "other-error"}) {
    EXPECT_TRUE(IsPrinterFault(r)) << r;
  }
  for (const char* r : {"none", "connecting-to-device", "media-low-report", "toner-low-warning", "paused",
                        "cups-waiting-for-job-completed", "offline"}) {
    EXPECT_FALSE(IsPrinterFault(r)) << r;
  }
}

TEST(PrintTimeout, Setting) {
  const struct {
    std::optional<std::string> setting;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {std::nullopt, 30s}, {"", 30s},   {"10", 10s},  {"1", 1s},   {"3600", 3600s}, {"0", 30s},
      {"3601", 30s},       {"-5", 30s}, {"1.5", 30s}, {" 5", 30s}, {"5s", 30s},     {"00012", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintTimeout(c.setting), c.timeout) << c.setting.value_or("(unset)");
}

TEST(FaultGrace, Setting) {
  const struct {
    std::optional<std::string> setting;
    std::chrono::milliseconds grace;
  } cases[] = {{std::nullopt, 5s}, {"", 5s}, {"0", 0s}, {"2", 2s}, {"60", 60s}, {"61", 5s}, {"-1", 5s}, {"1.5", 5s}};
  for (const auto& c : cases) EXPECT_EQ(FaultGrace(c.setting), c.grace) << c.setting.value_or("(unset)");
}

}  // namespace
}  // namespace pelorix::peripheral

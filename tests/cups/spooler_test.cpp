// Receipt printing through a private print scheduler (real cupsd, real IPP)
// to a printer emulator on 127.0.0.1: "OK" only for a job the scheduler
// reports completed; every failure cancels the job.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cups_server.h"
#include "peripheral/peripheral.h"
#include "peripheral/platform.h"
#include "peripheral/printer.h"
#include "peripheral/spooler.h"
#include "printer_emulator.h"

namespace pelorix::peripheral {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;
using testing::PrinterEmulator;
using SteadyClock = std::chrono::steady_clock;

// Short, so that the failing cases end soon.
constexpr std::chrono::milliseconds kTimeout{3000};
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

class CupsPrint : public ::testing::TestWithParam<Case> {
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

  std::shared_ptr<Spooler> NewSpooler(std::chrono::milliseconds timeout, std::shared_ptr<const StopSignal> stop = {}) {
    return NewCupsSpooler(
        {.server = {.host = "127.0.0.1", .port = server_->port()}, .timeout = timeout, .stop = std::move(stop)});
  }

  static CupsServer* server_;
};

CupsServer* CupsPrint::server_ = nullptr;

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

TEST(PrinterError, Reasons) {
  for (const char* r : {"offline-report", "media-empty", "media-empty-error", "media-empty-warning", "door-open-report",
                        "door-open", "toner-empty-error", "media-jam-error", "other-error"}) {
    EXPECT_TRUE(IsPrinterError(r)) << r;
  }
  for (const char* r : {"none", "connecting-to-device", "media-low-report", "toner-low-warning", "paused",
                        "cups-waiting-for-job-completed", "offline"}) {
    EXPECT_FALSE(IsPrinterError(r)) << r;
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

}  // namespace
}  // namespace pelorix::peripheral

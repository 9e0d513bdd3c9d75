// The real agent binary against a core service on 127.0.0.1, with stub lsusb
// and lpr and real hot-plug events: enrolment before the broker, the box's own
// printer, and a core service that is away, broken or silent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "agent_run.h"
#include "fake_core.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPolling[] = "no connection string found, continuing polling";
const char kOffline[] = "No internet connection";
const char kHtmlError[] = "invalid character '<' looking for beginning of value";

std::vector<std::pair<std::string, std::string>> Printer(const std::string& vid, const std::string& pid) {
  return PrinterEvent(vid, pid, "/dev/usb/lp0");
}

// Only a printer plugged in while the agent runs becomes the box's own: the
// activation printout goes to it once, and again after it was unplugged and
// plugged in again.
TEST(Enrolment, ActivationPrintoutGoesToTheHotpluggedPrinterOnce) {
  FakeCore core;
  AgentRun run;
  run.ReachCore(core);
  // A printer on the bus from the start is served, but is not the box's own.
  run.tools().SetListing("Bus 001 Device 003: ID 0fe6:811e ICS Advent Parallel Adapter\n");
  run.Start();
  ASSERT_TRUE(run.WaitForLine(kPolling, 1, kPassLimit)) << run.Log();
  EXPECT_EQ(run.Conf(), ConfFile("device-1", "AC-1234", "42", "", "", ""));

  run.SendEvent("add", Printer("a1b2", "c3d4"));
  ASSERT_TRUE(Eventually([&] { return Jobs(run, "a1b2-c3d4", "AC-1234") == 1; }, kPassLimit)) << run.Log();
  const int polls = run.Count(kPolling);
  ASSERT_TRUE(run.WaitForLine(kPolling, polls + 2, 2 * kPassLimit)) << run.Log();
  EXPECT_EQ(Jobs(run, "a1b2-c3d4", "AC-1234"), 1) << "printed again without being plugged in again";

  run.SendEvent("remove", Printer("a1b2", "c3d4"));
  run.SendEvent("add", Printer("a1b2", "c3d4"));
  ASSERT_TRUE(Eventually([&] { return Jobs(run, "a1b2-c3d4", "AC-1234") == 2; }, kPassLimit)) << run.Log();
  const int later = run.Count(kPolling);
  ASSERT_TRUE(run.WaitForLine(kPolling, later + 1, kPassLimit)) << run.Log();
  EXPECT_EQ(Jobs(run, "a1b2-c3d4", "AC-1234"), 2);
  EXPECT_TRUE(run.tools().JobsFor("0fe6-811e").empty());
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 1);
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
}

TEST(Enrolment, UnreachableCoreServiceIsReportedOnEveryPassAndPrintedOnce) {
  AgentRun run;
  run.WriteEnv("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  run.Start();
  ASSERT_TRUE(run.WaitForLine(kOffline, 1, kPassLimit)) << run.Log();
  EXPECT_TRUE(run.tools().Jobs().empty()) << "a notice printed without a printer of its own";

  // The printer's add event meets the offline service too (and prints).
  run.SendEvent("add", Printer("b1b2", "c3d4"));
  ASSERT_TRUE(Eventually([&] { return Jobs(run, "b1b2-c3d4", kOffline) >= 1; }, kPassLimit)) << run.Log();
  const int lines = run.Count(kOffline);
  ASSERT_TRUE(run.WaitForLine(kOffline, lines + 2, 2 * kPassLimit)) << run.Log();
  // Still the same outage: logged on every pass, printed once.
  EXPECT_EQ(Jobs(run, "b1b2-c3d4", kOffline), 1) << run.Log();
  // Printed by the scheduler's queue, not handed to lpr.
  for (const auto& job : run.tools().JobsFor("b1b2-c3d4")) {
    EXPECT_EQ(job.argv, (std::vector<std::string>{"-P", "b1b2-c3d4"}));
  }
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
  EXPECT_EQ(run.Conf(), ConfFile("", "", "0", "", "", ""));
}

TEST(Enrolment, RegistrationAnsweredWithAnErrorPageIsRetried) {
  FakeCore core;
  core.SetRegistrationMode(FakeCore::Mode::kHtml500);
  AgentRun run;
  run.ReachCore(core);
  run.Start();
  // Logged by the registration call, then by the pass: twice on every pass.
  ASSERT_TRUE(run.WaitForLine(kHtmlError, 4, 2 * kPassLimit)) << run.Log();
  EXPECT_GE(core.Count("POST", "/pelorixes"), 2);
  EXPECT_EQ(core.Count("POST", "/pelorixes/0"), 0);
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.Conf(), ConfFile("", "", "0", "", "", ""));

  core.SetRegistrationMode(FakeCore::Mode::kNormal);
  ASSERT_TRUE(run.WaitForLine(kPolling, 1, kPassLimit)) << run.Log();
  EXPECT_EQ(run.Conf(), ConfFile("device-1", "AC-1234", "42", "", "", ""));
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
}

TEST(Enrolment, TokenAnsweredWithAnErrorPageEndsTheAgent) {
  FakeCore core;
  core.Attach("amqp://guest:guest@127.0.0.1:1/", "tok-1");
  core.SetTokenMode(FakeCore::Mode::kHtml500);
  AgentRun run;
  run.ReachCore(core);
  const std::string conf = ConfFile("device-1", "AC-1234", "42", "amqp://guest:guest@127.0.0.1:1/", "", "");
  run.tmp().Write("work/pelorix.conf", conf);
  run.Start();
  EXPECT_EQ(run.WaitExit(kPassLimit), 1) << run.Log();
  EXPECT_EQ(run.Lines().back(), kHtmlError) << run.Log();
  EXPECT_EQ(run.Count(kHtmlError), 1);
  EXPECT_EQ(run.Conf(), conf);
}

// A core service that goes away for a minute, at the agent's real pass
// interval, costs the box's printer one slip; one more only once it was back
// in between and went away again.
TEST(Enrolment, OutageOfAMinuteWithProductionTimingsPrintsOneNotice) {
  std::optional<FakeCore> core(std::in_place);
  const int port = core->port();
  AgentRun run;
  run.ReachCore(*core);
  run.Start();
  ASSERT_TRUE(run.WaitForLine(kPolling, 1, kPassLimit)) << run.Log();
  run.SendEvent("add", Printer("b1b2", "c3d4"));
  ASSERT_TRUE(Eventually([&] { return Jobs(run, "b1b2-c3d4", "AC-1234") == 1; }, kPassLimit)) << run.Log();

  core.reset();
  ASSERT_TRUE(run.WaitForLine(kOffline, 1, kPassLimit)) << run.Log();
  const auto down = Clock::now();
  // A pass every 5 s: twelve offline passes are a minute of the outage.
  ASSERT_TRUE(run.WaitForLine(kOffline, 12, 90s)) << run.Log();
  EXPECT_GE(Clock::now() - down, 50s);
  EXPECT_EQ(Jobs(run, "b1b2-c3d4", kOffline), 1) << run.Log();

  core.emplace(port);
  const int polls = run.Count(kPolling);
  ASSERT_TRUE(run.WaitForLine(kPolling, polls + 1, kPassLimit)) << run.Log();
  EXPECT_EQ(Jobs(run, "b1b2-c3d4", kOffline), 1);

  core.reset();
  ASSERT_TRUE(Eventually([&] { return Jobs(run, "b1b2-c3d4", kOffline) == 2; }, kPassLimit)) << run.Log();
  const int lines = run.Count(kOffline);
  ASSERT_TRUE(run.WaitForLine(kOffline, lines + 2, 2 * kPassLimit)) << run.Log();
  EXPECT_EQ(Jobs(run, "b1b2-c3d4", kOffline), 2) << run.Log();
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
}

// A probe that gets no answer counts as offline after its 5 seconds.
TEST(Enrolment, SilentProbeCountsAsOffline) {
  FakeCore core;
  core.SetProbeMode(FakeCore::Mode::kHang);
  AgentRun run;
  run.ReachCore(core);
  std::atomic<Clock::rep> asked{0};
  core.SetHook([&](const FakeCore::Seen& s) {
    if (s.method == "GET") asked.store(Clock::now().time_since_epoch().count());
  });
  run.Start();
  ASSERT_TRUE(run.WaitForLine(kOffline, 1, kPassLimit)) << run.Log();
  const auto waited = Clock::now() - Clock::time_point(Clock::duration(asked.load()));
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 10s);
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 0);
  ASSERT_TRUE(run.WaitForLine(kOffline, 2, 2 * kPassLimit)) << run.Log();
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
}

// A registration that gets no answer ends after the call's 30 seconds, is
// logged, and is made again on the next pass.
TEST(Enrolment, SilentRegistrationEndsAfterItsTimeLimit) {
  FakeCore core;
  core.SetRegistrationMode(FakeCore::Mode::kHang);
  AgentRun run;
  run.ReachCore(core);
  run.Start();
  ASSERT_TRUE(Eventually([&] { return core.Count("POST", "/pelorixes") == 1; }, kPassLimit));
  const auto asked = Clock::now();
  ASSERT_TRUE(Eventually([&] { return run.Lines().size() >= 3; }, 45s)) << run.Log();
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, 28s);
  EXPECT_LE(waited, 40s);
  // The call's line, then the pass's: the same error text.
  const auto lines = run.Lines();
  EXPECT_EQ(lines[1], lines[2]);
  EXPECT_NE(lines[1].find("/pelorixes\": timeout awaiting response headers"), std::string::npos) << lines[1];
  ASSERT_TRUE(Eventually([&] { return core.Count("POST", "/pelorixes") == 2; }, kPassLimit));
  EXPECT_TRUE(run.Running());
  // A stop signal is acted on at once, also in the middle of a silent call.
  EXPECT_EQ(run.Stop(SIGTERM, 1s), 0);
}

// Under a service manager (NOTIFY_SOCKET set): ready once started, a watchdog
// ping on every turn of the main loop, stopping on the way out.
TEST(Enrolment, ServiceManagerHearsReadyWatchdogAndStopping) {
  AgentRun run;
  run.WriteEnv("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  const std::string path = (run.tmp() / "notify.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const auto receive = [fd](std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  run.Start({"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(receive(kPassLimit), "READY=1");
  EXPECT_TRUE(run.Count("Monitoring UEvent kernel message to user-space...") == 1) << "ready before start-up ended";
  EXPECT_EQ(receive(5s), "WATCHDOG=1");
  const auto first = Clock::now();
  EXPECT_EQ(receive(kPassLimit), "WATCHDOG=1");
  EXPECT_GE(Clock::now() - first, 4500ms) << "the next turn comes after the pass and five seconds";
  run.Stop(SIGTERM, 0s);
  std::string last;
  for (std::string msg; !(msg = receive(5s)).empty();) last = msg;
  EXPECT_EQ(last, "STOPPING=1");
  EXPECT_EQ(run.WaitExit(5s), 0);
  ::close(fd);
}

}  // namespace
}  // namespace pelorix::testing

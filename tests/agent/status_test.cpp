// The pieces of the "status" reply: the enrolment step, the removal of URL
// credentials, the JSON object, the per-peripheral board, and the log's ring
// of failure lines.

#include "agent/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "log_capture.h"

namespace pelorix::agent {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

TEST(Status, EnrolmentStep) {
  struct Case {
    std::string identifier, code, connection, token;
    bool conn;
    std::string step;
  };
  const Case cases[] = {
      {"", "", "", "", false, "unregistered"},
      {"", "AC-1", "amqp://h/", "t", true, "unregistered"},
      {"dev-1", "", "", "", false, "registered"},
      {"dev-1", "AC-1", "", "", false, "awaiting-activation"},
      {"dev-1", "AC-1", "amqp://h/", "", false, "activated"},
      {"dev-1", "AC-1", "amqp://h/", "tok", false, "enrolled"},
      {"dev-1", "AC-1", "amqp://h/", "tok", true, "connected"},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.Identifier = c.identifier;
    config.ActivationCode = c.code;
    config.ConnectionString = c.connection;
    config.Token = c.token;
    EXPECT_EQ(EnrolmentStep(config, c.conn), c.step) << c.identifier << "/" << c.code << "/" << c.connection;
  }
}

TEST(Status, WithoutUserinfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"amqp://user:secret@host:5672/vh", "amqp://host:5672/vh"},
      {"amqps://user:p%40ss@host", "amqps://host"},
      {"amqp://host/", "amqp://host/"},
      {"a@b amqp://u:pw@h/ and http://x:y@core/api?q=a@b", "a@b amqp://h/ and http://core/api?q=a@b"},
      {"dial 'amqp://u:pw@h' failed", "dial 'amqp://h' failed"},
      {"no url here: user@host", "no url here: user@host"},
      {"trailing amqp://u:pw@", "trailing amqp://"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithoutUserinfo(in), out) << in;
}

TEST(Status, Secrets) {
  const std::pair<std::string, std::string> passwords[] = {
      {"amqp://user:s3cret@host:5672/vh", "s3cret"},
      {"amqps://user:p@ss@host/", "p@ss"},
      {"amqp://user:@host/", ""},
      {"amqp://user@host/", ""},
      {"amqp://host/a:b@c", ""},
      {"", ""},
  };
  for (const auto& [url, password] : passwords) EXPECT_EQ(UrlPassword(url), password) << url;

  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  };
  const Case cases[] = {
      {"Failed: token tok-1 refused, tok-1 again", {"tok-1", ""}, "Failed: token *** refused, *** again"},
      {"a * b **", {"*"}, "a *** b ******"},
      {"x", {"", ""}, "x"},
      {"guest and s3cret", {"tok", "s3cret"}, "guest and ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutSecrets(c.text, c.secrets), c.out) << c.text;
}

TEST(Status, UtcTime) {
  EXPECT_EQ(UtcTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTime(system_clock::time_point{std::chrono::seconds(1797528600)}), "2026-12-17T17:30:00Z");
}

TEST(Status, JsonOverStates) {
  const auto at = system_clock::time_point{std::chrono::seconds(1797528600)};
  PeripheralStatus printer{.vendorId = "0fe6",
                           .productId = "811e",
                           .name = "TM-T88V",
                           .kind = "receipt_printer",
                           .listed = true,
                           .admitted = true,
                           .registered = true,
                           .served = "9-0fe6-811e",
                           .cupsQueue = "0fe6-811e",
                           .printerState = "stopped",
                           .printerStateReasons = {"paused"},
                           .lastJob = "ERROR",
                           .lastJobAt = at};
  PeripheralStatus unreadable = printer;
  unreadable.printerState.clear();
  unreadable.printerStateReasons.clear();
  unreadable.printerStateError = "cannot reach http://admin:hunter2@cups:631/";
  PeripheralStatus refused = printer;
  refused.setupRefusal = "printer 0fe6-811e (serial B2) refused";
  const PeripheralStatus drawer{.vendorId = "0dd4", .productId = "023b", .kind = "cash_drawer", .admitted = true};
  // `printer` and `unreadable` as the reply shows them: they differ in the print queue's state only.
  const auto printer_json = [](json cups) {
    return json{
        {"vendor_id", "0fe6"},     {"product_id", "811e"},
        {"name", "TM-T88V"},       {"kind", "receipt_printer"},
        {"listed", true},          {"admitted", true},
        {"registered", true},      {"served", "9-0fe6-811e"},
        {"cups", std::move(cups)}, {"last_job", {{"outcome", "ERROR"}, {"at", "2026-12-17T17:30:00Z"}}},
    };
  };

  struct Case {
    std::string what;
    StatusSnapshot in;
    json want;
  };
  const std::vector<Case> cases = {
      {"before enrolment",
       {.version = "0.2.0", .uptime = std::chrono::seconds(3), .enrolment = "unregistered"},
       {{"version", "0.2.0"},
        {"uptime", 3},
        {"enrolment", "unregistered"},
        {"core_reachable", nullptr},
        {"broker", nullptr},
        {"queues", json::array()},
        {"peripherals", json::array()},
        {"recent_failures", json::array()}}},
      {"connected, a printer and a drawer",
       {.version = "0.2.0",
        .uptime = std::chrono::seconds(86400),
        .enrolment = "connected",
        .coreReachable = false,
        .broker = LinkStatus{.up = true,
                             .upSince = at,
                             .repairs = 2,
                             .recordFailing = "unable to record the start of a request: write "
                                              "/var/lib/pelorix/requests.rec: no space left on device"},
        .queues = {"9-main", "9-0fe6-811e"},
        .peripherals = {printer, drawer},
        .failures = {"2026/12/18 18:10:00 No internet connection",
                     "2026/12/18 18:10:05 Failed to connect to message queue: amqp://u:pw@h/: refused"}},
       {{"version", "0.2.0"},
        {"uptime", 86400},
        {"enrolment", "connected"},
        {"core_reachable", false},
        {"broker",
         {{"up", true},
          {"up_since", "2026-12-17T17:30:00Z"},
          {"repairs", 2},
          {"request_record_failing",
           "unable to record the start of a request: write /var/lib/pelorix/requests.rec: no space left on device"}}},
        {"queues", {"9-main", "9-0fe6-811e"}},
        {"peripherals",
         {printer_json(
              {{"queue", "0fe6-811e"}, {"state", "stopped"}, {"state_reasons", {"paused"}}, {"printable", true}}),
          {{"vendor_id", "0dd4"},
           {"product_id", "023b"},
           {"name", ""},
           {"kind", "cash_drawer"},
           {"listed", false},
           {"admitted", true},
           {"registered", false},
           {"served", nullptr},
           {"last_job", nullptr}}}},
        {"recent_failures",
         {"2026/12/18 18:10:00 No internet connection",
          "2026/12/18 18:10:05 Failed to connect to message queue: amqp://h/: refused"}}}},
      {"a print queue whose state could not be read",
       {.version = "0.2.0", .enrolment = "enrolled", .peripherals = {unreadable}},
       {{"version", "0.2.0"},
        {"uptime", 0},
        {"enrolment", "enrolled"},
        {"core_reachable", nullptr},
        {"broker", nullptr},
        {"queues", json::array()},
        {"peripherals",
         {printer_json({{"queue", "0fe6-811e"}, {"error", "cannot reach http://cups:631/"}, {"printable", true}})}},
        {"recent_failures", json::array()}}},
      {"a second unit of a model, refused a queue by the printer setup",
       {.version = "0.2.0", .enrolment = "enrolled", .peripherals = {refused}},
       {{"version", "0.2.0"},
        {"uptime", 0},
        {"enrolment", "enrolled"},
        {"core_reachable", nullptr},
        {"broker", nullptr},
        {"queues", json::array()},
        {"peripherals",
         {printer_json({{"queue", "0fe6-811e"},
                        {"state", "stopped"},
                        {"state_reasons", {"paused"}},
                        {"printable", false},
                        {"not_printable", "printer 0fe6-811e (serial B2) refused"}})}},
        {"recent_failures", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = StatusJson(c.in);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(text), c.want) << text;
  }
  // A log line is outside data: bad UTF-8 does not break the reply.
  StatusSnapshot bad{.failures = {std::string("Failed to read \xff\xfe")}};
  EXPECT_TRUE(json::accept(StatusJson(bad)));
}

TEST(Status, BoardKeepsWhatPassesAndJobsReport) {
  PeripheralBoard board;
  board.Seen("0fe6", "811e", "TM-T88V", "receipt_printer", true, true);
  board.Seen("04b8", "0e15", "", "", true, false);
  board.Seen("0dd4", "023b", "", "cash_drawer", false, true);
  EXPECT_EQ(board.PrintQueues(), std::vector<std::string>{"0fe6-811e"});

  board.PrinterState(
      "0fe6-811e", platform::cups::QueueStatus{.state = platform::cups::PrinterState::kStopped, .reasons = {"paused"}});
  board.JobDone("0fe6", "811e", "OK", system_clock::time_point{std::chrono::seconds(10)});
  board.JobDone("0fe6", "811e", "", system_clock::time_point{std::chrono::seconds(20)});
  // A new listing without the printer; a later sighting keeps the name it had.
  board.BeginListing();
  board.Seen("0fe6", "811e", "", "receipt_printer", false, true);

  const auto all = board.Peripherals();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].vendorId, "04b8");
  EXPECT_FALSE(all[0].admitted);
  EXPECT_FALSE(all[0].listed);
  EXPECT_EQ(all[0].cupsQueue, "");
  EXPECT_EQ(all[1].kind, "cash_drawer");
  const PeripheralStatus& p = all[2];
  EXPECT_EQ(p.name, "TM-T88V");
  EXPECT_FALSE(p.listed);
  EXPECT_EQ(p.printerState, "stopped");
  EXPECT_EQ(p.printerStateReasons, std::vector<std::string>{"paused"});
  EXPECT_EQ(p.lastJob, "ERROR");
  EXPECT_EQ(p.lastJobAt, system_clock::time_point{std::chrono::seconds(20)});

  board.PrinterState("0fe6-811e", Fail("scheduler not answering"));
  EXPECT_EQ(board.Peripherals()[2].printerState, "");
  EXPECT_EQ(board.Peripherals()[2].printerStateError, "scheduler not answering");

  // A refusal noted on one pass is gone on the next without it.
  board.SetupRefusal("0fe6-811e", "refused");
  EXPECT_EQ(board.Peripherals()[2].setupRefusal, "refused");
  board.SetupRefusal("0fe6-811e", "");
  EXPECT_EQ(board.Peripherals()[2].setupRefusal, "");
}

// The notes the printer setup leaves in its runtime directory, as it writes them.
TEST(Status, SetupRefusalNotes) {
  char tmpl[] = "/tmp/pelorix-refusals.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto note = [&dir](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  EXPECT_EQ(SetupRefusal(dir / "missing", "0fe6-811e"), "");
  EXPECT_EQ(SetupRefusal(dir, "0fe6-811e"), "");
  note("0fe6-811e2@1-4:1.0", "device=/sys/devices/x/1-4:1.0\nreason=other queue\n");
  note("0fe6-811f@1-4:1.0", "reason=other queue\n");
  note(".refused.AbC123", "reason=not yet in place\n");
  EXPECT_EQ(SetupRefusal(dir, "0fe6-811e"), "");
  note("0fe6-811e@1-3:1.0", "device=/sys/devices/x/1-3:1.0\nreason=second\n");
  note("0fe6-811e@1-2:1.0", "device=/sys/devices/x/1-2:1.0\nreason=printer 0fe6-811e (serial B2) refused\n");
  EXPECT_EQ(SetupRefusal(dir, "0fe6-811e"), "printer 0fe6-811e (serial B2) refused");
  std::filesystem::remove(dir / "0fe6-811e@1-2:1.0");
  EXPECT_EQ(SetupRefusal(dir, "0fe6-811e"), "second");
  // Not the setup's: no reason line, an empty reason, an overlong line first.
  std::filesystem::remove(dir / "0fe6-811e@1-3:1.0");
  note("0fe6-811e@1-5:1.0", "device=x\n");
  note("0fe6-811e@1-6:1.0", "reason=\n");
  note("0fe6-811e@1-7:1.0", std::string(5000, 'x') + "\nreason=hidden\n");
  EXPECT_EQ(SetupRefusal(dir, "0fe6-811e"), "");
  std::filesystem::remove_all(dir);
}

TEST(Status, LogKeepsTheLastFailureLines) {
  const std::pair<std::string, bool> rule[] = {
      {"Failed to connect to message queue: refused", true},
      {"Unable to read status: ", true},
      {"unable to fetch new auth token", true},
      {"Error: x", true},
      {"Refused a request of 9 bytes on queue 1-main: larger than 8 bytes", true},
      {"Broker connection lost: Connection reset by peer", true},
      {"No internet connection", true},
      {"Broker connection back after 5012 ms", false},
      {"Open queue: 1-main", false},
      {"version", false},
      {" Failed", false},
  };
  for (const auto& [line, failure] : rule) EXPECT_EQ(log::IsFailureLine(line), failure) << line;

  {
    const testing::LogCapture quiet;
    for (int i = 0; i < 30; ++i) {
      log::Printf("Failed attempt {}", i);
      log::Line("Open queue: 1-main");
    }
  }
  const auto kept = log::RecentFailures();
  ASSERT_EQ(kept.size(), log::kRecentFailures);
  EXPECT_TRUE(kept.front().ends_with(" Failed attempt 10")) << kept.front();
  EXPECT_TRUE(kept.back().ends_with(" Failed attempt 29")) << kept.back();
  EXPECT_EQ(kept.back().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pelorix::agent

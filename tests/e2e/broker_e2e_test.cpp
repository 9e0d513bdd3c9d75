// The real agent binary with the real broker (a private RabbitMQ node, a
// virtual host per test), a core service on 127.0.0.1, stub lsusb and lpr,
// real hot-plug events, and a back-office client that publishes requests and
// reads the replies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "agent_run.h"
#include "base/log.h"
#include "broker/broker.h"
#include "broker_rig.h"
#include "fake_core.h"
#include "support/broker_env.h"
#include "support/tcp_proxy.h"
#include "support/test_client.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPolling[] = "no connection string found, continuing polling";

std::vector<std::pair<std::string, std::string>> Printer(const std::string& vid, const std::string& pid) {
  return PrinterEvent(vid, pid, "/dev/usb/lp1");
}

// Passes made so far: each starts with one run of the listing tool.
int Passes(const AgentRun& run) {
  int n = 0;
  for (const auto& c : run.tools().LsusbCalls()) n += c.empty() ? 1 : 0;
  return n;
}

// Sends one request and waits for its reply.
std::optional<platform::amqp::Delivery> Ask(TestClient& client, const std::string& queue, const std::string& body,
                                            const std::string& correlationId, std::chrono::milliseconds limit) {
  if (!client.Send(queue, body, correlationId)) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto reply = client.NextReply(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (reply && reply->properties.correlation_id == correlationId) return reply;
  }
  return std::nullopt;
}

TEST(Broker, EnrolsFromAnEmptyDirectoryAndResumesAfterARestart) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.core.SetRegistration("AC-7788", "device-7", 7);
  s.run.Start();
  // Registered in the first pass, then polling until attached.
  ASSERT_TRUE(s.run.WaitForLine(kPolling, 2, 2 * kPassLimit)) << s.run.Log();
  EXPECT_EQ(s.run.Conf(), ConfFile("device-7", "AC-7788", "7", "", "", ""));

  // A receipt printer plugged in while the box waits gets the activation printout.
  s.run.SendEvent("add", Printer("a1b2", "c3d4"));
  ASSERT_TRUE(Eventually([&] { return Jobs(s.run, "a1b2-c3d4", "AC-7788") == 1; }, kPassLimit)) << s.run.Log();

  s.core.Attach(s.vhost.Url(), "tok-7");
  ASSERT_TRUE(s.WaitServed("7-main", 2 * kPassLimit)) << s.run.Log();
  const std::string conf = ConfFile("device-7", "AC-7788", "7", s.vhost.Url(), "", "tok-7");
  EXPECT_EQ(s.run.Conf(), conf);
  struct stat st {};
  ASSERT_EQ(::stat((s.run.work() / "pelorix.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  auto reply = Ask(client, "7-main", "version", "v-1", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "v0.2.0\n");
  EXPECT_EQ(reply->properties.content_type, "text/plain");
  EXPECT_EQ(s.run.Count("version"), 1) << "the request is logged";
  EXPECT_EQ(Jobs(s.run, "a1b2-c3d4", "AC-7788"), 1);
  const int polls = s.core.Count("POST", "/pelorixes/7");
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);

  // Restarted with that file: no new enrolment, the main queue served in the first pass.
  ASSERT_TRUE(Eventually([&] { return !s.Served("7-main"); }, 10s));
  const int passesBefore = Passes(s.run);
  const auto restarted = Clock::now();
  s.run.Start();
  ASSERT_TRUE(s.WaitServed("7-main", kPassLimit)) << s.run.Log();
  EXPECT_EQ(Passes(s.run) - passesBefore, 1) << "not served within the first pass";
  RecordProperty(
      "main_queue_served_after_restart_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));
  reply = Ask(client, "7-main", "version", "v-2", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "v0.2.0\n");
  EXPECT_EQ(s.core.Count("POST", "/pelorixes"), 1);
  EXPECT_EQ(s.core.Count("POST", "/pelorixes/7"), polls);
  EXPECT_EQ(s.run.Conf(), conf);
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

TEST(Broker, InventoryRegistersAndServesAllowedPeripheralsThatArePluggedIn) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  // 0fe6:811e is allowed and plugged in; 0dd4:023b is configured and allowed
  // but not plugged in; 04b8:0e15 is plugged in but not allowed.
  s.Enrolled("9", "0dd4023b");
  s.run.tmp().Write("work/allowed_peripherals.txt", "0fe6:811e\n0dd4:023b\n");
  s.run.tools().SetListing(
      "Bus 001 Device 003: ID 0fe6:811e ICS Advent Parallel Adapter\n"
      "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp. TM-T20II\n");
  s.run.tools().SetVerbose("0fe6:811e", "  iProduct                2 TM-T88V\n");
  s.run.tools().SetPresent({"0fe6:811e", "04b8:0e15"});
  s.run.Start();
  ASSERT_TRUE(s.WaitServed("9-0fe6-811e", 3 * kPassLimit)) << s.run.Log();
  const int passes = Passes(s.run);
  ASSERT_TRUE(Eventually([&] { return Passes(s.run) >= passes + 2; }, 2 * kPassLimit));

  EXPECT_EQ(s.core.PeripheralBodies(),
            std::vector<std::string>{R"({"identifier":"9-0fe6-811e","name":"TM-T88V","type":"RECEIPT_PRINTER"})"});
  EXPECT_EQ(s.run.Conf(), ConfFile("device-1", "AC-1234", "9", s.vhost.Url(), "0dd4023b,0fe6811e", "tok-1"));
  EXPECT_FALSE(s.Served("9-0dd4-023b"));
  EXPECT_FALSE(s.Served("9-04b8-0e15"));

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  const std::string receipt("\x1b@Total 12.50\n\x1dV\x41\x03", 18);
  auto reply = Ask(client, "9-0fe6-811e", receipt, "p-1", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "OK");
  const auto jobs = s.run.tools().JobsFor("0fe6-811e");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, receipt);
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

TEST(Broker, HotpluggedPrinterIsServedByItsEvent) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("12", "");
  ASSERT_TRUE(s.StartServingMain("12")) << s.run.Log();

  const auto plugged = Clock::now();
  s.run.SendEvent("add", Printer("c0de", "0001"));
  // Served by the event itself: the device is neither listed nor present for
  // the passes. (The latency is measured by hotplug_latency_bench.)
  ASSERT_TRUE(s.WaitServed("12-c0de-0001", 5s)) << s.run.Log();
  RecordProperty(
      "hotplug_served_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - plugged).count()));
  EXPECT_EQ(
      s.core.PeripheralBodies(),
      std::vector<std::string>{R"({"identifier":"12-c0de-0001","name":"EPSON - TM-T20II","type":"RECEIPT_PRINTER"})"});
  EXPECT_EQ(s.run.Conf(), ConfFile("device-1", "AC-1234", "12", s.vhost.Url(), "c0de0001", "tok-1"));

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  auto reply = Ask(client, "12-c0de-0001", "hello", "h-1", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(Jobs(s.run, "c0de-0001", "hello"), 1);

  // A stopped queue cannot print: "ERROR", and the job never prints later.
  ASSERT_TRUE(s.run.cups().Tool("cupsdisable", {"c0de-0001"}).has_value());
  reply = Ask(client, "12-c0de-0001", "later", "h-2", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ERROR");
  ASSERT_TRUE(s.run.cups().Tool("cupsenable", {"c0de-0001"}).has_value());
  EXPECT_TRUE(s.run.cups().OpenJobs().empty());
  EXPECT_EQ(Jobs(s.run, "c0de-0001", "later"), 0);

  // A request over the size limit is refused unread: the printer queue's "ERROR".
  reply = Ask(client, "12-c0de-0001", std::string(kMaxRequestBody + 1, 'x'), "h-3", 20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ERROR");
  EXPECT_TRUE(s.run.cups().OpenJobs().empty());

  // Unplugged: the queue keeps its server.
  s.run.SendEvent("remove", Printer("c0de", "0001"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s.Served("12-c0de-0001"));
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

TEST(Broker, HotplugEventsWithBadIdsAreLoggedAndDropped) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("14", "");
  ASSERT_TRUE(s.StartServingMain("14")) << s.run.Log();

  struct Case {
    std::string vid;
    std::string pid;
    std::string logged;
  };
  const std::vector<Case> bad = {
      {"c0de\nOpen queue: 14-forged", "0001",
       R"(Dropping device event: vendor id "c0de\nOpen queue: 14-forged" and product id "0001" must be four )"
       R"(hexadecimal digits each)"},
      {"c0de", "$(id)",
       R"x(Dropping device event: vendor id "c0de" and product id "$(id)" must be four hexadecimal digits each)x"},
      {"c0de,beef", "0001",
       R"(Dropping device event: vendor id "c0de,beef" and product id "0001" must be four hexadecimal digits each)"},
      {"", "", R"(Dropping device event: vendor id "" and product id "" must be four hexadecimal digits each)"},
      {"12345", "0001",
       R"(Dropping device event: vendor id "12345" and product id "0001" must be four hexadecimal digits each)"},
  };
  for (const Case& c : bad) s.run.SendEvent("add", Printer(c.vid, c.pid));
  // Events are handled one at a time, in order: once this one is served, the bad ones were handled.
  s.run.SendEvent("add", Printer("c0de", "0002"));
  ASSERT_TRUE(s.WaitServed("14-c0de-0002", 10s)) << s.run.Log();

  for (const Case& c : bad) EXPECT_EQ(s.run.Count(c.logged), 1) << c.logged << "\n" << s.run.Log();
  for (const std::string& line : s.run.Lines()) {
    if (line.starts_with("Open queue: ")) {
      EXPECT_TRUE(line == "Open queue: 14-main" || line == "Open queue: 14-c0de-0002") << line;
    }
  }
  EXPECT_EQ(
      s.core.PeripheralBodies(),
      std::vector<std::string>{R"({"identifier":"14-c0de-0002","name":"EPSON - TM-T20II","type":"RECEIPT_PRINTER"})"});
  EXPECT_EQ(s.run.Conf(), ConfFile("device-1", "AC-1234", "14", s.vhost.Url(), "c0de0002", "tok-1"));
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The broker restarts under a running agent: the same connection comes back by
// itself, the main and peripheral queues are served again, and every request
// sent meanwhile is answered once.
TEST(Broker, RestartedBrokerIsServedAgainWithoutLosingRequests) {
  PELORIX_REQUIRE_BROKER(env);
  if (env.ctl.empty()) GTEST_SKIP() << "PELORIX_TEST_RABBITMQCTL is not set";
  Rig s(env);
  s.Enrolled("11", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  ASSERT_TRUE(s.StartServingMain("11")) << s.run.Log();
  ASSERT_TRUE(s.WaitServed("11-0fe6-811e", 2 * kPassLimit)) << s.run.Log();
  {
    TestClient before(s.vhost.Url());
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(Ask(before, "11-main", "version", "b-1", 10s).has_value());
  }
  // Its reply confirmed and the request acknowledged before the broker goes:
  // otherwise it is rightly answered again afterwards.
  ASSERT_TRUE(s.vhost.WaitSettled("11-main"));

  ASSERT_TRUE(Ctl(env, {"-q", "stop_app"}).has_value());
  ASSERT_TRUE(Ctl(env, {"-q", "start_app"}).has_value());
  const auto back = Clock::now();

  // Sent before the agent has subscribed again: they wait in the durable queues.
  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 3; ++i) {
    const std::string v = "v-" + std::to_string(i);
    const std::string p = "p-" + std::to_string(i);
    ASSERT_TRUE(client.Send("11-main", "version", v));
    ASSERT_TRUE(client.Send("11-0fe6-811e", "job " + std::to_string(i), p));
    sent[v] = "v0.2.0\n";
    sent[p] = "OK";
  }
  std::map<std::string, int> replies;
  Clock::time_point first{};
  while (replies.size() < sent.size() && Clock::now() - back < 60s) {
    auto reply = client.NextReply(1s);
    if (!reply || !reply->properties.correlation_id) continue;
    if (first == Clock::time_point{}) first = Clock::now();
    const std::string id = *reply->properties.correlation_id;
    ++replies[id];
    EXPECT_EQ(reply->body, sent[id]) << id;
  }
  // Nothing answered twice either.
  for (const auto& [id, n] : client.CollectReplies(2s)) replies[id] += n;
  for (const auto& [id, body] : sent) EXPECT_EQ(replies[id], 1) << id;
  ASSERT_NE(first, Clock::time_point{});
  RecordProperty("served_again_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first - back).count()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Jobs(s.run, "0fe6-811e", "job " + std::to_string(i)), 1) << i;
  EXPECT_TRUE(s.run.Running());
  EXPECT_EQ(s.run.Log().find("Failed to connect to message queue"), std::string::npos) << "dialled again";
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The "status" reply of the running agent follows what happens around it, each
// change within one pass: the core service stops and comes back, the
// printer's spooler queue is stopped, the broker restarts. It never holds the
// token or the broker's credentials.
TEST(Broker, StatusFollowsTheCoreThePrintQueueAndARestartedBroker) {
  PELORIX_REQUIRE_BROKER(env);
  if (env.ctl.empty()) GTEST_SKIP() << "PELORIX_TEST_RABBITMQCTL is not set";
  const LogCapture quiet;  // the presence checks of missing queues would fill the output
  TestVhost vhost(env);
  // Not the rig's core service: this one is stopped and started again on its port.
  auto core = std::make_unique<FakeCore>();
  const int corePort = core->port();
  AgentRun run;
  run.Forward(corePort);
  run.Forward(env.port);
  run.WriteEnv(core->Url());
  const std::string token = "tok-status-7c1e9f";
  run.tmp().Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "21", vhost.Url(), "0fe6811e", token));
  run.tools().SetListing("Bus 001 Device 003: ID 0fe6:811e ICS Advent Parallel Adapter\n");
  run.tools().SetVerbose("0fe6:811e", "  iProduct                2 TM-T88V\n");
  run.tools().SetPresent({"0fe6:811e"});
  run.Start();

  auto client = std::make_unique<TestClient>(vhost.Url());
  ASSERT_TRUE(client->ok());
  int asked = 0;
  std::string last;
  const auto status = [&]() -> nlohmann::json {
    auto reply = Ask(*client, "21-main", "status", "s-" + std::to_string(++asked), 10s);
    if (!reply) return nullptr;
    last = reply->body;
    // No secret, whatever the state: not the token, not the broker's user
    // name or password (both "guest"), not the connection string.
    EXPECT_EQ(last.find(token), std::string::npos) << last;
    EXPECT_EQ(last.find("guest"), std::string::npos) << last;
    EXPECT_EQ(last.find(vhost.Url()), std::string::npos) << last;
    return nlohmann::json::parse(last, nullptr, false);
  };
  // Asks until `pred` holds for the reply.
  const auto until = [&](const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          const nlohmann::json s = status();
          return s.is_object() && pred(s);
        },
        limit, 200ms);
  };
  const auto printer = [](const nlohmann::json& s) -> nlohmann::json {
    for (const auto& p : s["peripherals"]) {
      if (p["vendor_id"] == "0fe6" && p["product_id"] == "811e") return p;
    }
    return nullptr;
  };
  const auto logged = [](const nlohmann::json& s, const std::string& start) {
    for (const auto& line : s["recent_failures"]) {
      // "YYYY/MM/DD hh:mm:ss " then the message.
      if (line.get<std::string>().substr(20).starts_with(start)) return true;
    }
    return false;
  };

  // Enrolled, connected, the printer served, listed and idle, with one job printed.
  ASSERT_TRUE(until(
      [&](const nlohmann::json& s) {
        const auto p = printer(s);
        return p.is_object() && p["served"] == "21-0fe6-811e" && p.contains("cups") && p["cups"].contains("state");
      },
      3 * kPassLimit))
      << last << "\n"
      << run.Log();
  auto job = Ask(*client, "21-0fe6-811e", "hello", "j-1", 10s);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->body, "OK");
  // The spooler queue's state is read once per pass: a pass that ran while the
  // job printed still shows "processing" until the next one.
  EXPECT_TRUE(until([&](const nlohmann::json& st) { return printer(st)["cups"]["state"] == "idle"; }, kPassLimit))
      << last;
  nlohmann::json s = status();
  ASSERT_TRUE(s.is_object()) << last;
  EXPECT_EQ(s["version"], "0.2.0");
  EXPECT_TRUE(s["uptime"].is_number_integer());
  EXPECT_EQ(s["enrolment"], "connected");
  EXPECT_EQ(s["core_reachable"], true);
  EXPECT_EQ(s["broker"]["up"], true);
  EXPECT_EQ(s["broker"]["repairs"], 0);
  const std::string upSince = s["broker"]["up_since"];
  EXPECT_EQ(upSince.size(), 20u) << upSince;
  EXPECT_EQ(s["queues"], nlohmann::json({"21-main", "21-0fe6-811e"}));
  nlohmann::json p = printer(s);
  EXPECT_EQ(p["name"], "TM-T88V");
  EXPECT_EQ(p["kind"], "receipt_printer");
  EXPECT_EQ(p["listed"], true);
  EXPECT_EQ(p["admitted"], true);
  EXPECT_EQ(p["registered"], true);
  EXPECT_EQ(p["cups"]["queue"], "0fe6-811e");
  EXPECT_EQ(p["cups"]["state"], "idle");
  EXPECT_EQ(p["last_job"]["outcome"], "OK");
  EXPECT_FALSE(logged(s, "No internet connection")) << last;

  // (a) The core service stops: the next pass finds it unreachable.
  core.reset();
  EXPECT_TRUE(until(
      [&](const nlohmann::json& st) { return st["core_reachable"] == false && logged(st, "No internet connection"); },
      kPassLimit))
      << last;
  core = std::make_unique<FakeCore>(corePort);
  EXPECT_TRUE(until([&](const nlohmann::json& st) { return st["core_reachable"] == true; }, kPassLimit)) << last;

  // (b) The printer's spooler queue is stopped: the next pass reads it, and a
  // job on it fails.
  ASSERT_TRUE(run.cups().Tool("cupsdisable", {"0fe6-811e"}).has_value());
  EXPECT_TRUE(until([&](const nlohmann::json& st) { return printer(st)["cups"]["state"] == "stopped"; }, kPassLimit))
      << last;
  EXPECT_FALSE(printer(status())["cups"]["state_reasons"].empty()) << last;
  job = Ask(*client, "21-0fe6-811e", "later", "j-2", 10s);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->body, "ERROR");
  EXPECT_EQ(printer(status())["last_job"]["outcome"], "ERROR") << last;
  ASSERT_TRUE(run.cups().Tool("cupsenable", {"0fe6-811e"}).has_value());
  EXPECT_TRUE(until([&](const nlohmann::json& st) { return printer(st)["cups"]["state"] == "idle"; }, kPassLimit))
      << last;

  // (c) The broker restarts: the link is repaired once and came up later.
  ASSERT_TRUE(Ctl(env, {"-q", "stop_app"}).has_value());
  ASSERT_TRUE(Ctl(env, {"-q", "start_app"}).has_value());
  // The test's own client does not repair its link.
  client = std::make_unique<TestClient>(vhost.Url());
  ASSERT_TRUE(client->ok());
  EXPECT_TRUE(until(
      [&](const nlohmann::json& st) {
        return st["broker"]["repairs"] == 1 && st["broker"]["up"] == true &&
               st["broker"]["up_since"].get<std::string>() > upSince && logged(st, "Broker connection lost");
      },
      60s))
      << last;
  RecordProperty("status_reply", last);

  // The request tool prints the reply as it came.
  const auto printed = run.tmp() / "status.out";
  Child tool(ChildOptions{.argv = {(BuildDir() / "pelorix-request").string(), "21-main", "status"},
                          .env = {"PELORIX_REQUEST_URL=" + vhost.Url(), "PATH=/usr/bin:/bin"},
                          .cwd = run.tmp().path(),
                          .out = printed});
  const auto ended = tool.Wait(30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ExitCode(*ended), 0);
  std::ifstream in(printed, std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json fromTool = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(fromTool.is_object()) << out;
  EXPECT_EQ(fromTool["broker"], nlohmann::json::parse(last)["broker"]) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  EXPECT_EQ(run.Stop(SIGTERM, 5s), 0);
}

// Log lines "Expired request on queue QUEUE not carried out: " + `rest` + "N ms old" (+ `end`).
int ExpiredLines(const AgentRun& run, const std::string& queue, const std::string& rest, const std::string& end) {
  const std::string head = "Expired request on queue " + queue + " not carried out: " + rest;
  int n = 0;
  for (const std::string& line : run.Lines()) {
    if (!line.starts_with(head)) continue;
    const std::string tail = line.substr(head.size());
    std::size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    n += digits > 0 && tail.substr(digits) == " ms old" + end ? 1 : 0;
  }
  return n;
}

// Print requests no longer wanted never print on the real agent: one older
// than the agent's PELORIX_PRINT_MAX_AGE, one whose own expiration passed,
// and one that waited while the agent was stopped for a requester that has
// left since (its exclusive reply queue went with its connection). The fresh
// one and the one whose requester still waits print.
TEST(Broker, PrintRequestsNoLongerWantedAreNotPrinted) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("13", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  // Shorter than the default: a request 300 s old is too old only by the setting.
  const std::vector<std::string> settings = {"PELORIX_PRINT_MAX_AGE=120"};
  s.run.Start(settings);
  const std::string queue = "13-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  struct Case {
    std::string body;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> expiration;
    std::string reply;
  };
  // The fresh one first: the first request that reaches the idle agent also
  // tells it how far the requesters' clock is from its own.
  const std::vector<Case> cases = {
      {"fresh", SecondsAgo(0), "60000", "OK"},
      {"older than the limit", SecondsAgo(300), std::nullopt, "EXPIRED"},
      {"its expiration passed", SecondsAgo(3), "1000", "EXPIRED"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    const std::string id = "age-" + std::to_string(i);
    ASSERT_TRUE(client.SendAged(queue, c.body, id, c.timestamp, c.expiration));
    auto reply = client.NextReply(20s);
    ASSERT_TRUE(reply.has_value()) << s.run.Log();
    EXPECT_EQ(reply->properties.correlation_id, id);
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_EQ(Jobs(s.run, "0fe6-811e", c.body), c.reply == "OK" ? 1 : 0);
  }
  EXPECT_EQ(ExpiredLines(s.run, queue, "", ""), 2) << s.run.Log();

  // Stopped: the next requests wait in the queue.
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
  ASSERT_TRUE(Eventually([&] { return !s.Served(queue); }, 10s));
  // A requester with a reply queue that the broker names and that lives as
  // long as its connection; it sends `body` at once.
  const auto request = [&](const std::string& body) -> std::optional<Requester> {
    auto r = OpenRequester(s.vhost.Url());
    if (!r || !r->channel->Publish("", queue, false, false, RequestProperties(body, r->replies, SecondsAgo(0)), body)) {
      return std::nullopt;
    }
    return r;
  };
  auto left = request("for a requester that left");
  ASSERT_TRUE(left.has_value());
  ASSERT_TRUE(left->conn->Close().has_value());
  auto waits = request("for a requester that waits");
  ASSERT_TRUE(waits.has_value());
  platform::amqp::ConsumeFlags consume;
  consume.auto_ack = true;
  auto replies = waits->channel->Consume(waits->replies, "", consume);
  ASSERT_TRUE(replies.has_value());

  s.run.Start(settings);
  // Its reply comes after the request before it in the queue was handled.
  auto reply = (*replies)->NextUntil(Clock::now() + 3 * kPassLimit);
  ASSERT_TRUE(reply.has_value()) << s.run.Log();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(Jobs(s.run, "0fe6-811e", "for a requester that waits"), 1);
  EXPECT_EQ(Jobs(s.run, "0fe6-811e", "for a requester that left"), 0);
  EXPECT_EQ(ExpiredLines(s.run, queue, "its reply queue is gone (", ")"), 1) << s.run.Log();
  (void)waits->conn->Close();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The printer 0fe6:811e's device as the system's USB backend drives a roll
// of paper. With `dir`/out there it reports `STATE: +REASON` (REASON read from
// `dir`/reason) and waits for paper, writing nothing; otherwise it marks
// `dir`/started, waits for `dir`/go when `dir`/wait is there, appends the job
// and a line feed to `dir`/printed and only then reports `STATE: -REASON`.
void PaperRoll(const AgentRun& run, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  run.cups().AddBackend("roll", "#!/bin/sh\nd=" + ShellQuoted(dir.string()) + "\n" + R"SH(if [ $# -eq 0 ]; then
  echo 'direct roll "Unknown" "Paper roll"'
  exit 0
fi
reason=$(cat "$d/reason" 2>/dev/null || echo media-empty-warning)
if [ -e "$d/out" ]; then
  echo "STATE: +$reason" >&2
  while [ -e "$d/out" ]; do sleep 0.1; done
fi
touch "$d/started"
if [ -e "$d/wait" ]; then
  while [ ! -e "$d/go" ]; do sleep 0.1; done
fi
{ if [ -n "$6" ]; then cat "$6"; else cat; fi; echo; } >> "$d/printed"
echo "STATE: -$reason" >&2
sleep 1
)SH");
  auto moved = run.cups().AddRawQueue("0fe6-811e", "roll:/0fe6-811e");
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
}

// The log lines that start with `start`.
std::vector<std::string> LinesStarting(const AgentRun& run, const std::string& start) {
  std::vector<std::string> out;
  for (const auto& line : run.Lines()) {
    if (line.starts_with(start)) out.push_back(line);
  }
  return out;
}

// A printer out of paper (or offline) fails the job that meets it; once the
// paper is back the next job prints and is answered "OK", although the
// reason the backend left still shows on the printer when it starts. Each
// failure is one log line, and the status reply shows it.
TEST(Broker, PrinterOutOfPaperPrintsAgainOnceThePaperIsBack) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("14", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  const auto roll = s.run.tmp() / "roll";
  PaperRoll(s.run, roll);
  s.run.Start({"PELORIX_PRINT_FAULT_GRACE=1"});
  const std::string queue = "14-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();
  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());

  std::string printed;
  for (const std::string reason : {"media-empty-warning", "media-empty-error", "offline-report"}) {
    SCOPED_TRACE(reason);
    s.run.tmp().Write("roll/reason", reason);
    s.run.tmp().Write("roll/out", "");
    auto failed = Ask(client, queue, "while out: " + reason, "out-" + reason, 30s);
    ASSERT_TRUE(failed.has_value()) << s.run.Log();
    EXPECT_EQ(failed->body, "ERROR");
    const auto lines = LinesStarting(s.run, "Failed to print on queue 0fe6-811e (job ");
    ASSERT_FALSE(lines.empty()) << s.run.Log();
    EXPECT_TRUE(lines.back().ends_with("): printer reports " + reason)) << lines.back();

    std::filesystem::remove(roll / "out");
    auto back = Ask(client, queue, "paper back: " + reason, "back-" + reason, 30s);
    ASSERT_TRUE(back.has_value()) << s.run.Log();
    EXPECT_EQ(back->body, "OK") << s.run.Log();
    printed += "paper back: " + reason + "\n";
    EXPECT_EQ(ReadFile(roll / "printed"), printed);
  }
  EXPECT_EQ(LinesStarting(s.run, "Failed to print on queue 0fe6-811e (job ").size(), 3u) << s.run.Log();
  auto status = Ask(client, "14-main", "status", "st-1", 10s);
  ASSERT_TRUE(status.has_value());
  const auto json = nlohmann::json::parse(status->body, nullptr, false);
  int shown = 0;
  for (const auto& line : json["recent_failures"]) {
    if (line.get<std::string>().find("Failed to print on queue 0fe6-811e (job ") != std::string::npos) ++shown;
  }
  EXPECT_EQ(shown, 3) << status->body;
  for (const auto& line : LinesStarting(s.run, "Failed to print")) std::printf("logged: %s\n", line.c_str());
  // Nothing printed late.
  EXPECT_TRUE(Eventually([&] { return s.run.cups().OpenJobs().empty(); }, 10s, 200ms));
  EXPECT_EQ(ReadFile(roll / "printed"), printed);
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The print scheduler stalls (SIGSTOP) past the print time limit while a job
// prints. A job that printed meanwhile is answered "OK" once it answers again.
// A job that had not printed is answered "ERROR" once the limit and the
// cancel's grace have passed; its cancel is kept across a restart of the
// agent and made once the scheduler answers, so it never prints.
TEST(Broker, StalledSchedulerRepliesFollowWhatThePrinterDid) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("15", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  const auto roll = s.run.tmp() / "roll";
  PaperRoll(s.run, roll);
  s.run.tmp().Write("roll/wait", "");
  const std::vector<std::string> settings = {"PELORIX_PRINT_TIMEOUT=3"};
  s.run.Start(settings);
  const std::string queue = "15-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();
  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  struct Resume {
    const CupsServer& cups;
    ~Resume() { cups.Signal(SIGCONT); }
  } resume{s.run.cups()};

  // (a) Printed while the scheduler stood still.
  const auto sent = Clock::now();
  ASSERT_TRUE(client.Send(queue, "printed in the stall", "stall-ok"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(roll / "started"); }, 20s, 20ms)) << s.run.Log();
  s.run.tmp().Write("roll/go", "");
  ASSERT_TRUE(Eventually([&] { return ReadFile(roll / "printed") == "printed in the stall\n"; }, 10s, 5ms));
  s.run.cups().Signal(SIGSTOP);
  StopSignal().WaitFor(5s - (Clock::now() - sent));
  s.run.cups().Signal(SIGCONT);
  auto ok = client.NextReply(30s);
  ASSERT_TRUE(ok.has_value()) << s.run.Log();
  EXPECT_EQ(ok->properties.correlation_id, "stall-ok");
  EXPECT_EQ(ok->body, "OK") << s.run.Log();

  // (b) Not printed when the scheduler stalled, and the stall outlasts the wait.
  std::filesystem::remove(roll / "go");
  std::filesystem::remove(roll / "started");
  ASSERT_TRUE(Eventually([&] { return s.run.cups().OpenJobs().empty(); }, 10s, 100ms));
  ASSERT_TRUE(client.Send(queue, "never printed", "stall-error"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(roll / "started"); }, 20s, 20ms)) << s.run.Log();
  s.run.cups().Signal(SIGSTOP);
  // Meanwhile the status reply says the scheduler does not answer.
  std::string cupsError;
  EXPECT_TRUE(Eventually(
      [&] {
        auto st = Ask(client, "15-main", "status", "st-stall", 5s);
        if (!st) return false;
        const auto json = nlohmann::json::parse(st->body, nullptr, false);
        if (!json.is_object()) return false;
        for (const auto& p : json["peripherals"]) {
          if (p.contains("cups") && p["cups"].contains("error")) cupsError = p["cups"]["error"].get<std::string>();
        }
        return !cupsError.empty();
      },
      20s, 500ms))
      << s.run.Log();
  EXPECT_NE(cupsError.find("no answer from the print scheduler within"), std::string::npos) << cupsError;
  EXPECT_EQ(cupsError.find("Success"), std::string::npos) << cupsError;
  auto failed = client.NextReply(40s);
  ASSERT_TRUE(failed.has_value()) << s.run.Log();
  EXPECT_EQ(failed->properties.correlation_id, "stall-error");
  EXPECT_EQ(failed->body, "ERROR");
  const auto lines = LinesStarting(s.run, "Failed to print on queue 0fe6-811e (job ");
  ASSERT_EQ(lines.size(), 1u) << s.run.Log();
  EXPECT_NE(lines[0].find("no answer from the print scheduler"), std::string::npos) << lines[0];

  // The agent is killed and started again while the scheduler still stands still.
  EXPECT_EQ(s.run.Stop(SIGKILL, 5s), 128 + SIGKILL);
  s.run.Start(settings);
  s.run.cups().Signal(SIGCONT);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& line : LinesStarting(s.run, "Print job ")) {
          if (line.ends_with(" on queue 0fe6-811e cancelled after it was answered ERROR")) return true;
        }
        return false;
      },
      3 * kPassLimit, 100ms))
      << s.run.Log();
  // The printer would take it now: nothing of it is left.
  s.run.tmp().Write("roll/go", "");
  StopSignal().WaitFor(1500ms);
  EXPECT_EQ(ReadFile(roll / "printed"), "printed in the stall\n");
  EXPECT_TRUE(s.run.cups().OpenJobs().empty());
  EXPECT_EQ(ReadFile(s.run.work() / "print-cancels"), "");
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
  std::printf("status while stalled: %s\n", cupsError.c_str());
  for (const auto& line : s.run.Lines()) {
    if (line.starts_with("Failed to print") || line.starts_with("Print job "))
      std::printf("logged: %s\n", line.c_str());
  }
}

// Requesters that reuse ids, on the real agent: a till numbering its
// correlation ids from 1 again (two sales, both id 1), and two tills sending
// the same message id. Every receipt prints and is answered "OK".
TEST(Broker, ReusedIdsPrintEveryReceipt) {
  PELORIX_REQUIRE_BROKER(env);
  Rig s(env);
  s.Enrolled("14", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  s.run.Start();
  const std::string queue = "14-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();
  TestClient till1(s.vhost.Url(), "till-1");
  TestClient till2(s.vhost.Url(), "till-2");
  ASSERT_TRUE(till1.ok() && till2.ok());
  struct Case {
    TestClient* till;
    std::string reply_to;
    std::string body;
    std::optional<std::string> message_id;
  };
  const std::vector<Case> cases = {
      {&till1, "till-1", "sale A receipt\n", std::nullopt},
      {&till1, "till-1", "sale B receipt\n", std::nullopt},
      {&till1, "till-1", "sale C receipt\n", "shared-id"},
      {&till2, "till-2", "sale D receipt\n", "shared-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform::amqp::Properties p = RequestProperties(std::string("1"), c.reply_to, SecondsAgo(0));
    p.message_id = c.message_id;
    ASSERT_TRUE(c.till->channel().Publish("", queue, false, false, p, c.body).has_value());
    auto reply = c.till->NextReply(20s);
    ASSERT_TRUE(reply.has_value()) << s.run.Log();
    EXPECT_EQ(reply->body, "OK");
    EXPECT_EQ(Jobs(s.run, "0fe6-811e", c.body), 1) << s.run.Log();
  }
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The spooler's device for the printer 0fe6:811e, made to hold each job: it
// records the job the way the other printers do (the job has printed), leaves
// "arrived" in `gate`, and ends only once "go" is there, so that the job
// completes, and the agent answers, when the test says.
void HoldJobs(const AgentRun& run, const std::filesystem::path& gate) {
  std::filesystem::create_directories(gate);
  run.cups().AddBackend("held",
                        RecordingBackend(run.tools().JobsDir(), "held", "g=" + ShellQuoted(gate.string()) + R"SH(
touch "$g/arrived"
i=0
while [ ! -e "$g/go" ] && [ $i -lt 2500 ]; do
  sleep 0.01
  i=$((i+1))
done
)SH"));
  auto moved = run.cups().AddRawQueue("0fe6-811e", "held:/0fe6-811e");
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
}

// What happens to the agent while a print job has printed and its request is
// not acknowledged yet.
struct Interruption {
  std::string name;
  // The link to the broker is cut; else the agent is killed and started again.
  bool cut;
  std::string reply;
};

// Test names and messages show the case by its name.
void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class ActsOnce : public ::testing::TestWithParam<Interruption> {};

// The job prints once and the requester gets one reply, however the agent
// lost the request between the print and its acknowledgement: a cut link gets
// the recorded reply again; an agent killed meanwhile cannot know the job's
// outcome and answers "ERROR" without printing it again.
TEST_P(ActsOnce, PrintedJobIsNotPrintedAgain) {
  PELORIX_REQUIRE_BROKER(env);
  const Interruption& c = GetParam();
  Rig s(env);
  TcpProxy proxy(env.port);
  s.run.Forward(proxy.port());
  s.run.tmp().Write("work/pelorix.conf",
                    ConfFile("device-1", "AC-1234", "11", s.vhost.Url(proxy.port()), "0fe6811e", "tok-1"));
  s.run.tools().SetPresent({"0fe6:811e"});
  const auto gate = s.run.tmp() / "gate";
  HoldJobs(s.run, gate);
  s.run.Start();
  const std::string queue = "11-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  const std::string receipt = "\x1b@once only\n";
  ASSERT_TRUE(client.Send(queue, receipt, "p-once"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(gate / "arrived"); }, 20s)) << s.run.Log();
  if (c.cut) {
    proxy.Cut();
  } else {
    EXPECT_EQ(s.run.Stop(SIGKILL, 5s), 128 + SIGKILL);
    s.run.Start();
  }
  const std::string neverAnswered =
      "Request \"p-once\" on queue " + queue + " was started before and never answered: answered ERROR, not repeated";
  if (!c.cut) {
    ASSERT_TRUE(s.run.WaitForLine(neverAnswered, 1, 2 * kPassLimit)) << s.run.Log();
  }
  s.run.tmp().Write("gate/go", "");

  auto reply = client.NextReply(30s);
  ASSERT_TRUE(reply.has_value()) << s.run.Log();
  EXPECT_EQ(reply->properties.correlation_id, "p-once");
  EXPECT_EQ(reply->body, c.reply);
  // Answered and acknowledged: nothing is left to deliver, so no other reply can come.
  EXPECT_TRUE(s.vhost.WaitSettled(queue));
  EXPECT_TRUE(client.CollectReplies(300ms).empty());
  EXPECT_TRUE(Eventually([&] { return s.run.cups().OpenJobs().empty(); }, 20s, 200ms));
  EXPECT_EQ(Jobs(s.run, "0fe6-811e", receipt), 1) << s.run.Log();
  EXPECT_EQ(s.run.Count(neverAnswered), c.cut ? 0 : 1) << s.run.Log();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Broker, ActsOnce,
                         ::testing::Values(Interruption{"LinkCut", true, "OK"},
                                           Interruption{"AgentKilledAndStartedAgain", false, "ERROR"}),
                         [](const ::testing::TestParamInfo<Interruption>& i) { return i.param.name; });

// The working directory's file system fills up while the agent runs (a small
// tmpfs, filled to the last byte by another file). Requests still record
// their start before they act, so a print caught by a kill -9 between the
// print and its reply is not printed again by the agent started after it.
TEST(Broker, FullWorkingDirectoryStillActsOnce) {
  PELORIX_REQUIRE_BROKER(env);
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  Rig s(env);
  const std::filesystem::path work = s.run.work();
  if (::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{work};
  s.run.WriteEnv(s.core.Url());
  s.Enrolled("16", "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  const auto gate = s.run.tmp() / "gate";
  HoldJobs(s.run, gate);
  s.run.tmp().Write("gate/go", "");
  s.run.Start();
  const std::string queue = "16-0fe6-811e";
  ASSERT_TRUE(s.WaitServed(queue, 2 * kPassLimit)) << s.run.Log();

  // Another file takes every free byte.
  {
    std::ofstream filler(work / "filler", std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(work.c_str(), &fs), 0);
  ASSERT_EQ(fs.f_bavail, 0u);

  TestClient client(s.vhost.Url());
  ASSERT_TRUE(client.ok());
  // Enough requests to use up the room left in the record file's last page:
  // ids of 200 bytes (a request's entries hold its id) make an entry of a few
  // hundred bytes, whatever else the record keeps of it.
  for (int i = 0; i < 20; ++i) {
    const std::string body = "full disk receipt " + std::to_string(i) + "\n";
    const std::string id = "full-" + std::to_string(i) + "-" + std::string(200, 'x');
    auto reply = Ask(client, queue, body, id, 20s);
    ASSERT_TRUE(reply.has_value()) << s.run.Log();
    EXPECT_EQ(reply->body, "OK");
    EXPECT_EQ(Jobs(s.run, "0fe6-811e", body), 1);
  }

  std::filesystem::remove(gate / "go");
  std::filesystem::remove(gate / "arrived");
  const std::string receipt = "\x1b@caught by a kill\n";
  // As long: a short entry could still fit in what the others left.
  const std::string killed_id = "p-full-" + std::string(200, 'x');
  ASSERT_TRUE(client.Send(queue, receipt, killed_id));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(gate / "arrived"); }, 20s)) << s.run.Log();
  EXPECT_EQ(s.run.Stop(SIGKILL, 5s), 128 + SIGKILL);
  s.run.Start();
  s.run.tmp().Write("gate/go", "");
  auto reply = client.NextReply(3 * kPassLimit);
  ASSERT_TRUE(reply.has_value()) << s.run.Log();
  EXPECT_EQ(reply->properties.correlation_id, killed_id);
  EXPECT_EQ(reply->body, "ERROR");
  EXPECT_TRUE(s.vhost.WaitSettled(queue));
  EXPECT_EQ(Jobs(s.run, "0fe6-811e", receipt), 1) << s.run.Log();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace pelorix::testing

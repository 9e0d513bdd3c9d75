// The supervision cycle, the USB inventory and the hot-plug handling of one
// agent, in-process: a core service on 127.0.0.1 (real HTTP), stub `lsusb` and
// `lpr` programs (real child processes), a fake HID bus, and a stand-in for
// the broker connection. The end-to-end tests run the same paths with the
// real binary and the real broker.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "agent/agent.h"
#include "config/config.h"
#include "eventually.h"
#include "fake_connection.h"
#include "fake_core.h"
#include "log_capture.h"
#include "peripheral/platform.h"
#include "platform/hid/fake_hid.h"
#include "stub_tools.h"
#include "temp_dir.h"

namespace pelorix::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorix::testing::Eventually;
using pelorix::testing::FakeConnection;
using pelorix::testing::FakeCore;
using pelorix::testing::ReadFile;
using pelorix::testing::StubTools;
using pelorix::testing::TempDir;
using peripheral::Peripheral;
using platform::hid::FakeHid;
using platform::udev::DeviceEvent;

const char kBrokerUrl[] = "amqp://guest:guest@broker.test:5672/box";
const char kListingLine[] = "Bus 001 Device 003: ID 0fe6:811e ICS Advent Parallel Adapter\n";

std::string ConfFile(const std::string& id, const std::string& code, const std::string& pelorixId,
                     const std::string& conn, const std::string& peripherals, const std::string& token) {
  return "PELORIX_IDENTIFIER=" + id + "\nPELORIX_ACTIVATION_CODE=" + code + "\nPELORIX_PELORIX_ID=" + pelorixId +
         "\nPELORIX_CONNECTION_STRING=" + conn + "\nPELORIX_PERIPHERALS=" + peripherals + "\nPELORIX_TOKEN=" + token +
         "\n";
}

// True when `mu` can be taken within a second: nobody holds it across the
// call that is in progress.
bool LockFree(Mutex& mu) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (mu.TryLock()) {
      mu.Unlock();
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

DeviceEvent Event(const std::string& action, std::map<std::string, std::string> env) {
  env["ACTION"] = action;
  env["DEVPATH"] = "/devices/usb1/1-1";
  return DeviceEvent{action, "/devices/usb1/1-1", std::move(env)};
}

DeviceEvent PrinterEvent(const std::string& action, const std::string& vid = "0fe6", const std::string& pid = "811e") {
  return Event(action, {{"DEVICETYPE", "LP"},
                        {"VENDORID", vid},
                        {"PRODUCTID", pid},
                        {"MANUFACTURER", "ACME"},
                        {"PRODUCT", "Printer"},
                        {"DEVNAME", "/dev/usb/lp0"}});
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test set-up failed: %s\n", what);
    std::abort();
  }
}

// Thrown where the agent would end the process.
struct Exited {
  int status;
};

// One agent in a working directory of its own, with its core service, stub
// tools, HID bus and broker stand-in.
struct Box {
  TempDir tmp;
  fs::path work = tmp / "work";
  StubTools tools{tmp / "tools"};
  FakeCore core;
  std::shared_ptr<FakeHid> hid = std::make_shared<FakeHid>();
  std::unique_ptr<peripheral::ScopedPlatform> platform;
  config::Environment env{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  std::mutex mu;
  std::vector<int> exits;
  std::vector<std::string> dialed;
  std::optional<Error> dialError;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  // Runs before every child process the agent starts (lsusb, lpr).
  std::function<void(const std::vector<std::string>&)> onRun;
  std::function<void()> onDial;
  testing::LogCapture log;
  std::unique_ptr<Agent> agent;

  Box() {
    fs::create_directories(work);
    Require(::setenv("PATH", tools.SearchPath().c_str(), 1) == 0, "PATH");
    peripheral::Platform p;
    p.hid = hid;
    p.temp_dir = tmp.path();
    p.run = [this](const std::vector<std::string>& argv, const platform::ProcessOptions& o) {
      if (onRun) onRun(argv);
      return platform::RunProcess(argv, o);
    };
    platform = std::make_unique<peripheral::ScopedPlatform>(std::move(p));
    SetCoreUrl(core.Url());
    Require(config::CreateConfig(work).has_value(), "pelorix.conf");
    Agent::Options o;
    o.dir = work;
    o.env = &env;
    // The process would end here: nothing after it runs.
    o.exit = [](int s) { throw Exited{s}; };
    o.dial = [this](const std::string& url) -> Expected<std::shared_ptr<ConnectionHandle>> {
      if (onDial) onDial();
      std::lock_guard<std::mutex> l(mu);
      dialed.push_back(url);
      if (dialError) return Fail(*dialError);
      return conn;
    };
    agent = std::make_unique<Agent>(std::move(o));
    Reload();
  }

  ~Box() { agent.reset(); }

  // One pass; an exit of the process is recorded.
  void Pass() {
    try {
      agent->checkState();
    } catch (const Exited& e) {
      std::lock_guard<std::mutex> l(mu);
      exits.push_back(e.status);
    }
  }

  void SetCoreUrl(const std::string& url) { tmp.Write("work/.env", "PELORIX_CORE_API_URL=" + url + "\n"); }

  void Reload() {
    MutexLock lock(agent->state.mu);
    agent->loadEnvConfig();
  }

  // A box that has done every enrolment step but the broker connection.
  void Enrolled(const std::string& peripherals = "") {
    tmp.Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, peripherals, "tok-1"));
    Reload();
  }
  // Enrolled, connected, and the main queue served.
  void Connected(const std::string& peripherals = "") {
    Enrolled(peripherals);
    agent->checkState();
    Require(conn->WaitServed("42-main", 5s), "main queue served");
  }
  void Registered() {
    tmp.Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "42", "", "", ""));
    Reload();
  }
  void SetLineprint(const std::string& vid = "0fe6", const std::string& pid = "811e") {
    Peripheral p;
    p.PelorixId = 42;
    p.VendorId = vid;
    p.ProductId = pid;
    p.SetDeviceLP();
    MutexLock lock(agent->state.mu);
    agent->state.lineprint = p;
  }
  std::string Conf() const { return ReadFile(work / "pelorix.conf"); }
  config::Config Current() {
    MutexLock lock(agent->state.mu);
    return agent->state.config;
  }
  bool Printed() {
    MutexLock lock(agent->state.mu);
    return agent->state.activationCodePrinted;
  }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> l(mu);
    return exits;
  }
  int Dials() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<int>(dialed.size());
  }
  // Jobs on the spooler queue whose bytes are exactly `data`.
  int JobsWith(const std::string& queue, const std::string& data) const {
    int n = 0;
    for (const auto& j : tools.JobsFor(queue)) n += j.data == data ? 1 : 0;
    return n;
  }
};

class Cycle : public ::testing::Test, public Box {};

// ---- Enrolment ----

TEST_F(Cycle, FirstPassRegistersAndPollsThenAttachmentConnectsAndServesTheMainQueue) {
  agent->checkState();
  EXPECT_EQ(Conf(), ConfFile("device-1", "AC-1234", "42", "", "", ""));
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 1);
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 1);
  EXPECT_EQ(log.Count("no connection string found, continuing polling"), 1);
  EXPECT_EQ(Dials(), 0);
  EXPECT_TRUE(tools.Jobs().empty());

  agent->checkState();  // still waiting: one more poll, no new registration
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 1);
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 2);
  EXPECT_EQ(log.Count("no connection string found, continuing polling"), 2);

  core.Attach(kBrokerUrl, "tok-1");
  agent->checkState();  // poll, token, dial and the main queue in one pass
  EXPECT_EQ(Conf(), ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", "tok-1"));
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 4);
  EXPECT_EQ(dialed, std::vector<std::string>{kBrokerUrl});
  EXPECT_TRUE(conn->WaitServed("42-main", 5s));
  EXPECT_EQ(conn->Count("serve 42-main"), 1);
  EXPECT_EQ(Current().Token, "tok-1");
  ASSERT_TRUE(conn->Call("42-main", "version").has_value());
  EXPECT_EQ(conn->Call("42-main", "version")->reply, "v0.2.0\n");

  agent->checkState();  // nothing left to learn: no call to the core service but the probe
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 4);
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(conn->Count("serve 42-main"), 1);
  EXPECT_EQ(core.Count("GET", "/"), 4);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Cycle, CompleteConfigurationOnlyDialsAndServes) {
  Enrolled();
  agent->checkState();
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 0);
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 0);
  EXPECT_EQ(Dials(), 1);
  EXPECT_TRUE(conn->WaitServed("42-main", 5s));
  // After the broker has dropped the subscription the next pass serves it
  // again on the same connection.
  conn->Drop("42-main");
  ASSERT_TRUE(Eventually([&] { return conn->Served().empty(); }));
  agent->checkState();
  EXPECT_TRUE(conn->WaitServed("42-main", 5s));
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(conn->Count("serve 42-main"), 2);
}

struct StepFailure {
  std::string name;
  std::function<void(Box&)> setup;
  std::vector<std::string> lines;  // the log lines of the pass, in order
  std::string conf;                // the file afterwards
  std::vector<int> exits;
};

TEST(CycleCases, FailedStepsAreLoggedAndEndThePass) {
  const std::string initial = config::InitialContent();
  const std::string html_error = "invalid character '<' looking for beginning of value";
  const std::vector<StepFailure> cases = {
      {"registration answered by an HTML page",
       [](Box& c) { c.core.SetRegistrationMode(FakeCore::Mode::kHtml500); },
       {html_error, html_error},
       initial,
       {}},
      {"registration without an activation code",
       [](Box& c) { c.core.SetRegistration("", "device-1", 42); },
       {"unable to fetch new auth token"},
       initial,
       {}},
      {"poll answered by an HTML page",
       [](Box& c) {
         c.Registered();
         c.core.SetTokenMode(FakeCore::Mode::kHtml500);
       },
       {html_error},
       ConfFile("device-1", "AC-1234", "42", "", "", ""),
       {}},
      {"token fetch answered by an HTML page",
       [](Box& c) {
         c.tmp.Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", ""));
         c.Reload();
         c.core.Attach(kBrokerUrl, "tok-1");
         c.core.SetTokenMode(FakeCore::Mode::kHtml500);
       },
       {html_error},
       ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", ""),
       {1}},
      {"broker refuses the connection",
       [](Box& c) {
         c.Enrolled();
         c.dialError = Error::Coded(403, "username or password not allowed");
       },
       {"Failed to connect to message queue: Exception (403) Reason: \"username or password not allowed\"",
        "Exception (403) Reason: \"username or password not allowed\""},
       ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", "tok-1"),
       {}},
  };
  for (const StepFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    c.setup(b);
    b.Pass();
    EXPECT_EQ(b.log.Lines(), c.lines);
    EXPECT_EQ(b.Conf(), c.conf);
    EXPECT_EQ(b.Exits(), c.exits);
    EXPECT_TRUE(b.conn->Served().empty());
  }
}

TEST_F(Cycle, FailedStepsAreTriedAgainOnTheNextPass) {
  core.SetRegistrationMode(FakeCore::Mode::kHtml500);
  agent->checkState();
  core.SetRegistrationMode(FakeCore::Mode::kNormal);
  agent->checkState();
  EXPECT_EQ(core.Count("POST", "/pelorixes"), 2);
  EXPECT_EQ(Current().Identifier, "device-1");

  core.Attach(kBrokerUrl, "tok-1");
  dialError = Error("connection refused");
  agent->checkState();
  EXPECT_EQ(Dials(), 1);
  EXPECT_FALSE(agent->hasBrokerConnection());
  dialError.reset();
  agent->checkState();
  EXPECT_EQ(Dials(), 2);
  EXPECT_TRUE(conn->WaitServed("42-main", 5s));
}

TEST_F(Cycle, AnswerWithoutTokenIsWrittenAndFetchedAgain) {
  tmp.Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", ""));
  Reload();
  core.Attach(kBrokerUrl, "");
  agent->checkState();
  agent->checkState();
  EXPECT_EQ(core.Count("POST", "/pelorixes/42"), 2);
  EXPECT_EQ(Conf(), ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", ""));
  // The pass goes on to the broker all the same; the connection is made once.
  EXPECT_EQ(Dials(), 1);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(Exits().empty());
}

// ---- Reachability and the box's own printer ----

// Logged on every pass; printed on the box's printer once per outage of the
// core service, and again only after the service answered in between.
TEST_F(Cycle, OfflineNoticeIsLoggedEveryPassAndPrintedOncePerOutage) {
  Enrolled();
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  const auto setCore = [this](const std::string& url) {
    SetCoreUrl(url);
    Reload();
  };
  struct Step {
    const char* what;
    bool up;
    bool printer;
    int passes;
    int lines;    // notice lines logged so far
    int notices;  // notices printed so far
  };
  const Step steps[] = {
      {"down, no printer of its own: nothing printed", false, false, 2, 2, 0},
      {"a printer during the same outage: printed once", false, true, 3, 5, 1},
      {"up: nothing logged or printed", true, true, 2, 5, 1},
      {"down again: one more notice", false, true, 4, 9, 2},
      {"still down across a reload of the settings", false, true, 1, 10, 2},
      {"up once, down again: one more", true, true, 1, 10, 2},
      {"down", false, true, 2, 12, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    setCore(step.up ? core.Url() : down);
    if (step.printer) SetLineprint();
    for (int i = 0; i < step.passes; ++i) agent->checkState();
    EXPECT_EQ(log.Count("No internet connection"), step.lines);
    EXPECT_EQ(JobsWith("0fe6-811e", "No internet connection"), step.notices);
  }
  // Each notice is the text and one line feed, nothing else.
  EXPECT_EQ(tools.JobsFor("0fe6-811e").size(), 6u);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Cycle, ActivationPrintoutOncePerPrinterPluggedIn) {
  Registered();
  agent->checkState();  // no printer yet
  EXPECT_TRUE(tools.Jobs().empty());
  EXPECT_FALSE(Printed());

  agent->handleDeviceEvent(PrinterEvent("add"));  // becomes the box's own printer
  agent->checkState();
  agent->checkState();
  EXPECT_EQ(JobsWith("0fe6-811e", "AC-1234"), 1);
  EXPECT_TRUE(Printed());

  // Unplugged and plugged in again: printed once more.
  agent->handleDeviceEvent(PrinterEvent("remove"));
  EXPECT_FALSE(Printed());
  agent->handleDeviceEvent(PrinterEvent("add"));
  agent->checkState();
  agent->checkState();
  EXPECT_EQ(JobsWith("0fe6-811e", "AC-1234"), 2);
  EXPECT_EQ(log.Count("no connection string found, continuing polling"), 5);
}

TEST_F(Cycle, PrinterFromTheListingIsNotTheBoxsOwnPrinter) {
  Registered();
  tools.SetListing(kListingLine);
  agent->checkState();
  agent->checkState();
  EXPECT_TRUE(tools.Jobs().empty());
  EXPECT_FALSE(Printed());
}

// ---- The agent-state lock ----

TEST_F(Cycle, LockIsNeverHeldDuringCallsToTheOutside) {
  std::atomic<int> calls{0};
  std::atomic<int> held{0};
  const auto check = [&](const std::string& what) {
    ++calls;
    if (!LockFree(agent->state.mu)) {
      ++held;
      ADD_FAILURE() << "agent-state lock held during " << what;
    }
  };
  core.SetHook([&](const FakeCore::Seen& s) { check(s.method + " " + s.path); });
  conn->onCall = [&](const std::string& call) {
    if (call != "close") check(call);
  };
  onRun = [&](const std::vector<std::string>& argv) { check(argv[0]); };
  onDial = [&] { check("dial"); };

  tools.SetListing(kListingLine);
  tools.SetPresent({"0fe6:811e"});
  agent->checkState();                            // registration, poll, listing
  agent->handleDeviceEvent(PrinterEvent("add"));  // probe (not enrolled: nothing more)
  core.Attach(kBrokerUrl, "tok-1");
  agent->checkState();  // activation printout, poll, token, dial, main queue, inventory registration
  ASSERT_TRUE(conn->WaitServed("42-main", 5s));
  agent->checkState();                                            // presence checks, peripheral queue
  agent->handleDeviceEvent(PrinterEvent("add", "04b8", "0e15"));  // registration and serving
  SetCoreUrl("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/");
  Reload();
  agent->checkState();  // offline notice
  EXPECT_EQ(held.load(), 0);
  EXPECT_GT(calls.load(), 20);
  EXPECT_GE(core.PeripheralBodies().size(), 2u);
  EXPECT_EQ(conn->Count("serve 42-0fe6-811e"), 1);
  EXPECT_GE(JobsWith("0fe6-811e", "AC-1234"), 1);
}

// Another task records a peripheral while a step waits for the core service:
// the step's rewrite must keep it.
TEST(CycleCases, RewritesKeepWhatAnotherTaskWroteMeanwhile) {
  struct Case {
    std::string name;
    std::function<void(Box&)> setup;
    std::string path;
    std::string conf;
  };
  const std::vector<Case> cases = {
      {"registration", [](Box&) {}, "/pelorixes", ConfFile("device-1", "AC-1234", "42", "", "aaaa0001", "")},
      {"poll",
       [](Box& c) {
         c.Registered();
         c.core.Attach(kBrokerUrl, "tok-1");
         c.dialError = Error("stop here");
       },
       "/pelorixes/42", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "aaaa0001", "tok-1")},
      {"token fetch",
       [](Box& c) {
         c.tmp.Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "", ""));
         c.Reload();
         c.core.Attach(kBrokerUrl, "tok-1");
         c.dialError = Error("stop here");
       },
       "/pelorixes/42", ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "aaaa0001", "tok-1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    c.setup(b);
    std::atomic<bool> done{false};
    b.core.SetHook([&](const FakeCore::Seen& s) {
      if (s.method != "POST" || s.path != c.path || done.exchange(true)) return;
      // What recording a peripheral does: rewrite and reload in one hold.
      Agent& a = *b.agent;
      MutexLock lock(a.state.mu);
      config::Config next = a.state.config;
      next.Peripherals = {"aaaa0001"};
      ASSERT_TRUE(config::WriteConfig(b.work, next).has_value());
      a.loadEnvConfig();
    });
    b.agent->checkState();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(b.Conf(), c.conf);
    EXPECT_EQ(b.Current().Peripherals, std::vector<std::string>{"aaaa0001"});
  }
}

// The same device registered by the hot-plug task and the inventory at once is
// recorded once; two different devices at once are both recorded.
TEST(CycleCases, ConcurrentRegistrationsRecordEachPeripheralOnce) {
  struct Case {
    std::string name;
    std::pair<std::string, std::string> first, second;
  };
  const std::vector<Case> cases = {
      {"same device", {"0fe6", "811e"}, {"0fe6", "811e"}},
      {"two devices", {"0fe6", "811e"}, {"0dd4", "023b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    b.Connected();
    // Both registrations are in flight before either is answered.
    std::latch both(2);
    b.core.SetHook([&](const FakeCore::Seen& s) {
      if (s.path == "/pelorixes/42/peripherals") {
        both.count_down();
        both.wait();
      }
    });
    const auto run = [&](const std::pair<std::string, std::string>& ids) {
      b.agent->registeredPeripheral(Agent::createPeripheral(42, ids.first, ids.second));
    };
    std::thread ta([&] { run(c.first); });
    std::thread tb([&] { run(c.second); });
    ta.join();
    tb.join();
    EXPECT_EQ(b.core.PeripheralBodies().size(), 2u);
    const std::vector<std::string> entries = b.Current().Peripherals;
    if (c.first == c.second) {
      EXPECT_EQ(entries, std::vector<std::string>{"0fe6811e"});
      EXPECT_EQ(b.Conf(), ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "0fe6811e", "tok-1"));
    } else {
      EXPECT_EQ(entries.size(), 2u);
      EXPECT_NE(std::find(entries.begin(), entries.end(), "0fe6811e"), entries.end());
      EXPECT_NE(std::find(entries.begin(), entries.end(), "0dd4023b"), entries.end());
    }
  }
}

// ---- USB inventory ----

TEST(CycleCases, AllowListDecidesWhichListedDevicesAreRegistered) {
  struct Case {
    std::optional<std::string> list;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},   {"0fe6:811e\n", true}, {"# printers\n10fe6:811e2 and more", true},
      {"0FE6:811E\n", false}, {"0fe6811e\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.value_or("(no file)"));
    Box b;
    b.Enrolled();
    if (c.list) b.tmp.Write("work/allowed_peripherals.txt", *c.list);
    b.tools.SetListing(kListingLine);
    b.tools.SetVerbose("0fe6:811e", "  iProduct                2 TM-T20II\n");
    b.agent->takeInventory();
    if (c.admitted) {
      ASSERT_EQ(b.core.PeripheralBodies().size(), 1u);
      EXPECT_EQ(b.core.PeripheralBodies()[0],
                R"({"identifier":"42-0fe6-811e","name":"TM-T20II","type":"RECEIPT_PRINTER"})");
      EXPECT_EQ(b.core.Requests().back().authorization, "Bearer tok-1");
      EXPECT_EQ(b.Conf(), ConfFile("device-1", "AC-1234", "42", kBrokerUrl, "0fe6811e", "tok-1"));
    } else {
      EXPECT_TRUE(b.core.PeripheralBodies().empty());
      EXPECT_EQ(b.Current().Peripherals, std::vector<std::string>{});
    }
  }
}

TEST_F(Cycle, InventoryRegistersOnceATokenExistsAndRecordsOnce) {
  Registered();
  // Two identical printers and a root hub; no allow-list.
  tools.SetListing(std::string(kListingLine) + kListingLine +
                   "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n");
  agent->takeInventory();
  EXPECT_TRUE(core.PeripheralBodies().empty()) << "registered without a token";

  Enrolled();
  agent->takeInventory();
  agent->takeInventory();
  const auto bodies = core.PeripheralBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"identifier":"42-0fe6-811e","name":"","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(bodies[1], R"({"identifier":"42-1d6b-0002","name":"","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(Current().Peripherals, (std::vector<std::string>{"0fe6811e", "1d6b0002"}));
  EXPECT_TRUE(conn->Served().empty()) << "the inventory serves nothing";
}

TEST_F(Cycle, InventoryClassifiesHidDevicesAsCashDrawers) {
  Enrolled();
  tools.SetListing("Bus 001 Device 004: ID 0dd4:023b Custom Engineering SPA\n");
  tools.SetVerbose("0dd4:023b", "  iProduct                2 listing name\n");
  hid->Attach({.path = "1-1:1.0", .vendor_id = 0x0dd4, .product_id = 0x023b, .product = "Cash Drawer"});
  agent->takeInventory();
  EXPECT_EQ(core.PeripheralBodies(),
            std::vector<std::string>{R"({"identifier":"42-0dd4-023b","name":"Cash Drawer","type":"CASH_DRAWER"})"});
}

TEST_F(Cycle, InventoryFailuresAreQuietAndRetried) {
  Enrolled();
  tools.SetListingFails(true);
  agent->takeInventory();
  EXPECT_EQ(tools.LsusbCalls(), std::vector<std::string>{""});

  tools.SetListingFails(false);
  tools.SetListing(kListingLine);
  core.SetPeripheralMode(FakeCore::Mode::kHtml500);
  agent->takeInventory();
  EXPECT_EQ(core.PeripheralBodies().size(), 1u);
  EXPECT_EQ(Current().Peripherals, std::vector<std::string>{});
  EXPECT_TRUE(log.Lines().empty());

  core.SetPeripheralMode(FakeCore::Mode::kNormal);
  agent->takeInventory();
  EXPECT_EQ(Current().Peripherals, std::vector<std::string>{"0fe6811e"});
}

TEST_F(Cycle, RecordThatCannotBeWrittenIsLoggedAndMadeOnALaterPass) {
  Enrolled();
  tools.SetListing(kListingLine);
  // A directory where the rewrite puts the new content: the rewrite fails,
  // and the file stays readable for the reload.
  fs::create_directories(work / ".pelorix.conf.tmp" / "in-the-way");
  const std::string before = Conf();
  agent->takeInventory();
  EXPECT_EQ(core.PeripheralBodies().size(), 1u);
  EXPECT_EQ(Conf(), before);
  EXPECT_EQ(Current().Peripherals, std::vector<std::string>{});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"open " + (work / "pelorix.conf").string() + ": is a directory"});
  EXPECT_TRUE(Exits().empty());

  fs::remove_all(work / ".pelorix.conf.tmp");
  agent->takeInventory();
  EXPECT_EQ(core.PeripheralBodies().size(), 2u);
  EXPECT_EQ(Current().Peripherals, std::vector<std::string>{"0fe6811e"});
}

TEST_F(Cycle, HungListingIsKilledAndThePassGoesOn) {
  Enrolled();
  tools.SetListing("Bus 001 Device 003: ID 0fe6:811e ICS\n");
  tools.SetVerbose("0fe6:811e", "  iProduct                2 TM-T20II\n");
  tools.SetVerboseHangs();
  peripheral::Platform limited = peripheral::CurrentPlatform();
  limited.listing_limit = 300ms;
  peripheral::ScopedPlatform scoped(limited);
  const auto start = std::chrono::steady_clock::now();
  agent->takeInventory();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(tools.LsusbCalls(), (std::vector<std::string>{"", "-v -d 0fe6:811e"}));
  // Registered without a name: what a killed run printed is not used.
  EXPECT_EQ(core.PeripheralBodies(),
            std::vector<std::string>{R"({"identifier":"42-0fe6-811e","name":"","type":"RECEIPT_PRINTER"})"});
}

TEST_F(Cycle, ListingLinesWithoutHexIdsNeverReachACommand) {
  Enrolled();
  tools.SetListing("warning: $(touch pwned):x\nBus 001 Device 003: ID 0fe6:811e ICS\n-d:--help\n");
  agent->takeInventory();
  EXPECT_EQ(tools.LsusbCalls(), (std::vector<std::string>{"", "-v -d 0fe6:811e"}));
  EXPECT_EQ(core.PeripheralBodies().size(), 1u);
}

// ---- Serving the configured peripherals ----

TEST_F(Cycle, ConfiguredPeripheralsAreServedWhilePluggedIn) {
  tmp.Write("work/allowed_peripherals.txt", "0fe6:811e 0dd4:023b 04b8:0e15 abcd:ef01");
  tools.SetPresent({"0fe6:811e", "0dd4:023b", "cafe:0001"});
  hid->Attach({.path = "1-2:1.0", .vendor_id = 0x0dd4, .product_id = 0x023b, .product = "Drawer"});
  // A printer and a drawer plugged in; a printer not plugged in; a device not
  // allowed; a hand-edited short entry.
  Connected("0fe6811e,0dd4023b,04b8e15,04b80e15,cafe0001,abcd");
  // The first pass may or may not have found its new main-queue server
  // subscribed; these two both find it.
  const std::string shortEntry = "Skipping configured peripheral \"04b8e15\": not a USB vendor id and product id";
  const int skipped = log.Count(shortEntry);
  agent->checkState();
  EXPECT_TRUE(conn->WaitServed("42-0fe6-811e", 5s));
  EXPECT_TRUE(conn->WaitServed("42-0dd4-023b", 5s));
  agent->checkState();
  EXPECT_EQ(conn->Served(), (std::vector<std::string>{"42-0dd4-023b", "42-0fe6-811e", "42-main"}));
  EXPECT_EQ(conn->Count("serve 42-0fe6-811e"), 1) << "served again while it had a consumer";
  EXPECT_EQ(conn->Count("check 42-04b8-0e15"), 0) << "presence check for a device not plugged in";
  EXPECT_EQ(conn->Count("check 42-cafe-0001"), 0) << "presence check for a device not allowed";
  EXPECT_EQ(log.Count(shortEntry), skipped + 2);
  EXPECT_EQ(log.Count("Skipping configured peripheral \"abcd\": not a USB vendor id and product id"), skipped + 2);
  EXPECT_TRUE(core.PeripheralBodies().empty()) << "configured peripherals are not registered again";

  // Requests reach the printer and the drawer.
  const std::string raw("\x1b@receipt\n\x1dV\x00", 13);
  auto printed = conn->Call("42-0fe6-811e", raw);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->reply, "OK");
  EXPECT_EQ(JobsWith("0fe6-811e", raw), 1);
  auto opened = conn->Call("42-0dd4-023b", "open");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->reply, "OK");
  EXPECT_EQ(hid->Writes("1-2:1.0"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
  // The servers know which requests act (those act once, and only while wanted).
  EXPECT_EQ(conn->SideEffectOf("42-0fe6-811e", raw), SideEffect::kPrint);
  EXPECT_EQ(conn->SideEffectOf("42-0dd4-023b", "open"), SideEffect::kDrawerOpen);
  EXPECT_EQ(conn->SideEffectOf("42-0dd4-023b", "status"), SideEffect::kNone);

  // Plugged in later: served on the next pass.
  tools.SetPresent({"0fe6:811e", "0dd4:023b", "04b8:0e15"});
  agent->checkState();
  EXPECT_TRUE(conn->WaitServed("42-04b8-0e15", 5s));
}

TEST_F(Cycle, DrawerGoneBetweenItsTwoLookupsEndsTheRoundForThisPass) {
  tools.SetPresent({"0dd4:023b", "0fe6:811e"});
  Connected();
  {
    MutexLock lock(agent->state.mu);
    config::Config next = agent->state.config;
    next.Identifier = "device-1";
    next.ActivationCode = "AC-1234";
    next.PelorixId = 42;
    next.ConnectionString = kBrokerUrl;
    next.Peripherals = {"0dd4023b", "0fe6811e"};
    next.Token = "tok-1";
    ASSERT_TRUE(config::WriteConfig(work, next).has_value());
    agent->loadEnvConfig();
  }
  hid->Attach({.path = "1-2:1.0", .vendor_id = 0x0dd4, .product_id = 0x023b, .product = "Drawer"});
  // The drawer goes right after the first lookup.
  onRun = nullptr;
  std::atomic<int> enumerations{0};
  peripheral::Platform p = peripheral::CurrentPlatform();
  struct Vanishing final : platform::hid::Backend {
    std::shared_ptr<FakeHid> inner;
    std::atomic<int>* count;
    std::vector<platform::hid::DeviceInfo> Enumerate(std::uint16_t v, std::uint16_t pid) override {
      auto found = inner->Enumerate(v, pid);
      if (++*count == 1) inner->Detach("1-2:1.0");
      return found;
    }
    Expected<std::unique_ptr<platform::hid::Device>> Open(const std::string& path) override {
      return inner->Open(path);
    }
  };
  auto vanishing = std::make_shared<Vanishing>();
  vanishing->inner = hid;
  vanishing->count = &enumerations;
  p.hid = vanishing;
  peripheral::ScopedPlatform scoped(p);
  agent->addRegisteredPeripherals();
  EXPECT_EQ(log.Count("device not found"), 1);
  EXPECT_EQ(conn->Count("check 42-0fe6-811e"), 0) << "the next entry was looked at";
}

TEST_F(Cycle, RegisteredPeripheralRegistersWhenNeededThenServes) {
  Connected("0fe6811e");
  agent->registeredPeripheral(Agent::createPeripheral(42, "0fe6", "811e"));
  EXPECT_TRUE(conn->WaitServed("42-0fe6-811e", 5s));
  EXPECT_TRUE(core.PeripheralBodies().empty());

  core.SetPeripheralMode(FakeCore::Mode::kHtml500);
  agent->registeredPeripheral(Agent::createPeripheral(42, "04b8", "0e15"));
  EXPECT_EQ(log.Count("invalid character '<' looking for beginning of value"), 1);
  EXPECT_EQ(conn->Count("serve 42-04b8-0e15"), 0);
  EXPECT_EQ(Current().Peripherals, std::vector<std::string>{"0fe6811e"});
}

// ---- Hot-plug events ----

TEST(CycleCases, HotplugAddEvents) {
  struct Case {
    std::string name;
    DeviceEvent event;
    std::string body;   // the registration sent
    std::string queue;  // served
    bool lineprint;     // became the box's own printer
  };
  const std::vector<Case> cases = {
      {"receipt printer", PrinterEvent("add"),
       R"({"identifier":"42-0fe6-811e","name":"ACME - Printer","type":"RECEIPT_PRINTER"})", "42-0fe6-811e", true},
      {"no manufacturer and product", Event("add", {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}}),
       R"({"identifier":"42-04b8-0e15","name":" - ","type":"RECEIPT_PRINTER"})", "42-04b8-0e15", true},
      {"HID device not found",
       Event("add", {{"DEVICETYPE", "HID"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "023b"}, {"PRODUCT", "Drawer"}}),
       R"({"identifier":"42-0dd4-023b","name":" - Drawer","type":"unknown_type"})", "42-0dd4-023b", false},
      {"type that merely contains HID",
       Event("add", {{"DEVICETYPE", "USBHID"}, {"VENDORID", "1234"}, {"PRODUCTID", "5678"}}),
       R"({"identifier":"42-1234-5678","name":" - ","type":"unknown_type"})", "42-1234-5678", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    b.tmp.Write("work/allowed_peripherals.txt", "nothing is allowed here");
    b.Connected();
    b.agent->handleDeviceEvent(c.event);
    EXPECT_EQ(b.core.PeripheralBodies(), std::vector<std::string>{c.body});
    EXPECT_TRUE(b.conn->WaitServed(c.queue, 5s));
    Peripheral own;
    {
      MutexLock lock(b.agent->state.mu);
      own = b.agent->state.lineprint;
    }
    EXPECT_EQ(own.CanPrint, c.lineprint);
    if (c.lineprint) {
      EXPECT_EQ(own.TypeIndicator, "receipt_printer");
      EXPECT_EQ(own.GetQueue(), c.queue);
    }
  }
}

TEST_F(Cycle, HotplugHidDrawerIsClassified) {
  Connected();
  hid->Attach({.path = "1-3:1.0", .vendor_id = 0x0dd4, .product_id = 0x023b, .product = "HID Drawer"});
  agent->handleDeviceEvent(
      Event("add", {{"DEVICETYPE", "HID"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "023b"}, {"PRODUCT", "udev name"}}));
  EXPECT_EQ(core.PeripheralBodies(),
            std::vector<std::string>{R"({"identifier":"42-0dd4-023b","name":"HID Drawer","type":"CASH_DRAWER"})"});
  ASSERT_TRUE(conn->WaitServed("42-0dd4-023b", 5s));
  EXPECT_EQ(conn->Call("42-0dd4-023b", "open")->reply, "OK");
}

TEST_F(Cycle, HotplugBeforeEnrolmentOnlySetsTheBoxsPrinter) {
  agent->handleDeviceEvent(PrinterEvent("add"));
  EXPECT_TRUE(core.PeripheralBodies().empty());
  EXPECT_TRUE(conn->Served().empty());
  MutexLock lock(agent->state.mu);
  EXPECT_EQ(agent->state.lineprint.Name, "ACME - Printer");
  EXPECT_EQ(agent->state.lineprint.DevName, "/dev/usb/lp0");
}

TEST_F(Cycle, HotplugWhileOfflinePrintsTheNoticeOnTheNewPrinter) {
  Enrolled();
  SetCoreUrl("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/");
  Reload();
  agent->handleDeviceEvent(PrinterEvent("add", "04b8", "0e15"));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"No internet connection"});
  EXPECT_EQ(JobsWith("04b8-0e15", "No internet connection"), 1);
  EXPECT_TRUE(core.PeripheralBodies().empty());
}

TEST_F(Cycle, HotplugRemoveOnlyRearmsThePrintout) {
  Connected();
  {
    MutexLock lock(agent->state.mu);
    agent->state.activationCodePrinted = true;
  }
  agent->handleDeviceEvent(PrinterEvent("remove"));
  EXPECT_FALSE(Printed());
  EXPECT_TRUE(core.PeripheralBodies().empty());
  EXPECT_EQ(core.Count("GET", "/"), 1) << "a remove event probed the core service";
  MutexLock lock(agent->state.mu);
  EXPECT_FALSE(agent->state.lineprint.CanPrint);
}

TEST_F(Cycle, MonitorErrorsAreLogged) {
  agent->handleMonitorError(
      Error::Wrap("Unable to parse uevent, err: ", Error("cannot parse libudev event: invalid env data")));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"error in netlink.Matcher udev detection: Unable to parse uevent, "
                                                  "err: cannot parse libudev event: invalid env data"});
}

}  // namespace
}  // namespace pelorix::agent

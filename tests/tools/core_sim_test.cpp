// The core-service simulator over real HTTP on 127.0.0.1: in-process for the
// protocol, and as the built program for its command line and signals.

#include "core_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace pelorix::tools {
namespace {

using nlohmann::json;

class RunningSim {
 public:
  explicit RunningSim(CoreSimOptions options)
      : sim_(std::move(options), [this](const std::string& line) {
          {
            std::lock_guard lock(mu_);
            log_.push_back(line);
          }
          log_cv_.notify_all();
        }) {
    auto port = sim_.Bind();
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    thread_ = std::thread([this] { sim_.Serve(); });
  }
  ~RunningSim() {
    sim_.Stop();
    thread_.join();
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }
  CoreSim& sim() { return sim_; }
  int port() const { return port_; }
  // The log, once it holds `lines` lines or 5 s have passed: a request is
  // logged after its answer went out.
  std::vector<std::string> Log(std::size_t lines) {
    std::unique_lock lock(mu_);
    log_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return log_.size() >= lines; });
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
  CoreSim sim_;
  int port_ = 0;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  json body;
};

Answer Post(httplib::Client& c, const std::string& path, const std::string& body, const std::string& bearer = "") {
  httplib::Headers headers;
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  auto res = c.Post(path, headers, body, "application/json");
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

struct Enrolled {
  std::int64_t id = 0;
  std::string device;
  std::string token;
};

// Registers a box and polls until it is attached.
Enrolled Enrol(httplib::Client& c, int polls_needed) {
  Answer reg = Post(c, "/pelorixes", "{}");
  Enrolled e{reg.body["pelorixId"].get<std::int64_t>(), reg.body["deviceIdentifier"].get<std::string>(), ""};
  const std::string body = json{{"deviceIdentifier", e.device}}.dump();
  for (int i = 0; i <= polls_needed; ++i) {
    Answer a = Post(c, "/pelorixes/" + std::to_string(e.id), body);
    if (a.status == 200) e.token = a.body["pelorixToken"].get<std::string>();
  }
  return e;
}

TEST(CoreSimTest, ProbeAndRegistrationAnswerWithTheRecordsTheAgentDecodes) {
  RunningSim s({.first_id = 42});
  auto c = s.Client();
  auto probe = c.Get("/");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);

  Answer first = Post(c, "/pelorixes", "{}");
  Answer second = Post(c, "/pelorixes", "{}");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["pelorixId"], 42);
  EXPECT_EQ(second.body["pelorixId"], 43);
  EXPECT_TRUE(first.body["activationCode"].is_string());
  EXPECT_FALSE(first.body["activationCode"].get<std::string>().empty());
  EXPECT_EQ(first.body["deviceIdentifier"].get<std::string>().size(), 36u);
  EXPECT_NE(first.body["deviceIdentifier"], second.body["deviceIdentifier"]);
  EXPECT_NE(first.body["activationCode"], second.body["activationCode"]);

  EXPECT_EQ(Post(c, "/pelorixes", "not json").status, 400);
  EXPECT_EQ(s.sim().Boxes().size(), 2u);
}

TEST(CoreSimTest, TokenPollIsPendingForTheConfiguredNumberOfPolls) {
  for (int attach_after : {0, 1, 3}) {
    SCOPED_TRACE(attach_after);
    RunningSim s({.attach_after = attach_after, .amqp_url = "amqp://u:p@127.0.0.1:5999/", .token = "tok-1"});
    auto c = s.Client();
    Answer reg = Post(c, "/pelorixes", "{}");
    const std::string path = "/pelorixes/" + std::to_string(reg.body["pelorixId"].get<std::int64_t>());
    const std::string body = json{{"deviceIdentifier", reg.body["deviceIdentifier"]}}.dump();
    for (int i = 0; i < attach_after; ++i) {
      Answer a = Post(c, path, body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, json({{"error", "authorization_pending"}}));
    }
    for (int i = 0; i < 2; ++i) {  // attached for good: the token fetch repeats the call
      Answer a = Post(c, path, body);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body["connectionString"], "amqp://u:p@127.0.0.1:5999/");
      EXPECT_EQ(a.body["pelorixToken"], "tok-1");
      EXPECT_EQ(a.body["pelorixId"], reg.body["pelorixId"]);
    }
  }
}

TEST(CoreSimTest, TokenPollRejectsWrongBoxesAndBodies) {
  RunningSim s({.attach_after = 0});
  auto c = s.Client();
  Answer reg = Post(c, "/pelorixes", "{}");
  const std::string id = std::to_string(reg.body["pelorixId"].get<std::int64_t>());
  const std::string good = json{{"deviceIdentifier", reg.body["deviceIdentifier"]}}.dump();
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/pelorixes/" + id, R"({"deviceIdentifier":"someone-else"})", 400, "access_denied"},
      {"/pelorixes/" + id, "{}", 400, "invalid_request"},
      {"/pelorixes/" + id, "[1]", 400, "invalid_request"},
      {"/pelorixes/9999", good, 404, "not_found"},
      {"/pelorixes/abc", good, 404, "not_found"},
      {"/pelorixes/99999999999999999999", good, 404, "not_found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    Answer a = Post(c, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body["error"], tc.error);
  }
  // None of these counted as a poll of the real box, which is still attachable.
  EXPECT_EQ(Post(c, "/pelorixes/" + id, good).status, 200);
}

TEST(CoreSimTest, PeripheralRegistrationNeedsTheBoxsBearerToken) {
  RunningSim s({.attach_after = 1});
  auto c = s.Client();
  Answer reg = Post(c, "/pelorixes", "{}");
  const std::int64_t id = reg.body["pelorixId"].get<std::int64_t>();
  const std::string path = "/pelorixes/" + std::to_string(id) + "/peripherals";
  const std::string body =
      json{{"identifier", std::to_string(id) + "-0fe6-811e"}, {"name", "ACME - Printer"}, {"type", "RECEIPT_PRINTER"}}
          .dump();

  // Before the box is attached it has no usable token.
  const std::string token_before = s.sim().Boxes().at(0).token;
  EXPECT_EQ(Post(c, path, body, token_before).status, 401);

  Post(c, "/pelorixes/" + std::to_string(id), json{{"deviceIdentifier", reg.body["deviceIdentifier"]}}.dump());
  Answer attached =
      Post(c, "/pelorixes/" + std::to_string(id), json{{"deviceIdentifier", reg.body["deviceIdentifier"]}}.dump());
  ASSERT_EQ(attached.status, 200);
  const std::string token = attached.body["pelorixToken"].get<std::string>();
  EXPECT_EQ(token.size(), 40u);

  struct Case {
    std::string bearer;
    int status;
  };
  for (const Case& tc : std::vector<Case>{{"", 401}, {"wrong", 401}, {token + "x", 401}, {token, 200}}) {
    SCOPED_TRACE(tc.bearer);
    EXPECT_EQ(Post(c, path, body, tc.bearer).status, tc.status);
  }
  Answer ok = Post(c, path, body, token);
  EXPECT_EQ(ok.body, json({{"pelorixPeripheralId", 1},
                           {"identifier", std::to_string(id) + "-0fe6-811e"},
                           {"name", "ACME - Printer"},
                           {"status", "AVAILABLE"},
                           {"type", "RECEIPT_PRINTER"}}));
  auto boxes = s.sim().Boxes();
  ASSERT_EQ(boxes.at(0).peripherals.size(), 1u);  // registered twice, recorded once
}

TEST(CoreSimTest, PeripheralBodiesAreCheckedAndRecorded) {
  RunningSim s({.attach_after = 0, .token = "t"});
  auto c = s.Client();
  Enrolled box = Enrol(c, 0);
  const std::string path = "/pelorixes/" + std::to_string(box.id) + "/peripherals";
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"identifier":"1-0dd4-023b","type":"CASH_DRAWER"})", 200},             // name left out
      {R"({"identifier":"1-0fe6-811e","name":"","type":"unknown_type"})", 200},  // empty name, unknown type
      {R"({"name":"x","type":"CASH_DRAWER"})", 400},                             // no identifier
      {R"({"identifier":"1-0fe6-811e","name":5,"type":"CASH_DRAWER"})", 400},    // name not a text
      {R"({"identifier":"1-0fe6-811e","name":"x"})", 400},                       // no type
      {"", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(Post(c, path, tc.body, "t").status, tc.status);
  }
  auto boxes = s.sim().Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const auto& ps = boxes[0].peripherals;
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_FALSE(ps.at("1-0dd4-023b").has_name);
  EXPECT_TRUE(ps.at("1-0fe6-811e").has_name);
  EXPECT_EQ(ps.at("1-0fe6-811e").type, "unknown_type");
  EXPECT_NE(ps.at("1-0dd4-023b").id, ps.at("1-0fe6-811e").id);
}

TEST(CoreSimTest, BoxesWithoutAFixedTokenGetTokensOfTheirOwn) {
  RunningSim s({.attach_after = 0});
  auto c = s.Client();
  Enrolled a = Enrol(c, 0);
  Enrolled b = Enrol(c, 0);
  EXPECT_NE(a.token, b.token);
  // A's token does not register peripherals for B.
  const std::string body = R"({"identifier":"x","type":"CASH_DRAWER"})";
  EXPECT_EQ(Post(c, "/pelorixes/" + std::to_string(b.id) + "/peripherals", body, a.token).status, 401);
  EXPECT_EQ(Post(c, "/pelorixes/" + std::to_string(b.id) + "/peripherals", body, b.token).status, 200);
}

TEST(CoreSimTest, EveryRequestIsLoggedWithItsStatus) {
  RunningSim s({});
  auto c = s.Client();
  c.Get("/");
  Post(c, "/pelorixes/7", "{}");
  auto log = s.Log(2);
  ASSERT_EQ(log.size(), 2u);
  // Each request has a connection and a server thread of its own: the lines
  // may come in either order.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log[0].rfind("GET / -> 200", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("POST /pelorixes/7 -> 400", 0), 0u) << log[1];
}

TEST(CoreSimTest, StopBeforeServeDoesNotHang) {
  CoreSim sim({}, nullptr);
  ASSERT_TRUE(sim.Bind().has_value());
  sim.Stop();
  sim.Serve();  // returns at once
}

TEST(CoreSimArgsTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string host;
    int port;
    int attach_after;
  };
  const std::vector<Case> cases = {
      {{}, true, "127.0.0.1", 0, 2},
      {{"--listen", "127.0.0.1:8080", "--attach-after", "0"}, true, "127.0.0.1", 8080, 0},
      {{"--listen", "::1:0"}, true, "::1", 0, 2},
      {{"--listen", "127.0.0.1"}, false, "", 0, 0},
      {{"--listen", "127.0.0.1:70000"}, false, "", 0, 0},
      {{"--listen", ":80"}, false, "", 0, 0},
      {{"--attach-after", "-1"}, false, "", 0, 0},
      {{"--attach-after"}, false, "", 0, 0},
      {{"--token", ""}, false, "", 0, 0},
      {{"--bogus"}, false, "", 0, 0},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> argv{"core-sim"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto o = ParseCoreSimArgs(argv);
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ASSERT_EQ(o.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(o->host, tc.host);
    EXPECT_EQ(o->port, tc.port);
    EXPECT_EQ(o->attach_after, tc.attach_after);
  }
  auto full =
      ParseCoreSimArgs({"core-sim", "--amqp-url", "amqp://a:b@127.0.0.1:1/", "--token", "T", "--first-id", "42"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->amqp_url, "amqp://a:b@127.0.0.1:1/");
  EXPECT_EQ(full->token, "T");
  EXPECT_EQ(full->first_id, 42);
}

// The built program, as the demo runs it.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  // Reads standard output until `needle` shows up, the program closes it, or 10 s pass.
  std::string ReadUntil(const std::string& needle) {
    for (int i = 0; i < 100 && output_.find(needle) == std::string::npos; ++i) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_;
  }
  int Signal(int sig) { return kill(pid_, sig); }
  // Exit status, or -1 for a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

std::string SimPath() { return (pelorix::testing::BuildDir() / "core-sim").string(); }

TEST(CoreSimProgramTest, PrintsItsPortServesAndStopsOnSigterm) {
  Program p({SimPath(), "--listen", "127.0.0.1:0", "--attach-after", "0", "--token", "T"});
  std::string out = p.ReadUntil("/\n");
  auto pos = out.find("listening on http://127.0.0.1:");
  ASSERT_NE(pos, std::string::npos) << out;
  const int port = std::stoi(out.substr(pos + std::string("listening on http://127.0.0.1:").size()));
  ASSERT_GT(port, 0);

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5);
  Enrolled box = Enrol(c, 0);
  EXPECT_EQ(box.token, "T");
  // The enrolment's requests are logged by their own server threads, in any order.
  EXPECT_NE(p.ReadUntil("POST /pelorixes -> 200").find("POST /pelorixes -> 200"), std::string::npos);

  ASSERT_EQ(p.Signal(SIGTERM), 0);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(CoreSimProgramTest, BadCommandLineExitsWithStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--nope"}, {"--listen", "x"}}) {
    std::vector<std::string> argv{SimPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(argv);
    EXPECT_EQ(p.Wait(), 2);
  }
}

TEST(CoreSimProgramTest, PortInUseExitsWithStatus1) {
  RunningSim taken({});
  Program p({SimPath(), "--listen", "127.0.0.1:" + std::to_string(taken.port())});
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace pelorix::tools

// pelorix-request as the built program against a real broker (the private
// node of scripts/rabbitmq-node): a queue served by a Connection of the
// broker layer answers, and the tool prints the reply's bytes.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "temp_dir.h"

extern char** environ;

namespace pelorix::tools {
namespace {

struct ToolRun {
  int status = -1;  // exit status, -1 for a signal
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// Runs the tool with the arguments (and the test's environment plus `env`,
// "NAME=VALUE" each); kills it after 60 s.
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const std::string bin = (pelorix::testing::BuildDir() / "pelorix-request").string();
  int out[2], err[2];
  ToolRun r;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy(env);
  std::vector<char*> envp;
  // A name set by `env` replaces the test's own value.
  const auto overridden = [&](std::string_view entry) {
    for (const auto& e : env) {
      const auto eq = e.find('=');
      if (entry.substr(0, eq + 1) == std::string_view(e).substr(0, eq + 1)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) return r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string UniqueQueue(const std::string& what) {
  std::random_device rd;
  return "pelorix-request-test-" + what + "-" + std::to_string(rd());
}

class RequestToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("PELORIX_TEST_AMQP_URL");
    if (!url) GTEST_SKIP() << "PELORIX_TEST_AMQP_URL not set (scripts/rabbitmq-node)";
    url_ = url;
  }
  // Serves `queue` with `action` on a connection of its own until the fixture ends.
  void Serve(const std::string& queue, ActionHandler action) {
    auto conn = broker::Connection::Dial(url_, broker::Options{});
    ASSERT_TRUE(conn) << conn.error().Text();
    server_conn_ = *conn;
    server_ = std::thread([c = server_conn_, queue, action] { c->Serve(queue, action); });
    // Wait until the subscription is there: the tool refuses a missing queue.
    auto probe = broker::Connection::Dial(url_, broker::Options{});
    ASSERT_TRUE(probe);
    for (int i = 0; i < 200 && !broker::IsConnectedToMessageQueue(**probe, queue); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)(*probe)->Close();
  }
  void TearDown() override {
    if (server_conn_) (void)server_conn_->Close();
    if (server_.joinable()) server_.join();
  }
  std::string url_;
  std::shared_ptr<broker::Connection> server_conn_;
  std::thread server_;
};

TEST_F(RequestToolTest, PrintsTheReplyBytesUnchanged) {
  const std::string queue = UniqueQueue("echo");
  Serve(queue, [](const std::string& request) {
    return ActionResult{"reply:" + request + std::string("\x00\xff\n", 3), std::nullopt};
  });
  pelorix::testing::TempDir dir;
  const std::string bytes("\x1b@\x00\xffz", 5);
  auto file = dir.Write("req.bin", bytes);
  struct Case {
    std::string arg, expected;
  };
  for (const Case& c :
       std::vector<Case>{{"version", "reply:version"}, {"@" + file.string(), "reply:" + bytes}, {"", "reply:"}}) {
    SCOPED_TRACE(c.arg);
    ToolRun r = RunTool({url_, queue, c.arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected + std::string("\x00\xff\n", 3));
  }
}

TEST_F(RequestToolTest, TakesTheUrlFromAFileOrTheEnvironment) {
  const std::string queue = UniqueQueue("url");
  Serve(queue, [](const std::string& request) { return ActionResult{"got " + request, std::nullopt}; });
  pelorix::testing::TempDir dir;
  const auto file = dir.Write("url", url_ + "\n");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"file", {"--url-file", file.string(), queue, "a"}, {}},
      {"variable", {queue, "a"}, {"PELORIX_REQUEST_URL=" + url_}},
      {"file before variable",
       {"--url-file", file.string(), queue, "a"},
       {"PELORIX_REQUEST_URL=amqp://x:y@127.0.0.1:1/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun r = RunTool(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "got a");
  }
  ToolRun none = RunTool({queue, "a"}, {"PELORIX_REQUEST_URL="});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("PELORIX_REQUEST_URL"), std::string::npos) << none.err;
}

TEST_F(RequestToolTest, NoReplyWithinTheLimitIsStatus1) {
  const std::string queue = UniqueQueue("slow");
  // Shared with the handler, which may still run when the test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Serve(queue, [release](const std::string&) {
    for (int i = 0; i < 100 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ActionResult{"late", std::nullopt};
  });
  ToolRun r = RunTool({"--timeout", "1", url_, queue, "x"});
  *release = true;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_LT(r.took, std::chrono::seconds(8));
}

TEST_F(RequestToolTest, FailuresAreStatus1WithAMessage) {
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{url_, UniqueQueue("missing"), "version"}},                  // nobody declared the queue
      {{"amqp://guest:guest@127.0.0.1:1/", "42-main", "version"}},  // no broker there
      {{"http://127.0.0.1/", "42-main", "version"}},                // not an AMQP URI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("pelorix-request: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(RunTool({"only-one-argument"}).status, 2);
}

}  // namespace
}  // namespace pelorix::tools

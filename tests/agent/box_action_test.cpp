// The box's own action handler served on its main queue over a real broker:
// its replies, the log line of every request, and the refusal of an oversized one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/box_action.h"
#include "base/quote.h"
#include "broker/broker.h"
#include "support/broker_env.h"
#include "support/broker_fixture.h"
#include "support/test_client.h"

namespace pelorix::agent {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::LogCapture;
using pelorix::testing::TestClient;

class BoxActionTest : public pelorix::testing::DialledBrokerFixture {
 protected:
  void Serve(const std::string& queue, ActionHandler action) { StartServer(conn_, queue, std::move(action)); }
};

TEST_F(BoxActionTest, ServesTheBoxActions) {
  LogCapture log;
  // The agent's status reply is its own (status_test, broker_e2e_test); here
  // only that "status" gets it.
  Serve("42-main", BoxActionHandler([] { return std::string(R"({"version":"0.2.0"})"); }));
  ASSERT_TRUE(log.WaitFor("Open queue: 42-main", 5s));
  TestClient client(vh_->Url());
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"version", "v0.2.0\n"},
      {"Version", "unknown action"},
      {"version ", "unknown action"},
      {"version\n", "unknown action"},
      {"", "unknown action"},
      {"Status", "unknown action"},
      {"status", R"({"version":"0.2.0"})"},
      {"status ", "unknown action"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    const std::string id = "corr-" + std::to_string(i);
    ASSERT_TRUE(client.Send("42-main", cases[i].request, id));
    auto reply = client.NextReply(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, cases[i].reply);
    EXPECT_EQ(reply->properties.correlation_id, id);
    EXPECT_EQ(reply->properties.content_type, "text/plain");
    EXPECT_FALSE(reply->properties.delivery_mode.has_value());
    EXPECT_FALSE(reply->properties.reply_to.has_value());
    EXPECT_EQ(reply->exchange, "");
  }
  // Each request text is logged as a line of its own, after the server's line.
  auto lines = log.Lines();
  auto at = std::find(lines.begin(), lines.end(), "Open queue: 42-main");
  ASSERT_NE(at, lines.end());
  for (const Case& c : cases) {
    EXPECT_NE(std::find(at, lines.end(), Escape(c.request)), lines.end()) << c.request;
  }
}

TEST_F(BoxActionTest, MainQueueLogsRequestsSafelyAndRefusesOversizedOnes) {
  LogCapture log;
  Serve("42-main", BoxActionHandler());
  ASSERT_TRUE(log.WaitFor("Open queue: 42-main", 5s));
  TestClient client(vh_->Url());
  const std::string refused_line = "Refused a request of " + std::to_string(kMaxRequestBody + 1) +
                                   " bytes on queue 42-main: larger than " + std::to_string(kMaxRequestBody) + " bytes";
  struct Case {
    std::string what;
    std::string request;
    std::string reply;
    std::string logged;  // the one line the request leaves in the log
  };
  const std::vector<Case> cases = {
      {"a forged log line", "version\n2026/01/01 00:00:00 Open queue: 1-main", "unknown action",
       "version\\n2026/01/01 00:00:00 Open queue: 1-main"},
      {"terminal controls and bad UTF-8", std::string("\x1b[2J\r\xff\"x\"", 9), "unknown action",
       R"(\x1b[2J\r\xff\"x\")"},
      {"100 KiB", std::string(100 << 10, 'a'), "unknown action", std::string(256, 'a') + "... [102400 bytes]"},
      {"at the size limit", std::string(kMaxRequestBody, 'b'), "unknown action",
       std::string(256, 'b') + "... [" + std::to_string(kMaxRequestBody) + " bytes]"},
      {"over the size limit", std::string(kMaxRequestBody + 1, 'c'), "unknown action", refused_line},
      {"version", "version", "v0.2.0\n", "version"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto before = log.Lines().size();
    const std::string id = "corr-" + std::to_string(i);
    ASSERT_TRUE(client.Send("42-main", cases[i].request, id));
    // With prefetch 1 every answer also shows that the request before it was acknowledged.
    auto reply = client.NextReply(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, cases[i].reply);
    EXPECT_EQ(reply->properties.correlation_id, id);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), cases[i].logged);
  }
  auto left = client.Declare("42-main");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 0u);
}

}  // namespace
}  // namespace pelorix::agent

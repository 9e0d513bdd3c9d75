#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log.h"
#include "core/enrolment.h"
#include "test_server.h"

namespace pelorix::core {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::KeepAliveServer;
using pelorix::testing::RawServer;
using pelorix::testing::RefusedPort;
using pelorix::testing::SilentServer;
using pelorix::testing::TestServer;

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  // The messages, each checked to be one whole line with its timestamp.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      EXPECT_TRUE(l.ends_with('\n')) << l;
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      out.push_back(l.substr(20, l.size() - 21));
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CoreEnrolment : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink(sink_); }
  void TearDown() override { log::SetSink(std::make_shared<log::FdSink>(2)); }

  config::Config ConfigFor(const std::string& url) const {
    config::Config c;
    c.CoreApiUrl = url;
    c.PelorixId = 42;
    c.Identifier = "dev-1";
    c.Token = "tok-should-not-be-sent";
    return c;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  TestServer server_;
};

using Messages = std::vector<std::string>;

TEST_F(CoreEnrolment, DefaultsAreTheDocumentedLimits) {
  const EnrolmentOptions defaults;
  EXPECT_EQ(defaults.call.connect, 10s);
  EXPECT_EQ(defaults.call.total, 30s);
  EXPECT_EQ(defaults.probe.connect, 5s);
  EXPECT_EQ(defaults.probe.total, 5s);
  EXPECT_FALSE(defaults.exit);
}

TEST_F(CoreEnrolment, ProbeGetsTheConfiguredUrlAndAnyResponseCounts) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {{"", 200}, {"/", 404}, {"/api", 500}, {"/api/?probe=1", 503}};
  for (const auto& c : cases) {
    server_.SetAnswer({.status = c.status, .body = "<html>whatever</html>", .content_type = "text/html"});
    EXPECT_TRUE(CanPhoneHome(ConfigFor(server_.Url(c.path)))) << c.path;
    const auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.path.empty() ? "/" : c.path);
    EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  }
  EXPECT_EQ(sink_->Messages(), Messages{});
}

TEST_F(CoreEnrolment, ProbeIsFalseWhenNothingAnswers) {
  const int refused = RefusedPort();
  RawServer closes("", /*hold=*/false);
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(refused) + "/",
      closes.Url("/"),
      "",
      "http://core example/",
      "127.0.0.1:" + std::to_string(server_.port()),
      "localhost:" + std::to_string(server_.port()),
      "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/",
      "http://pelorix-test-host.invalid/",
  };
  for (const auto& url : cases) EXPECT_FALSE(CanPhoneHome(ConfigFor(url))) << url;
  EXPECT_EQ(sink_->Messages(), Messages{});
}

TEST_F(CoreEnrolment, ProbeEndsAtItsLimit) {
  SilentServer silent;
  const EnrolmentOptions quick{.probe = {300ms, 600ms}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CanPhoneHome(ConfigFor("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), quick));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);

  // A response whose body never comes is still a response.
  RawServer header_only("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<ht", /*hold=*/true);
  EXPECT_TRUE(CanPhoneHome(ConfigFor(header_only.Url("/")), quick));
}

TEST_F(CoreEnrolment, ProbeWithTheDefaultLimitGivesUpAfterFiveSeconds) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CanPhoneHome(ConfigFor("http://127.0.0.1:" + std::to_string(silent.port()) + "/")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 20s);
}

TEST_F(CoreEnrolment, RegisterPelorixAnswers) {
  struct Case {
    std::string what;
    TestServer::Answer answer;
    std::string code, device;
    std::int64_t id;
    std::string error;  // also the one log line; empty: none
  };
  const Case cases[] = {
      {"good",
       {.body = R"({"activationCode":"AB12CD","deviceIdentifier":"dev-9","pelorixId":42})"},
       "AB12CD",
       "dev-9",
       42,
       ""},
      {"extra fields",
       {.body = R"({"activationCode":"AB12CD","x":[1,{"y":null}],"deviceIdentifier":"dev-9",)"
                R"("pelorixId":42,"storeId":"s-1"})"},
       "AB12CD",
       "dev-9",
       42,
       ""},
      {"missing fields", {.body = R"({"pelorixId":42})"}, "", "", 42, ""},
      {"status 500 with an empty object", {.status = 500, .body = "{}"}, "", "", 0, ""},
      {"null", {.body = "null"}, "", "", 0, ""},
      {"id as text",
       {.body = R"({"activationCode":"AB12CD","deviceIdentifier":"dev-9","pelorixId":"42"})"},
       "AB12CD",
       "dev-9",
       0,
       "json: cannot unmarshal string into field PelorixAutoRegisterResponse.pelorixId of type int64"},
      {"code as number",
       {.body = R"({"activationCode":1234,"deviceIdentifier":"dev-9","pelorixId":42})"},
       "",
       "dev-9",
       42,
       "json: cannot unmarshal number into field PelorixAutoRegisterResponse.activationCode of type string"},
      {"empty body", {.body = ""}, "", "", 0, "EOF"},
      {"HTML 500",
       {.status = 500, .body = "<html><body>Internal Server Error</body></html>", .content_type = "text/html"},
       "",
       "",
       0,
       "invalid character '<' looking for beginning of value"},
      {"truncated", {.body = R"({"activationCode":"AB12CD","devi)"}, "", "", 0, "unexpected EOF"},
      {"array",
       {.body = R"([{"activationCode":"AB12CD"}])"},
       "",
       "",
       0,
       "json: cannot unmarshal array into value of type PelorixAutoRegisterResponse"},
  };
  for (const auto& c : cases) {
    server_.SetAnswer(c.answer);
    const RegisterResult got = RegisterPelorix(ConfigFor(server_.Url("/api/")));
    EXPECT_EQ(got.activationCode, c.code) << c.what;
    EXPECT_EQ(got.deviceIdentifier, c.device) << c.what;
    EXPECT_EQ(got.pelorixId, c.id) << c.what;
    EXPECT_EQ(got.error ? got.error->Text() : "", c.error) << c.what;
    EXPECT_EQ(sink_->Messages(), c.error.empty() ? Messages{} : Messages{c.error}) << c.what;
    const auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/pelorixes");
    EXPECT_EQ(seen.body, "{}");
    EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  }
}

TEST_F(CoreEnrolment, RegisterPelorixTransportFailures) {
  const int refused = RefusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(refused);
  RegisterResult got = RegisterPelorix(ConfigFor(url));
  const std::string want =
      "Post \"" + url + "/pelorixes\": dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused";
  EXPECT_EQ(got.error ? got.error->Text() : "", want);
  EXPECT_EQ(got.activationCode, "");
  EXPECT_EQ(got.deviceIdentifier, "");
  EXPECT_EQ(got.pelorixId, 0);
  EXPECT_EQ(sink_->Messages(), Messages{want});

  // A service that accepts and never answers does not hold the caller past the limit.
  SilentServer silent;
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  got = RegisterPelorix(ConfigFor(silent_url), {.call = {300ms, 600ms}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string timeout = "Post \"" + silent_url + "pelorixes\": timeout awaiting response headers (limit 600ms)";
  EXPECT_EQ(got.error ? got.error->Text() : "", timeout);
  EXPECT_EQ(sink_->Messages(), Messages{timeout});
}

TEST_F(CoreEnrolment, PollingConnectionStringAnswers) {
  struct Case {
    std::string what;
    TestServer::Answer answer;
    std::string want;  // the connection string, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"attached",
       {.body = R"({"connectionString":"amqps://box:pw@broker:5671/","pelorixId":42,"pelorixToken":"tok"})"},
       "amqps://box:pw@broker:5671/",
       true},
      {"not attached yet",
       {.status = 400, .body = R"({"error":"authorization_pending"})"},
       "no connection string found, continuing polling",
       false},
      {"slow down",
       {.status = 400, .body = R"({"error":"slow_down"})"},
       "no connection string found, continuing polling",
       false},
      {"token only", {.body = R"({"pelorixToken":"tok"})"}, "no connection string found, continuing polling", false},
      {"status 500 with an object",
       {.status = 500, .body = "{}"},
       "no connection string found, continuing polling",
       false},
      {"null", {.body = "null"}, "no connection string found, continuing polling", false},
      {"empty body", {.body = ""}, "EOF", false},
      {"HTML",
       {.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"},
       "invalid character '<' looking for beginning of value",
       false},
      {"truncated", {.body = R"({"connectionString":"amqp)"}, "unexpected EOF", false},
      {"wrong type",
       {.body = R"({"connectionString":5})"},
       "json: cannot unmarshal number into field PelorixTokenResponse.connectionString of type string",
       false},
  };
  for (const auto& c : cases) {
    server_.SetAnswer(c.answer);
    const auto got = PollingConnectionString(ConfigFor(server_.Url()));
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.what;
    const auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/pelorixes/42");
    EXPECT_EQ(seen.body, R"({"deviceIdentifier":"dev-1"})");
    EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  }
  const int refused = RefusedPort();
  const auto got = PollingConnectionString(ConfigFor("http://127.0.0.1:" + std::to_string(refused)));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().ends_with(": connect: connection refused")) << got.error().Text();
  EXPECT_EQ(sink_->Messages(), Messages{});  // nothing logged, whatever happened
}

TEST_F(CoreEnrolment, PelorixTokenAnswers) {
  struct Case {
    std::string what;
    TestServer::Answer answer;
    std::string token;
    std::string error;  // the one log line before exit status 1; empty: no exit
  };
  const Case cases[] = {
      {"both", {.body = R"({"connectionString":"amqp://b/","pelorixId":42,"pelorixToken":"tok-1"})"}, "tok-1", ""},
      {"token only", {.body = R"({"pelorixToken":"tok-1"})"}, "tok-1", ""},
      {"not attached", {.status = 400, .body = R"({"error":"authorization_pending"})"}, "", ""},
      {"status 500 with an object", {.status = 500, .body = "{}"}, "", ""},
      {"wrong type",
       {.body = R"({"pelorixToken":true})"},
       "",
       "json: cannot unmarshal bool into field PelorixTokenResponse.pelorixToken of type string"},
      {"empty body", {.body = ""}, "", "EOF"},
      {"HTML from a proxy",
       {.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"},
       "",
       "invalid character '<' looking for beginning of value"},
      {"truncated", {.body = R"({"pelorixToken":"tok)"}, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    server_.SetAnswer(c.answer);
    std::vector<int> exits;
    const EnrolmentOptions options{.exit = [&](int status) { exits.push_back(status); }};
    EXPECT_EQ(PelorixToken(ConfigFor(server_.Url("/core")), options), c.token) << c.what;
    EXPECT_EQ(exits, c.error.empty() ? std::vector<int>{} : std::vector<int>{1}) << c.what;
    EXPECT_EQ(sink_->Messages(), c.error.empty() ? Messages{} : Messages{c.error}) << c.what;
    const auto seen = server_.Requests().back();
    EXPECT_EQ(seen.target, "/core/pelorixes/42");
    EXPECT_EQ(seen.body, R"({"deviceIdentifier":"dev-1"})");
  }
}

TEST_F(CoreEnrolment, PollAndTokenTakeTheirOwnFieldOfTheSameAnswer) {
  server_.SetAnswer({.body = R"({"connectionString":"amqp://b/","pelorixId":42,"pelorixToken":"tok-1"})"});
  EXPECT_EQ(PollingConnectionString(ConfigFor(server_.Url())).value_or("?"), "amqp://b/");
  EXPECT_EQ(PelorixToken(ConfigFor(server_.Url())), "tok-1");
}

TEST_F(CoreEnrolment, UnreachableServiceWhileFetchingTheTokenEndsTheProcess) {
  const int refused = RefusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(refused);
  std::vector<int> exits;
  EXPECT_EQ(PelorixToken(ConfigFor(url), {.exit = [&](int status) { exits.push_back(status); }}), "");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(sink_->Messages(), Messages{"Post \"" + url + "/pelorixes/42\": dial tcp 127.0.0.1:" +
                                        std::to_string(refused) + ": connect: connection refused"});
}

TEST_F(CoreEnrolment, TokenFailureExitsWithStatusOneByDefault) {
  // The test's server threads run on: the child re-runs the test program
  // unless the environment asks otherwise (an emulator cannot re-run it).
  if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int refused = RefusedPort();
  const config::Config config = ConfigFor("http://127.0.0.1:" + std::to_string(refused));
  EXPECT_EXIT(
      {
        log::SetSink(std::make_shared<log::FdSink>(2));
        PelorixToken(config);
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Post "http://127\.0\.0\.1:[0-9]+/pelorixes/42": )"
      R"(dial tcp 127\.0\.0\.1:[0-9]+: connect: connection refused)"
      "\n$");
}

// Connections kept between calls. Each test has a pool of its own, so that the
// connections a server counts are those of the test.
class CoreConnections : public CoreEnrolment {
 protected:
  static constexpr char kAnswer[] =
      R"({"activationCode":"A-1","deviceIdentifier":"dev-1","pelorixId":42,"connectionString":"amqp://b/","pelorixToken":"tok"})";

  EnrolmentOptions Options(http::Limits probe = {2s, 2s}) const {
    return EnrolmentOptions{.call = {2s, 2s}, .probe = probe, .connections = pool_};
  }

  std::shared_ptr<http::ConnectionPool> pool_ = std::make_shared<http::ConnectionPool>();
};

TEST_F(CoreConnections, CopiesOfTheOptionsShareTheirConnections) {
  KeepAliveServer server;
  const auto config = ConfigFor(server.Url("/"));
  const EnrolmentOptions options;
  const EnrolmentOptions copy = options;
  EXPECT_TRUE(CanPhoneHome(config, options));
  EXPECT_TRUE(CanPhoneHome(config, copy));
  EXPECT_EQ(server.Connections(), 1);
  // Options made apart keep connections apart.
  EXPECT_TRUE(CanPhoneHome(config, EnrolmentOptions{}));
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(CoreConnections, ProbesOfAnIdleBoxShareOneConnection) {
  struct Case {
    const char* what;
    bool pooled;
    int want_connections;
  };
  const Case cases[] = {{"kept in a pool", true, 1}, {"without a pool", false, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeepAliveServer server;
    EnrolmentOptions options = Options();
    if (!c.pooled) options.connections = nullptr;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(CanPhoneHome(ConfigFor(server.Url("/")), options)) << i;
    EXPECT_EQ(server.Requests(), 10);
    EXPECT_EQ(server.Connections(), c.want_connections);
  }
}

TEST_F(CoreConnections, EnrolmentCallsReuseTheProbesConnection) {
  KeepAliveServer server(KeepAliveServer::Policy::kAnswerAll, kAnswer);
  const auto config = ConfigFor(server.Url("/"));
  EXPECT_TRUE(CanPhoneHome(config, Options()));
  const RegisterResult registered = RegisterPelorix(config, Options());
  EXPECT_FALSE(registered.error.has_value());
  EXPECT_EQ(registered.activationCode, "A-1");
  const auto polled = PollingConnectionString(config, Options());
  ASSERT_TRUE(polled.has_value()) << polled.error().Text();
  EXPECT_EQ(*polled, "amqp://b/");
  EXPECT_EQ(PelorixToken(config, Options()), "tok");
  EXPECT_TRUE(CanPhoneHome(config, Options()));
  EXPECT_EQ(server.Requests(), 5);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(sink_->Messages(), Messages{});
}

TEST_F(CoreConnections, DeadKeptConnectionIsNeverTakenForOffline) {
  using Policy = KeepAliveServer::Policy;
  struct Case {
    const char* what;
    Policy policy;
    int kill;  // between the probes: 0 nothing, 1 close, 2 reset
  };
  const Case cases[] = {
      {"closed by the server while idle", Policy::kAnswerAll, 1},
      {"reset by the server while idle", Policy::kAnswerAll, 2},
      {"closed when the next request comes", Policy::kCloseOnSecond, 0},
      {"reset when the next request comes", Policy::kResetOnSecond, 0},
      {"silent on the kept connection", Policy::kSilentOnSecond, 0},
  };
  const http::Limits limit{2s, 2s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeepAliveServer server(c.policy);
    const auto config = ConfigFor(server.Url("/"));
    ASSERT_TRUE(CanPhoneHome(config, Options(limit)));
    if (c.kill != 0) {
      server.KillConnections(/*reset=*/c.kill == 2);
      // The server's end is gone before the probe, as with an idle timeout.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (server.OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(server.OpenConnections(), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CanPhoneHome(config, Options(limit)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit.total);
    EXPECT_EQ(server.Connections(), 2);
    // The fresh connection is kept for the probes after it.
    if (c.policy == Policy::kAnswerAll) {
      EXPECT_TRUE(CanPhoneHome(config, Options(limit)));
      EXPECT_EQ(server.Connections(), 2);
    }
  }
}

TEST_F(CoreConnections, ServiceThatStopsAnsweringIsOfflineWithinOneLimit) {
  // The kept connection and the fresh one both go unanswered: the second try
  // shares the first one's limit instead of adding its own.
  KeepAliveServer server(KeepAliveServer::Policy::kSilentAfterFirst);
  const auto config = ConfigFor(server.Url("/"));
  const http::Limits limit{1500ms, 1500ms};
  ASSERT_TRUE(CanPhoneHome(config, Options(limit)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CanPhoneHome(config, Options(limit)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, limit.total + 500ms);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests(), 3);
}

TEST_F(CoreConnections, UnansweredPostIsNotSentTwice) {
  // A registration may have been made although its answer never came; sending
  // it again could register the box twice.
  KeepAliveServer server(KeepAliveServer::Policy::kSilentOnSecond, kAnswer);
  const auto config = ConfigFor(server.Url("/"));
  ASSERT_TRUE(CanPhoneHome(config, Options()));
  EnrolmentOptions options = Options();
  options.call = {1s, 1s};
  const RegisterResult registered = RegisterPelorix(config, options);
  ASSERT_TRUE(registered.error.has_value());
  EXPECT_EQ(registered.error->Text(),
            "Post \"" + server.Url("/pelorixes") + "\": timeout awaiting response headers (limit 1s)");
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(sink_->Messages(), Messages{registered.error->Text()});
}

}  // namespace
}  // namespace pelorix::core

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/clock.h"
#include "platform/http/http.h"
#include "platform/process/process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace pelorix::http {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::KeepAliveServer;
using pelorix::testing::RawServer;
using pelorix::testing::RefusedPort;
using pelorix::testing::SilentServer;
using pelorix::testing::TestServer;

std::string Loopback(int port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

Request Post(std::string url, std::string body = "{}") {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  return req;
}

std::string ErrorOf(const Expected<Response>& r) { return r ? std::string("(a response)") : r.error().Text(); }

TEST(CoreHttp, PostSendsMethodTargetHeaderAndBodyAsGiven) {
  TestServer server;
  server.SetAnswer({.status = 201, .body = R"({"ok":true})"});
  CurlDoer doer;
  Request req = Post(server.Url("/api/pelorixes"), R"({"deviceIdentifier":"dev-1"})");
  req.header.Set("Authorization", "Bearer tok-123");
  auto resp = doer.Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->header.Get("content-type"), "application/json");

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/pelorixes");
  EXPECT_EQ(seen[0].body, R"({"deviceIdentifier":"dev-1"})");
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("Content-Length")->second, "28");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok-123");
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
}

TEST(CoreHttp, EveryStatusIsAResponse) {
  TestServer server;
  for (const int status : {200, 204, 301, 400, 404, 500, 503}) {
    server.SetAnswer({.status = status, .body = status == 204 ? "" : "body"});
    auto resp = CurlDoer().Do(Post(server.Url("/x")));
    ASSERT_TRUE(resp.has_value()) << status << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, status);
  }
}

TEST(CoreHttp, TransportErrorsNameMethodUrlAndCause) {
  const int refused = RefusedPort();
  RawServer closes("", /*hold=*/false);
  RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"activ", /*hold=*/false);
  struct Case {
    std::string what;
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {"refused", Post(Loopback(refused, "/pelorixes")),
       "Post \"" + Loopback(refused, "/pelorixes") + "\": dial tcp 127.0.0.1:" + std::to_string(refused) +
           ": connect: connection refused"},
      {"closed without answer", Post(closes.Url("/pelorixes")), "Post \"" + closes.Url("/pelorixes") + "\": EOF"},
      {"body shorter than announced", Post(short_body.Url("/pelorixes")),
       "Post \"" + short_body.Url("/pelorixes") + "\": unexpected EOF"},
      {"other scheme", Post("ftp://127.0.0.1/pelorixes"),
       R"(Post "ftp://127.0.0.1/pelorixes": unsupported protocol scheme "ftp")"},
      {"file scheme", Request{.method = "GET", .url = "file:///etc/passwd"},
       R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"no scheme", Post("core.example/api/pelorixes"),
       R"(Post "core.example/api/pelorixes": unsupported protocol scheme "")"},
      {"empty", Request{.method = "GET", .url = ""}, R"(Get "": unsupported protocol scheme "")"},
      {"no host", Post("http:///pelorixes"), R"(Post "http:///pelorixes": http: no Host in request URL)"},
      {"bad url", Post("http://core example/"), R"(parse "http://core example/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(CurlDoer(Limits{2s, 5s}).Do(c.req)), c.want) << c.what;
  }

  // A name that does not resolve. Where the environment names a proxy, the
  // proxy looks names up; where no name server answers in time, the limit ends
  // the call first.
  const bool proxied = std::getenv("http_proxy") != nullptr || std::getenv("ALL_PROXY") != nullptr ||
                       std::getenv("all_proxy") != nullptr;
  const std::string unknown = ErrorOf(CurlDoer(Limits{2s, 5s}).Do(Post("http://pelorix-test-host.invalid/pelorixes")));
  if (!proxied && unknown.find("i/o timeout") == std::string::npos) {
    EXPECT_EQ(
        unknown,
        R"(Post "http://pelorix-test-host.invalid/pelorixes": dial tcp: lookup pelorix-test-host.invalid: no such host)");
  }
  EXPECT_TRUE(unknown.starts_with(R"(Post "http://pelorix-test-host.invalid/pelorixes": )")) << unknown;
}

TEST(CoreHttp, SecretsNeverAppearInErrors) {
  const int refused = RefusedPort();
  Request req = Post("http://box:pa55word@127.0.0.1:" + std::to_string(refused) + "/pelorixes");
  req.header.Set("Authorization", "Bearer tok-secret-123");
  const std::string text = ErrorOf(CurlDoer().Do(req));
  EXPECT_EQ(text, "Post \"" + Loopback(refused, "/pelorixes") + "\": dial tcp 127.0.0.1:" + std::to_string(refused) +
                      ": connect: connection refused");

  // A token that would split the header is refused before anything is sent.
  TestServer server;
  Request injected = Post(server.Url("/pelorixes"));
  injected.header.Set("Authorization", "Bearer tok\r\nX-Evil: 1");
  EXPECT_EQ(ErrorOf(CurlDoer().Do(injected)),
            "Post \"" + server.Url("/pelorixes") + "\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CoreHttp, ServerThatNeverAnswersEndsWithinTheLimit) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  auto resp = CurlDoer(Limits{300ms, 700ms}).Do(Post(Loopback(silent.port(), "/pelorixes")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ErrorOf(resp),
            "Post \"" + Loopback(silent.port(), "/pelorixes") + "\": timeout awaiting response headers (limit 700ms)");
  EXPECT_GE(elapsed, 650ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(CoreHttp, BodyThatNeverEndsEndsWithinTheLimit) {
  RawServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", /*hold=*/true);
  auto resp = CurlDoer(Limits{300ms, 700ms}).Do(Post(stalls.Url("/pelorixes")));
  EXPECT_EQ(ErrorOf(resp), "Post \"" + stalls.Url("/pelorixes") + "\": timeout reading response body (limit 700ms)");
}

TEST(CoreHttp, HeaderOnlyCallsEndWhenTheHeaderArrives) {
  // The body never comes; a call that does not read it still gets its response.
  RawServer stalls("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n<html>", /*hold=*/true);
  Request req{.method = "GET", .url = stalls.Url("/"), .read_body = false};
  auto resp = CurlDoer(Limits{5s, 5s}).Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "");
}

TEST(CoreHttp, CancelledCallEndsPromptly) {
  SilentServer silent;
  StopSignal stop;
  Request req = Post(Loopback(silent.port(), "/pelorixes"));
  req.cancel = &stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = CurlDoer(Limits{10s, 30s}).Do(req);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(ErrorOf(resp), "Post \"" + Loopback(silent.port(), "/pelorixes") + "\": context canceled");
  EXPECT_LT(elapsed, 10s);
}

TEST(CoreHttp, ConcurrentCallsFromTwoThreads) {
  TestServer server;
  server.SetAnswer({.body = R"({"pelorixToken":"t"})"});
  const int refused = RefusedPort();
  std::atomic<int> failures{0};
  const auto worker = [&](int n) {
    CurlDoer doer(Limits{5s, 10s});
    for (int i = 0; i < 20; ++i) {
      auto ok = doer.Do(Post(server.Url("/pelorixes/" + std::to_string(n))));
      if (!ok || ok->body != R"({"pelorixToken":"t"})") ++failures;
      if (CurlDoer(Limits{5s, 10s}).Do(Post(Loopback(refused))).has_value()) ++failures;
    }
  };
  std::thread a(worker, 1);
  std::thread b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests().size(), 40u);
}

TEST(CoreHttp, AnswersOverTheSizeLimitAreRefused) {
  const std::string limit_error = "response body too large (limit 1 MiB)";
  struct Case {
    const char* what;
    std::size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"at the limit, with a length", kMaxResponseBody, false},
      {"one byte over, with a length", kMaxResponseBody + 1, false},
      {"at the limit, chunked", kMaxResponseBody, true},
      {"over the limit, chunked", 3 * kMaxResponseBody, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body(c.size, 'x');
    std::string reply;
    if (c.chunked) {
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 65536) {
        const auto piece = body.substr(at, 65536);
        reply += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      reply += "0\r\n\r\n";
    } else {
      reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    }
    RawServer server(reply, /*hold=*/false);
    auto resp = CurlDoer(Limits{5s, 30s}).Do(Post(server.Url("/pelorixes")));
    if (c.size <= kMaxResponseBody) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->body.size(), c.size);
    } else {
      EXPECT_EQ(ErrorOf(resp), "Post \"" + server.Url("/pelorixes") + "\": " + limit_error);
    }
  }

  // A huge announced length is refused at once, before any of the body is awaited.
  RawServer announces("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{", /*hold=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto resp = CurlDoer(Limits{5s, 10s}).Do(Post(announces.Url("/pelorixes")));
  EXPECT_EQ(ErrorOf(resp), "Post \"" + announces.Url("/pelorixes") + "\": " + limit_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CoreHttpPool, HeaderOnlyCallsKeepTheirConnectionWhenTheBodyIsSmall) {
  struct Case {
    const char* what;
    std::size_t body;
    int want_connections;  // after three calls
  };
  const Case cases[] = {
      {"empty body", 0, 1},
      {"body at the drain limit", CurlDoer::kMaxDrainedBody, 1},
      {"body over the drain limit", CurlDoer::kMaxDrainedBody + 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeepAliveServer server(KeepAliveServer::Policy::kAnswerAll, std::string(c.body, 'x'));
    CurlDoer doer(Limits{2s, 2s}, {}, std::make_shared<ConnectionPool>());
    for (int i = 0; i < 3; ++i) {
      auto resp = doer.Do(Request{.method = "GET", .url = server.Url(), .read_body = false});
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "");
    }
    EXPECT_EQ(server.Connections(), c.want_connections);
  }

  // A body that never comes still leaves the call its response.
  RawServer stalls("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n<html>", /*hold=*/true);
  auto resp = CurlDoer(Limits{500ms, 500ms}, {}, std::make_shared<ConnectionPool>())
                  .Do(Request{.method = "GET", .url = stalls.Url("/"), .read_body = false});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 404);
}

TEST(CoreHttpPool, RepeatedGetKeepsTheErrorTextsOfOneCall) {
  // Neither the kept connection nor the fresh one answers: the error names
  // the call's own limit, as it would without a pool.
  KeepAliveServer server(KeepAliveServer::Policy::kSilentAfterFirst);
  CurlDoer doer(Limits{1s, 1s}, {}, std::make_shared<ConnectionPool>());
  ASSERT_TRUE(doer.Do(Request{.method = "GET", .url = server.Url("/a")}).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(doer.Do(Request{.method = "GET", .url = server.Url("/a")})),
            "Get \"" + server.Url("/a") + "\": timeout awaiting response headers (limit 1s)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(server.Connections(), 2);

  // A kept connection closed by the server is no error for any method.
  KeepAliveServer closes(KeepAliveServer::Policy::kCloseOnSecond);
  CurlDoer poster(Limits{1s, 1s}, {}, std::make_shared<ConnectionPool>());
  for (int i = 0; i < 3; ++i) {
    auto resp = poster.Do(Post(closes.Url("/pelorixes")));
    EXPECT_TRUE(resp.has_value()) << i << ": " << resp.error().Text();
  }
}

TEST(CoreHttpPool, ConcurrentCallsThroughOnePool) {
  KeepAliveServer server(KeepAliveServer::Policy::kAnswerAll, R"({"pelorixToken":"t"})");
  const auto pool = std::make_shared<ConnectionPool>();
  std::atomic<int> failures{0};
  const auto worker = [&] {
    CurlDoer doer(Limits{5s, 10s}, {}, pool);
    for (int i = 0; i < 20; ++i) {
      auto ok = doer.Do(Post(server.Url("/pelorixes")));
      if (!ok || ok->body != R"({"pelorixToken":"t"})") ++failures;
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests(), 40);
  // A call that finds the kept handle busy uses one of its own, once.
  EXPECT_LE(server.Connections(), 21);
}

class CoreHttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    auto made = platform::RunChecked(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key_, "-out", cert_},
        {.capture_stdout = false});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  pelorix::testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(CoreHttpTls, PeersAreVerified) {
  TestServer server(cert_, key_);
  server.SetAnswer({.body = "{}"});
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // Trusted by the system? No: a self-signed certificate is refused.
  auto untrusted = CurlDoer(Limits{5s, 10s}).Do(Request{.url = by_name});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Text().starts_with("Get \"" + by_name + "\": tls: ")) << untrusted.error().Text();

  // Trusted, and the name matches.
  auto trusted = CurlDoer(Limits{5s, 10s}, cert_).Do(Request{.url = by_name});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Text();
  EXPECT_EQ(trusted->status, 200);

  // Trusted, but the name does not match the certificate.
  auto wrong_name = CurlDoer(Limits{5s, 10s}, cert_).Do(Request{.url = by_ip});
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_TRUE(wrong_name.error().Text().starts_with("Get \"" + by_ip + "\": tls: ")) << wrong_name.error().Text();
}

TEST_F(CoreHttpTls, RedirectFromHttpsToHttpIsRefused) {
  TestServer plain;
  plain.SetAnswer({.body = R"({"pelorixToken":"t"})"});
  TestServer secure(cert_, key_);
  const std::string start = "https://localhost:" + std::to_string(secure.port()) + "/pelorixes";
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {plain.Url("/pelorixes"), false},
      {"https://localhost:" + std::to_string(secure.port()) + "/moved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    secure.SetAnswer({.status = 307, .body = "{}", .location = c.location});
    if (c.followed) {
      // The second answer is a redirect again; the chain ends at the limit.
      auto resp = CurlDoer(Limits{5s, 10s}, cert_).Do(Post(start));
      EXPECT_EQ(ErrorOf(resp), "Post \"" + start + "\": stopped after 10 redirects");
      continue;
    }
    auto resp = CurlDoer(Limits{5s, 10s}, cert_).Do(Post(start));
    EXPECT_EQ(ErrorOf(resp), "Post \"" + start + "\": refused redirect from https to a URL that is not https");
    EXPECT_TRUE(plain.Requests().empty());
  }
  // http to http is still followed.
  TestServer hop;
  hop.SetAnswer({.status = 302, .body = "{}", .location = plain.Url("/pelorixes")});
  auto followed = CurlDoer(Limits{5s, 10s}).Do(Post(hop.Url("/pelorixes")));
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ(followed->body, R"({"pelorixToken":"t"})");
}

TEST_F(CoreHttpTls, KeptConnectionsSaveTheHandshake) {
  TestServer server(cert_, key_);
  server.SetAnswer({.body = "{}"});
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  struct Case {
    const char* what;
    std::shared_ptr<ConnectionPool> pool;
    std::size_t want_connections;
  };
  const Case cases[] = {{"kept in a pool", std::make_shared<ConnectionPool>(), 1}, {"without a pool", nullptr, 4}};
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlDoer doer(Limits{5s, 10s}, cert_, c.pool);
    for (int i = 0; i < 4; ++i) {
      auto resp = doer.Do(Request{.method = "GET", .url = url, .read_body = false});
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    }
    const auto seen = server.Requests();
    std::set<int> ports;
    for (std::size_t i = before; i < seen.size(); ++i) ports.insert(seen[i].remote_port);
    before = seen.size();
    EXPECT_EQ(ports.size(), c.want_connections);
  }

  // A kept handle still verifies the peer of every new connection.
  const auto pool = std::make_shared<ConnectionPool>();
  ASSERT_TRUE(CurlDoer(Limits{5s, 10s}, cert_, pool).Do(Request{.url = url}).has_value());
  auto untrusted = CurlDoer(Limits{5s, 10s}, {}, pool).Do(Request{.url = url});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Text().starts_with("Get \"" + url + "\": tls: ")) << untrusted.error().Text();
}

}  // namespace
}  // namespace pelorix::http

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "core/client.h"
#include "test_server.h"

namespace pelorix::core {
namespace {

using pelorix::testing::TestServer;

std::string Header(const TestServer::Seen& seen, const std::string& name) {
  const auto it = seen.headers.find(name);
  return it == seen.headers.end() ? std::string("(absent)") : it->second;
}

TEST(CoreClient, EachOperationSendsItsRequest) {
  TestServer server;
  server.SetAnswer({.body = "{}"});
  using Call = std::function<Expected<http::Response>(const Client&)>;
  struct Case {
    std::string what;
    std::string base_path;  // appended to the server's address
    std::string token;      // bearer token of the client; empty: none
    Call call;
    std::string target, body;
  };
  const Call reg = [](const Client& c) { return c.PostPelorixes({}, {}); };
  const Call token42 = [](const Client& c) { return c.PostPelorixesToken({}, 42, {.DeviceIdentifier = "dev-1"}); };
  const Call token0 = [](const Client& c) { return c.PostPelorixesToken({}, 0, {.DeviceIdentifier = ""}); };
  const Call tokenNeg = [](const Client& c) { return c.PostPelorixesToken({}, -7, {.DeviceIdentifier = "d"}); };
  const Call periph = [](const Client& c) {
    return c.PostPelorixesPeripherals({}, 42,
                                      {.Identifier = "42-0fe6-811e", .Name = "TM-T20", .Type = "RECEIPT_PRINTER"});
  };
  const Call periphNoName = [](const Client& c) {
    return c.PostPelorixesPeripherals({}, 42, {.Identifier = "42-0dd4-023b", .Type = "CASH_DRAWER"});
  };
  const Case cases[] = {
      {"registration", "", "", reg, "/pelorixes", "{}"},
      {"registration, base with /", "/", "", reg, "/pelorixes", "{}"},
      {"registration under /api/", "/api/", "", reg, "/api/pelorixes", "{}"},
      {"registration under /api", "/api", "", reg, "/api/pelorixes", "{}"},
      {"registration, base query", "/api/?k=v", "", reg, "/api/pelorixes", "{}"},
      {"token 42", "", "", token42, "/pelorixes/42", R"({"deviceIdentifier":"dev-1"})"},
      {"token 42 under /api/v2", "/api/v2", "", token42, "/api/v2/pelorixes/42", R"({"deviceIdentifier":"dev-1"})"},
      {"token 0", "/", "", token0, "/pelorixes/0", R"({"deviceIdentifier":""})"},
      {"token -7", "/", "", tokenNeg, "/pelorixes/-7", R"({"deviceIdentifier":"d"})"},
      {"peripheral", "", "tok-123", periph, "/pelorixes/42/peripherals",
       R"({"identifier":"42-0fe6-811e","name":"TM-T20","type":"RECEIPT_PRINTER"})"},
      {"peripheral without name", "/core/", "tok-123", periphNoName, "/core/pelorixes/42/peripherals",
       R"({"identifier":"42-0dd4-023b","type":"CASH_DRAWER"})"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    std::vector<ClientOption> opts;
    if (!c.token.empty()) opts.push_back(WithRequestEditorFn(BearerTokenEditor(c.token)));
    auto client = NewClient(server.Url(c.base_path), opts);
    ASSERT_TRUE(client.has_value());
    auto resp = c.call(*client);
    ASSERT_TRUE(resp.has_value()) << c.what << ": " << resp.error().Text();
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), ++count) << c.what;
    const auto& got = seen.back();
    EXPECT_EQ(got.method, "POST") << c.what;
    EXPECT_EQ(got.target, c.target) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
    EXPECT_EQ(got.headers.count("Content-Type"), 1u) << c.what;
    EXPECT_EQ(Header(got, "Content-Type"), "application/json") << c.what;
    EXPECT_EQ(Header(got, "Content-Length"), std::to_string(c.body.size())) << c.what;
    EXPECT_EQ(Header(got, "Authorization"), c.token.empty() ? "(absent)" : "Bearer " + c.token) << c.what;
  }
}

TEST(CoreClient, ErrorStatusesAreResponses) {
  TestServer server;
  server.SetAnswer({.status = 400, .body = R"({"error":"authorization_pending"})"});
  auto client = NewClient(server.Url());
  ASSERT_TRUE(client.has_value());
  auto resp = client->PostPelorixesToken({}, 42, {.DeviceIdentifier = "dev-1"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 400);
  PelorixTokenResponse answer;
  EXPECT_TRUE(DecodeJSON(resp->body, answer).has_value());
  EXPECT_EQ(answer.ConnectionString, "");
  EXPECT_EQ(answer.PelorixToken, "");
  EXPECT_EQ(answer.PelorixId, 0);

  server.SetAnswer({.status = 500, .body = "<html>oops</html>", .content_type = "text/html"});
  resp = client->PostPelorixes({}, {});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "<html>oops</html>");
}

TEST(CoreClient, PeripheralAnswersDecodeWhateverTheStatus) {
  TestServer server;
  struct Case {
    std::string what;
    TestServer::Answer answer;
    PelorixPeripheralResponse want;
    std::string error;
  };
  const Case cases[] = {
      {"good",
       {.body = R"({"pelorixPeripheralId":7,"identifier":"42-0fe6-811e","name":"TM-T20","status":"AVAILABLE",)"
                R"("type":"RECEIPT_PRINTER"})"},
       {std::nullopt, 7, "42-0fe6-811e", "TM-T20", "AVAILABLE", "RECEIPT_PRINTER"},
       ""},
      {"extra fields and an error value",
       {.body = R"({"error":"NO_REPLY_FROM_DEVICE","storeId":3,"pelorixPeripheralId":7,"extra":{"a":[1]}})"},
       {"NO_REPLY_FROM_DEVICE", 7, "", "", "", ""},
       ""},
      {"missing fields",
       {.body = R"({"identifier":"42-0fe6-811e"})"},
       {std::nullopt, 0, "42-0fe6-811e", "", "", ""},
       ""},
      {"status 500 with an object", {.status = 500, .body = R"({"name":"x"})"}, {std::nullopt, 0, "", "x", "", ""}, ""},
      {"null", {.body = "null"}, {}, ""},
      {"wrong type",
       {.body = R"({"pelorixPeripheralId":7.5,"name":"TM-T20"})"},
       {std::nullopt, 0, "", "TM-T20", "", ""},
       "json: cannot unmarshal number 7.5 into field PelorixPeripheralResponse.pelorixPeripheralId of type int64"},
      {"empty body", {.body = ""}, {}, "EOF"},
      {"HTML 500",
       {.status = 500, .body = "<!DOCTYPE html><p>down</p>", .content_type = "text/html"},
       {},
       "invalid character '<' looking for beginning of value"},
      {"truncated", {.body = R"({"pelorixPeripheralId":7,"identif)"}, {}, "unexpected EOF"},
  };
  auto client = NewClient(server.Url(), {WithRequestEditorFn(BearerTokenEditor("tok"))});
  ASSERT_TRUE(client.has_value());
  for (const auto& c : cases) {
    server.SetAnswer(c.answer);
    auto resp = client->PostPelorixesPeripherals({}, 42, {.Identifier = "42-0fe6-811e", .Name = "", .Type = "X"});
    ASSERT_TRUE(resp.has_value()) << c.what << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.answer.status) << c.what;
    PelorixPeripheralResponse got;
    const Status st = DecodeJSON(resp->body, got);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.what;
    EXPECT_EQ(
        std::tie(got.Error, got.PelorixPeripheralId, got.Identifier, got.Name, got.Status, got.Type),
        std::tie(c.want.Error, c.want.PelorixPeripheralId, c.want.Identifier, c.want.Name, c.want.Status, c.want.Type))
        << c.what;
  }
}

TEST(CoreClient, EditorsRunInOrderAndTheFirstFailureStopsTheCall) {
  TestServer server;
  const auto tag = [](std::string value) -> RequestEditorFn {
    return [value](const CallContext&, http::Request& req) -> Status {
      req.header.Add("X-Editor", value);
      return {};
    };
  };
  auto client = NewClient(server.Url(), {WithRequestEditorFn(tag("client-1")), WithRequestEditorFn(tag("client-2"))});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->PostPelorixes({}, {}, {tag("call-1"), tag("call-2")}).has_value());
  ASSERT_EQ(server.Requests().size(), 1u);
  std::vector<std::string> order;
  const auto first = server.Requests()[0];
  const auto range = first.headers.equal_range("X-Editor");
  for (auto it = range.first; it != range.second; ++it) order.push_back(it->second);
  EXPECT_EQ(order, (std::vector<std::string>{"client-1", "client-2", "call-1", "call-2"}));

  bool later_ran = false;
  const RequestEditorFn failing = [](const CallContext&, http::Request&) -> Status {
    return Fail("no token for this call");
  };
  const RequestEditorFn later = [&](const CallContext&, http::Request&) -> Status {
    later_ran = true;
    return {};
  };
  auto resp = client->PostPelorixesToken({}, 1, {}, {failing, later});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "no token for this call");
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(server.Requests().size(), 1u);  // nothing sent
}

TEST(CoreClient, BearerEditorReplacesAnyAuthorization) {
  TestServer server;
  const RequestEditorFn basic = [](const CallContext&, http::Request& req) -> Status {
    req.header.Add("Authorization", "Basic b2xkOm9sZA==");
    return {};
  };
  auto client = NewClient(server.Url(), {WithRequestEditorFn(basic), WithRequestEditorFn(BearerTokenEditor("tok"))});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->PostPelorixesPeripherals({}, 1, {.Identifier = "1-a-b", .Type = "CASH_DRAWER"}).has_value());
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(Header(seen[0], "Authorization"), "Bearer tok");
}

TEST(CoreClient, NewClientAppliesOptionsAndDefaults) {
  auto plain = NewClient("http://core.example/api");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Server, "http://core.example/api/");
  EXPECT_TRUE(plain->RequestEditors.empty());
  // The default doer carries the documented limits: 10 s to connect, 30 s in all.
  const auto* doer = dynamic_cast<const http::CurlDoer*>(plain->Doer.get());
  ASSERT_NE(doer, nullptr);
  EXPECT_EQ(doer->limits().connect, std::chrono::seconds(10));
  EXPECT_EQ(doer->limits().total, std::chrono::seconds(30));
  EXPECT_EQ(NewClient("http://core.example/api/")->Server, "http://core.example/api/");

  int applied = 0;
  const ClientOption counting = [&](Client&) -> Status {
    ++applied;
    return {};
  };
  const ClientOption failing = [](Client&) -> Status { return Fail("bad option"); };
  auto failed = NewClient("http://core.example/", {counting, failing, counting});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "bad option");
  EXPECT_EQ(applied, 1);

  auto own = std::make_shared<http::CurlDoer>(http::Limits{std::chrono::seconds(1), std::chrono::seconds(2)});
  auto with_doer = NewClient("http://core.example/", {WithHTTPClient(own)});
  ASSERT_TRUE(with_doer.has_value());
  EXPECT_EQ(with_doer->Doer, own);
}

TEST(CoreClient, BadBaseUrlFailsBeforeSending) {
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {
      {"http://core example/", R"(parse "http://core example/": invalid character " " in host name)"},
      {"http://box:s3cret@core.example:x/", R"(parse "http://core.example:x/": invalid port ":x" after host)"},
      {"ftp://core.example/", R"(Post "ftp://core.example/pelorixes": unsupported protocol scheme "ftp")"},
      {"", R"(Post "/pelorixes": unsupported protocol scheme "")"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.base);
    ASSERT_TRUE(client.has_value());
    auto resp = client->PostPelorixes({}, {});
    ASSERT_FALSE(resp.has_value()) << c.base;
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST(CoreClient, CancelledContextStopsTheCall) {
  pelorix::testing::SilentServer silent;
  StopSignal stop;
  stop.RequestStop();
  auto client = NewClient("http://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(client.has_value());
  auto resp = client->PostPelorixes(CallContext{.cancel = &stop}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "Post \"http://127.0.0.1:" + std::to_string(silent.port()) + "/pelorixes\": context canceled");
}

}  // namespace
}  // namespace pelorix::core

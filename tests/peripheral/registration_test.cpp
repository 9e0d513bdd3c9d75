// Registration of a peripheral with the core service, against a real HTTP
// server on 127.0.0.1.

#include <gtest/gtest.h>

#include "config/environment.h"
#include "peripheral/registration.h"
#include "support.h"
#include "test_server.h"

namespace pelorix::peripheral {
namespace {

using pelorix::testing::RefusedPort;
using pelorix::testing::TestServer;
using platform::hid::DeviceInfo;
using testing::FakePlatform;

// The placeholder tells a header that was not sent from one sent with an empty value.
std::string HeaderOf(const TestServer::Seen& seen, const std::string& name) {
  const auto it = seen.headers.find(name);
  return it == seen.headers.end() ? std::string("(absent)") : it->second;
}

// Only the four exact lower-case indicators have a type of their own. Everything else, including a
// trailing space or the upper-case type itself, becomes "unknown_type". "HID" and "LP" fall there
// too, since they are the indicators a record carries before SetDeviceHID or SetDeviceLP has
// replaced them.
TEST(Registration, TypeSentForEachIndicator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cash_drawer", "CASH_DRAWER"},
      {"barcode_printer", "BARCODE_PRINTER"},
      {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"},
      {"", "unknown_type"},
      {"HID", "unknown_type"},
      {"LP", "unknown_type"},
      {"Cash_Drawer", "unknown_type"},
      {"receipt_printer ", "unknown_type"},
      {"CASH_DRAWER", "unknown_type"},
  };
  for (const auto& [indicator, type] : cases) EXPECT_EQ(getPeripheralType(indicator), type) << indicator;
}

// The box id given here ends up in the request path, while the record's own id goes into the
// identifier. Keeping them as separate inputs lets a test make them differ. The base is a path
// prefix placed after the server's address.
config::Config ConfigFor(const TestServer& server, std::int64_t box = 42, std::string base = "") {
  config::Config c;
  c.PelorixId = box;
  c.Identifier = "dev-1";
  c.Token = "tok-123";
  c.CoreApiUrl = server.Url(base);
  return c;
}

TEST(Registration, RequestForEachKindOfPeripheral) {
  FakePlatform fake;
  DeviceInfo drawer;
  drawer.path = "1-2:1.0";
  drawer.vendor_id = 0x0dd4;
  drawer.product_id = 0x023b;
  // The quotes and the two-byte UTF-8 letter show how the name is encoded in the body: quotes are
  // escaped, the letter's bytes are sent as they are.
  drawer.product = "Cash \"Drawer\" \xc3\xa6";
  fake.hid().Attach(drawer);

  TestServer server;
  server.SetAnswer(
      {.body = R"({"pelorixPeripheralId":7,"identifier":"x","name":"y","status":"AVAILABLE","type":"z"})"});

  struct Case {
    std::string what;
    // A function rather than a finished record, so that the expectations inside it run within the
    // loop and are reported under the case's trace.
    std::function<Peripheral()> make;
    std::int64_t config_box;
    std::string base;
    std::string target;
    std::string body;
  };
  const auto record = [](std::string vid, std::string pid, std::string name) {
    Peripheral p;
    p.PelorixId = 42;
    p.VendorId = std::move(vid);
    p.ProductId = std::move(pid);
    p.Name = std::move(name);
    return p;
  };
  // Bodies are compared as exact text, which fixes the member order identifier, name, type and
  // allows no spaces. The base "/api/" ends in a slash, yet the target has a single one before
  // "pelorixes".
  const std::vector<Case> cases = {
      {"receipt printer",
       [&] {
         auto p = record("0fe6", "811e", "TM-T20");
         p.SetDeviceLP();
         return p;
       },
       42, "", "/pelorixes/42/peripherals",
       R"({"identifier":"42-0fe6-811e","name":"TM-T20","type":"RECEIPT_PRINTER"})"},
      {"cash drawer named by its HID product",
       [&] {
         auto p = record("0dd4", "023b", "from lsusb");
         // The name passed to record is overwritten by the HID product string, which is why "from
         // lsusb" is absent from the expected body.
         EXPECT_TRUE(p.SetDeviceHID().has_value());
         return p;
       },
       42, "/api/", "/api/pelorixes/42/peripherals",
       "{\"identifier\":\"42-0dd4-023b\",\"name\":\"Cash \\\"Drawer\\\" \xc3\xa6\",\"type\":\"CASH_DRAWER\"}"},
      {"hot-plugged HID device that was not found",
       [&] {
         auto p = record("0dd4", "9999", "Maker - Drawer");
         p.TypeIndicator = "HID";
         // No device with product id 9999 is attached, so the indicator stays "HID". The record is
         // still sent, with its old name and "unknown_type".
         EXPECT_FALSE(p.SetDeviceHID().has_value());
         return p;
       },
       42, "", "/pelorixes/42/peripherals",
       R"({"identifier":"42-0dd4-9999","name":"Maker - Drawer","type":"unknown_type"})"},
      {"empty name is sent",
       [&] {
         auto p = record("0fe6", "811e", "");
         p.SetDeviceLP();
         return p;
       },
       42, "", "/pelorixes/42/peripherals", R"({"identifier":"42-0fe6-811e","name":"","type":"RECEIPT_PRINTER"})"},
      {"barcode printer",
       [&] {
         auto p = record("1234", "abcd", "B");
         p.TypeIndicator = "barcode_printer";
         return p;
       },
       42, "", "/pelorixes/42/peripherals", R"({"identifier":"42-1234-abcd","name":"B","type":"BARCODE_PRINTER"})"},
      {"regular printer",
       [&] {
         auto p = record("1234", "abcd", "R");
         p.TypeIndicator = "regular_printer";
         return p;
       },
       42, "", "/pelorixes/42/peripherals", R"({"identifier":"42-1234-abcd","name":"R","type":"REGULAR_PRINTER"})"},
      {"path takes the configuration's box id, identifier the record's",
       [&] {
         auto p = record("0fe6", "811e", "P");
         p.SetDeviceLP();
         return p;
       },
       43, "", "/pelorixes/43/peripherals", R"({"identifier":"42-0fe6-811e","name":"P","type":"RECEIPT_PRINTER"})"},
  };
  // One server answers all the cases and its list of requests keeps growing. A size of i + 1 shows
  // that each registration sends exactly one request.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const Peripheral p = c.make();
    auto r = RegisterDevice(p, ConfigFor(server, c.config_box, c.base));
    EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    EXPECT_EQ(r.response.PelorixPeripheralId, 7);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(HeaderOf(seen.back(), "Authorization"), "Bearer tok-123");
    EXPECT_EQ(HeaderOf(seen.back(), "Content-Type"), "application/json");
  }
}

// RegisterDevice returns a response and an optional error side by side, so both are checked for
// every row. The HTTP status does not decide the outcome: a 500 with a JSON object succeeds, while
// a 200 with an empty body fails with "EOF".
TEST(Registration, AnswersAndFailures) {
  struct Case {
    std::string what;
    TestServer::Answer answer;
    bool refused;
    std::string error;  // empty: success
    std::int64_t id;
    std::string identifier;
  };
  // An "error" member inside a readable answer is data and not a failure, as the first row shows.
  // In the row with the wrong type, the id stays 0 because "9" is a string, but the identifier "i"
  // is still filled in next to the error.
  const std::vector<Case> cases = {
      {"full answer",
       {.status = 200,
        .body = R"({"error":"PAPERJAM","pelorixPeripheralId":9,"identifier":"42-0fe6-811e","name":"TM",)"
                R"("status":"AVAILABLE","type":"RECEIPT_PRINTER"})"},
       false,
       "",
       9,
       "42-0fe6-811e"},
      {"error status with a JSON object counts",
       {.status = 500, .body = R"({"identifier":"42-0fe6-811e"})"},
       false,
       "",
       0,
       "42-0fe6-811e"},
      {"empty body", {.status = 200, .body = ""}, false, "EOF", 0, ""},
      {"HTML page",
       {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       false,
       "invalid character '<' looking for beginning of value",
       0,
       ""},
      {"wrong type keeps the other fields",
       {.status = 200, .body = R"({"pelorixPeripheralId":"9","identifier":"i"})"},
       false,
       "json: cannot unmarshal string into field PelorixPeripheralResponse.pelorixPeripheralId of type int64",
       0,
       "i"},
      {"nobody listening", {}, true, "connection refused", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.SetAnswer(c.answer);
    auto cfg = ConfigFor(server);
    // The test server keeps running, but the URL now points to a port where nothing listens, so
    // the row's empty answer is never used.
    if (c.refused) cfg.CoreApiUrl = "http://127.0.0.1:" + std::to_string(RefusedPort());
    Peripheral p;
    p.PelorixId = 42;
    p.VendorId = "0fe6";
    p.ProductId = "811e";
    p.SetDeviceLP();
    auto r = RegisterDevice(p, cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    } else {
      ASSERT_TRUE(r.error.has_value());
      // A substring is enough here, because the message may carry more context around the cause.
      EXPECT_NE(r.error->Text().find(c.error), std::string::npos) << r.error->Text();
    }
    EXPECT_EQ(r.response.PelorixPeripheralId, c.id);
    EXPECT_EQ(r.response.Identifier, c.identifier);
  }
}

TEST(Registration, BaseUrlThatDoesNotParseIsAnError) {
  Peripheral p;
  p.VendorId = "0fe6";
  p.ProductId = "811e";
  config::Config cfg;
  // The bracket of the IPv6 address is never closed, so the URL is malformed before any connection
  // could be tried.
  cfg.CoreApiUrl = "http://[::1";
  auto r = RegisterDevice(p, cfg);
  EXPECT_TRUE(r.error.has_value());
}

// A working directory with ".env" (the core service's URL) and a fresh
// "pelorix.conf", read back the way the agent reloads it.
class ConfigDir {
 public:
  explicit ConfigDir(const std::string& core_url) {
    dir_.Write(".env", "PELORIX_CORE_API_URL=" + core_url + "\n");
    // EXPECT is used because googletest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(config::CreateConfig(dir_.path()).has_value());
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  Expected<config::Config> Load() const {
    // The lookup finds no variable, so settings in the environment of the test process cannot leak
    // in and the service URL comes from ".env".
    config::Environment env([](const std::string&) { return std::optional<std::string>(); });
    return config::LoadConfig(env, dir_.path());
  }

 private:
  pelorix::testing::TempDir dir_;
};

// The configuration makes a full round trip: written, loaded, extended with the new entry, written
// again and reloaded. One entry is present from the start, so replacing the list instead of
// appending to it would be noticed.
TEST(AddPeripheralToConfig, RegisteredPeripheralIsRecordedOnceAndSurvivesAReload) {
  TestServer server;
  server.SetAnswer({.body = R"({"pelorixPeripheralId":1,"identifier":"42-0fe6-811e"})"});
  ConfigDir dir(server.Url());
  config::Config cfg = ConfigFor(server);
  cfg.ConnectionString = "amqp://u:p@broker:5672/";
  cfg.ActivationCode = "ABC-123";
  cfg.Peripherals = {"0dd4023b"};
  ASSERT_TRUE(config::WriteConfig(dir.path(), cfg).has_value());

  Peripheral p;
  p.PelorixId = 42;
  p.VendorId = "0fe6";
  p.ProductId = "811e";
  p.SetDeviceLP();
  auto loaded = dir.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // The check before registering matters because AddPeripheralToConfig itself does not look for an
  // existing entry.
  ASSERT_FALSE(p.IsRegistered(*loaded));

  // The agent's order: register, record, reload.
  auto reg = RegisterDevice(p, *loaded);
  ASSERT_FALSE(reg.error.has_value()) << reg.error->Text();
  // A snapshot for two later checks: that the configuration passed in stayed unchanged, and that
  // the reload differs from it only in the list.
  const config::Config before = *loaded;
  ASSERT_TRUE(config::WriteConfig(dir.path(), AddPeripheralToConfig(p, *loaded)).has_value());
  EXPECT_EQ(*loaded, before);  // the copy passed in is not changed

  auto reloaded = dir.Load();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  EXPECT_EQ(reloaded->Peripherals, (std::vector<std::string>{"0dd4023b", "0fe6811e"}));
  EXPECT_TRUE(p.IsRegistered(*reloaded));
  config::Config expected = before;
  expected.Peripherals = {"0dd4023b", "0fe6811e"};
  // Comparing the whole configuration also covers fields such as the token and the connection
  // string, which rewriting the file must not lose.
  EXPECT_EQ(*reloaded, expected);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Adding a listed peripheral again gives the entry twice, so callers have to ask IsRegistered
// first. The record has no box id set, and none is needed: the entry consists of the two USB ids.
TEST(AddPeripheralToConfig, AppendsWithoutLookingForTheEntry) {
  Peripheral p;
  p.VendorId = "0fe6";
  p.ProductId = "811e";
  config::Config cfg;
  cfg.PelorixId = 42;
  cfg.Token = "tok";
  cfg.Peripherals = {"0fe6811e"};
  config::Config expected = cfg;
  expected.Peripherals = {"0fe6811e", "0fe6811e"};
  EXPECT_EQ(AddPeripheralToConfig(p, cfg), expected);
}

}  // namespace
}  // namespace pelorix::peripheral

// Command line of pelorix-request.

#include "request_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace pelorix::tools {
namespace {

std::vector<std::string> Argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "pelorix-request");
  return rest;
}

TEST(RequestArgsTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string queue, body;
    long long timeout_ms;
  };
  const std::vector<Case> cases = {
      {{"amqp://u:p@h/", "42-main", "version"}, true, "42-main", "version", 10000},
      {{"--timeout", "2.5", "amqp://h/", "q", "x"}, true, "q", "x", 2500},
      {{"--timeout", "0.0001", "amqp://h/", "q", "x"}, true, "q", "x", 1},
      {{"amqp://h/", "q", "@@open"}, true, "q", "@open", 10000},
      {{"amqp://h/", "q", ""}, true, "q", "", 10000},  // an empty request is a request
      {{"--", "amqp://h/", "q", "-v"}, true, "q", "-v", 10000},
      {{"amqp://h/", "q", "-v"}, true, "q", "-v", 10000},  // options only before the first argument
      {{"amqp://h/", "q"}, false, "", "", 0},
      {{"amqp://h/", "q", "a", "b"}, false, "", "", 0},
      {{"amqp://h/", "", "a"}, false, "", "", 0},
      {{"--timeout", "0", "amqp://h/", "q", "a"}, false, "", "", 0},
      {{"--timeout", "-1", "amqp://h/", "q", "a"}, false, "", "", 0},
      {{"--timeout", "soon", "amqp://h/", "q", "a"}, false, "", "", 0},
      {{"--timeout"}, false, "", "", 0},
      {{"--verbose", "amqp://h/", "q", "a"}, false, "", "", 0},
      {{"amqp://h/", "q", "@/nonexistent/file"}, false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = ParseRequestArgs(Argv(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(r->queue, c.queue);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->timeout.count(), c.timeout_ms);
  }
  EXPECT_EQ(ParseRequestArgs(Argv({"-h"})).error().Text(), "help");
}

TEST(RequestArgsTest, TheUrlComesFromTheArgumentsAFileOrTheEnvironment) {
  pelorix::testing::TempDir dir;
  const std::string file = dir.Write("url", "  amqp://u:s3cret@file/\r\nsecond line\n").string();
  const std::string empty = dir.Write("empty", "\n").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;  // PELORIX_REQUEST_URL
    std::optional<std::string> url;       // nullopt: refused
  };
  const std::vector<Case> cases = {
      {{"amqp://u:p@arg/", "q", "x"}, std::nullopt, "amqp://u:p@arg/"},
      {{"amqp://u:p@arg/", "q", "x"}, "amqp://u:p@env/", "amqp://u:p@arg/"},  // the argument first
      {{"q", "x"}, "amqp://u:p@env/", "amqp://u:p@env/"},
      {{"--url-file", file, "q", "x"}, std::nullopt, "amqp://u:s3cret@file/"},
      {{"--url-file", file, "q", "x"}, "amqp://u:p@env/", "amqp://u:s3cret@file/"},  // the file before the variable
      {{"--timeout", "2", "--url-file", file, "q", "x"}, std::nullopt, "amqp://u:s3cret@file/"},
      {{"q", "x"}, std::nullopt, std::nullopt},
      {{"q", "x"}, "", std::nullopt},
      {{"--url-file", file, "amqp://u:p@arg/", "q", "x"}, std::nullopt, std::nullopt},  // given twice
      {{"--url-file", empty, "q", "x"}, "amqp://u:p@env/", std::nullopt},
      {{"--url-file", missing, "q", "x"}, "amqp://u:p@env/", std::nullopt},
      {{"--url-file"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "PELORIX_REQUEST_URL") return c.variable;
      return std::nullopt;
    };
    auto r = ParseRequestArgs(Argv(c.args), env);
    ASSERT_EQ(r.has_value(), c.url.has_value()) << (r ? r->url : r.error().Text());
    if (r) {
      EXPECT_EQ(r->url, *c.url);
      EXPECT_EQ(r->queue, "q");
      EXPECT_EQ(r->body, "x");
    } else {
      // Refusals never show a URL or its password.
      EXPECT_EQ(r.error().Text().find("amqp://"), std::string::npos) << r.error().Text();
      EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
    }
  }
  EXPECT_NE(RequestUsage("pelorix-request").find("--url-file PATH"), std::string::npos);
  EXPECT_NE(RequestUsage("pelorix-request").find("PELORIX_REQUEST_URL"), std::string::npos);
}

TEST(RequestArgsTest, FileBodyIsSentByteForByte) {
  pelorix::testing::TempDir dir;
  const std::string bytes("\x1b@\x00\xff\r\nAktiveringskode\x1d!\x30", 24);
  auto path = dir.Write("receipt.bin", bytes);
  auto r = ParseRequestArgs(Argv({"amqp://h/", "42-0fe6-811e", "@" + path.string()}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, bytes);
}

}  // namespace
}  // namespace pelorix::tools

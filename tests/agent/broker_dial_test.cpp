// The agent's broker dial takes the default credentials from its own settings
// (".env", "pelorix.conf"), which never reach the process environment.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "config/environment.h"
#include "support/broker_env.h"

namespace pelorix::agent {
namespace {

TEST(DialBroker, DefaultCredentialsComeFromTheLoadedSettings) {
  PELORIX_REQUIRE_BROKER(env);
  testing::TestVhost vh(env);
  ASSERT_EQ(std::getenv("PELORIX_AMQP_DEFAULT_PASSWORD"), nullptr);
  // A connection string without a user name or password, as the core service may hand out.
  const std::string url = fmt::format("amqp://127.0.0.1:{}/{}", env.port, vh.name());
  struct Case {
    std::optional<std::string> starting;  // PELORIX_AMQP_DEFAULT_PASSWORD of the starting environment
    std::optional<std::string> loaded;    // ... loaded from the agent's files
    bool connects;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},         // built-in default: guest
      {std::nullopt, "not-the-password", false},  // a loaded setting is used
      {"not-the-password", std::nullopt, false},  // the starting environment counts
      {"not-the-password", "guest", true},        // the loaded one wins over it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("starting {}, loaded {}", c.starting.value_or("-"), c.loaded.value_or("-")));
    config::Environment settings([&](const std::string& key) -> std::optional<std::string> {
      if (key == "PELORIX_AMQP_DEFAULT_PASSWORD") return c.starting;
      return std::nullopt;
    });
    if (c.loaded) settings.Set({{"PELORIX_AMQP_DEFAULT_PASSWORD", *c.loaded}});
    auto conn = DialBroker(url, settings);
    ASSERT_EQ(conn.has_value(), c.connects) << (conn ? std::string("connected") : conn.error().Text());
    if (conn) {
      (*conn)->Close();
    } else {
      EXPECT_EQ(conn.error().Text(), "Exception (403) Reason: \"username or password not allowed\"");
    }
  }
}

}  // namespace
}  // namespace pelorix::agent

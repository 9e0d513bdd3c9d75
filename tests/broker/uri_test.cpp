#include <gtest/gtest.h>

#include "broker/broker.h"
#include "platform/amqp/amqp.h"

namespace pelorix::platform::amqp {
namespace {

struct Good {
  std::string text;
  std::string scheme;
  std::string host;
  int port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string vhost;
};

TEST(ParseURI, Accepts) {
  const std::vector<Good> cases = {
      {"amqp://guest:guest@broker.example", "amqp", "broker.example", 5672, "guest", "guest", "/"},
      {"amqp://guest:guest@broker.example/", "amqp", "broker.example", 5672, "guest", "guest", "/"},
      {"amqps://u:p@broker.example/shop", "amqps", "broker.example", 5671, "u", "p", "shop"},
      {"amqp://u:p@host:1234/a/b", "amqp", "host", 1234, "u", "p", "a/b"},
      {"AMQP://host", "amqp", "host", 5672, std::nullopt, std::nullopt, "/"},
      {"amqp://", "amqp", "localhost", 5672, std::nullopt, std::nullopt, "/"},
      {"amqp://:5673", "amqp", "localhost", 5673, std::nullopt, std::nullopt, "/"},
      {"amqp://bob@host", "amqp", "host", 5672, "bob", std::nullopt, "/"},
      {"amqp://bob:@host", "amqp", "host", 5672, "bob", "", "/"},
      {"amqp://[::1]:5680/v", "amqp", "::1", 5680, std::nullopt, std::nullopt, "v"},
      {"amqp://[fe80::1]", "amqp", "fe80::1", 5672, std::nullopt, std::nullopt, "/"},
      // Escapes: a password with '@' and ':' in it, the vhost "/" written as %2f.
      {"amqp://us%40er:p%3Ass%40@host/%2f", "amqp", "host", 5672, "us@er", "p:ss@", "/"},
      {"amqp://host/%2fshop", "amqp", "host", 5672, std::nullopt, std::nullopt, "/shop"},
      {"amqp://host/v?heartbeat=5#frag", "amqp", "host", 5672, std::nullopt, std::nullopt, "v"},
      {"amqp://host:", "amqp", "host", 5672, std::nullopt, std::nullopt, "/"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURI(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->vhost, c.vhost);
  }
}

TEST(ParseURI, Rejects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"amqp://guest:guest@host /", "URI must not contain whitespace"},
      {" amqp://host", "URI must not contain whitespace"},
      {"amqp://host/\tv", "URI must not contain whitespace"},
      {"amqp://host\n", "URI must not contain whitespace"},
      {"http://host", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqpx://host", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"host:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://host:99999999999", "parsing port \"99999999999\": value out of range"},
      {"amqp://host:2147483648", "parsing port \"2147483648\": value out of range"},
      {"amqp://host:12ab", "invalid port \":12ab\" after host"},
      {"amqp://host:-1", "invalid port \":-1\" after host"},
      {"amqp://us%zzer@host", "invalid URL escape \"%zz\""},
      {"amqp://host/%4", "invalid URL escape \"%4\""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto u = ParseURI(text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), error);
    EXPECT_FALSE(u.error().Code().has_value());
  }
}

// Malformed strings whose password is known: no error text shows any of its
// characters (those that occur nowhere else in the string).
TEST(ParseURI, ErrorsNeverShowThePassword) {
  struct Case {
    std::string before;  // up to the password
    std::string password;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"amqp://user:", "Q%SeZ", "@host/"},      // an escape that is not hex
      {"amqp://user:", "QZ%4", "@host/"},       // an escape cut short by the '@'
      {"amqp://user:", "QZJK%", "@host/"},      // a lone '%'
      {"amqp://user:", "%QZ%zz", "@host:1/v"},  // two bad escapes
      {"amqp://user:", "QZ/JK", "@host/"},      // an unescaped '/' cuts the authority
      {"amqp://user:", "QZ#JK", "@host/"},      // ... a '#'
      {"amqp://user:", "QZ?JK", "@host/"},      // ... a '?'
      {"amqp://user:", "98765/4", "@host/"},    // ... where the piece before looks like a port
      {"amqp://user:", "QZJK", "@host:-1/"},    // a bad port after a good password
      {"amqps://user:", "Q]Z[J%", "@host/"},    // brackets, then a lone escape
      {"amqp://user:", "QZ@JK%x", "@host/"},    // an '@' inside, then a bad escape
      {"amqp://user:", "QZ:JK/%", "@[::1/"},    // a bad host after the password
      {"amqp://us%zzer:", "QZJK", "@host"},     // the user name's escape may show, the password not
  };
  for (const Case& c : cases) {
    const std::string text = c.before + c.password + c.after;
    SCOPED_TRACE(text);
    auto u = ParseURI(text);
    ASSERT_FALSE(u.has_value());
    const std::string error = u.error().Text();
    const std::string rest = c.before + c.after;
    for (const char ch : c.password) {
      if (rest.find(ch) != std::string::npos) continue;
      EXPECT_EQ(error.find(ch), std::string::npos) << "'" << ch << "' shown in: " << error;
    }
  }
}

TEST(ParseURI, LargestPortStillConverts) {
  // The conversion only has to fit a signed 32-bit integer; the connect fails later.
  auto u = ParseURI("amqp://host:2147483647");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->port, 2147483647);
}

TEST(ParseURI, HostPortBracketsIpv6) {
  EXPECT_EQ(ParseURI("amqp://[::1]:5680")->HostPort(), "[::1]:5680");
  EXPECT_EQ(ParseURI("amqps://broker")->HostPort(), "broker:5671");
}

// A connection string naming several brokers; today's single URI stays one,
// also with a comma or a blank in it that does not start another URI.
TEST(BrokerUrls, Forms) {
  const struct {
    std::string text;
    std::vector<std::string> urls;
  } cases[] = {
      {"amqp://u:p@h:5672/v", {"amqp://u:p@h:5672/v"}},
      {"amqp://a:5672/,amqp://b:5672/", {"amqp://a:5672/", "amqp://b:5672/"}},
      {"amqp://a/ amqps://b/\tamqp://c/", {"amqp://a/", "amqps://b/", "amqp://c/"}},
      {" amqp://a/ ,\n amqp://b/ , ", {"amqp://a/", "amqp://b/"}},
      {"amqp://u:pa,ss@h/", {"amqp://u:pa,ss@h/"}},
      {"amqp://u:pa, ss@h/,amqp://k/", {"amqp://u:pa, ss@h/", "amqp://k/"}},
      {"", {""}},
      {"not a url", {"not a url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::BrokerUrls(c.text), c.urls) << c.text;
}

}  // namespace
}  // namespace pelorix::platform::amqp

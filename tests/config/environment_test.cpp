/*
 * Checks the way from environment values to a Config: how field names become keys, how the id is
 * parsed, how loaded values lie over a starting environment, and which of the two files in a
 * directory wins. Most tests build an Environment over a map through Base, so the real process
 * environment cannot disturb them. They then call ConfigFromEnvironment for the conversion alone,
 * LoadEnvFiles for the files alone, or LoadConfig for the whole path. Values set on an Environment
 * stay there between loads, which the reload test depends on.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "config/environment.h"
#include "temp_dir.h"

namespace pelorix::config {
namespace {

// A starting environment made of a map.
Environment::Lookup Base(std::map<std::string, std::string> m) {
  // The lambda owns the map, so a temporary passed to Base may go away while the Environment lives
  // on.
  return [m = std::move(m)](const std::string& k) -> std::optional<std::string> {
    const auto it = m.find(k);
    // Absent and empty must stay distinct: an absent key gives nothing, which
    // ConfigFromEnvironment reports as missing, while an empty string counts as present.
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// A complete, valid set that the tests copy and then spoil in one place, so a failure can come
// only from that change. The map sorts by key; the order in which fields are checked is spelled
// out where it matters.
const std::map<std::string, std::string> kAllKeys = {
    {"PELORIX_CONNECTION_STRING", "amqp://u:p@broker/"},
    {"PELORIX_PELORIX_ID", "42"},
    {"PELORIX_IDENTIFIER", "dev-1"},
    {"PELORIX_ACTIVATION_CODE", "ABCD"},
    {"PELORIX_PERIPHERALS", "0fe6811e,0dd4023b"},
    {"PELORIX_TOKEN", "tok"},
    {"PELORIX_CORE_API_URL", "http://core.test/"},
};

// The prefix is added even when the field starts with the same word, hence PELORIX_PELORIX_ID. In
// a run of capitals the last one starts the next word if a small letter follows: HTTPServer is cut
// into HTTP and Server, while MyURL keeps URL whole.
TEST(EnvKey, NamesFieldsByTheirWords) {
  const std::map<std::string, std::string> cases = {
      {"ConnectionString", "PELORIX_CONNECTION_STRING"},
      {"PelorixId", "PELORIX_PELORIX_ID"},
      {"Identifier", "PELORIX_IDENTIFIER"},
      {"ActivationCode", "PELORIX_ACTIVATION_CODE"},
      {"Peripherals", "PELORIX_PERIPHERALS"},
      {"Token", "PELORIX_TOKEN"},
      {"CoreApiUrl", "PELORIX_CORE_API_URL"},
      {"HTTPServer", "PELORIX_HTTP_SERVER"},  // a run of capitals before a word
      {"MyURL", "PELORIX_MY_URL"},            // a run of capitals at the end
      {"ID", "PELORIX_ID"},
      {"lowerStart", "PELORIX_LOWER_START"},
  };
  for (const auto& [field, key] : cases) EXPECT_EQ(EnvKey(field), key) << field;
}

// The prefix picks the base, and a plain leading zero means octal: "010" is 8 and "08" is bad
// syntax. One underscore may stand between digits or right after the prefix, so "0x_ff" is 255,
// but "1_" and "1__0" are refused.
TEST(ParsePelorixId, ReadsIntegerLiterals) {
  const std::map<std::string, std::int64_t> good = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-5", -5},
      {"0x2A", 42},
      {"0X2a", 42},
      {"-0x2a", -42},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& [text, want] : good) {
    auto got = ParsePelorixId(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  // The cause separates malformed text from well-formed numbers that do not fit. The range is not
  // symmetric: 9223372036854775808 is one too many, yet the same digits after a minus sign are
  // INT64_MIN and accepted above.
  const std::map<std::string, std::string> bad = {
      {"", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"08", "invalid syntax"},
      {"0b2", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {"42abc", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
  };
  for (const auto& [text, cause] : bad) {
    auto got = ParsePelorixId(text);
    ASSERT_FALSE(got.has_value()) << "'" << text << "' gave " << *got;
    EXPECT_EQ(got.error().Text(), cause) << text;
  }
}

TEST(ConfigFromEnvironment, FillsEveryField) {
  Environment env(Base(kAllKeys));
  auto c = ConfigFromEnvironment(env);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The initializer is positional, so reordering the fields of Config changes what this compares.
  EXPECT_EQ(*c,
            (Config{"amqp://u:p@broker/", 42, "dev-1", "ABCD", {"0fe6811e", "0dd4023b"}, "tok", "http://core.test/"}));
}

TEST(ConfigFromEnvironment, NamesTheFirstMissingKeyInRecordOrder) {
  const std::vector<std::string> order = {"PELORIX_CONNECTION_STRING", "PELORIX_PELORIX_ID",  "PELORIX_IDENTIFIER",
                                          "PELORIX_ACTIVATION_CODE",   "PELORIX_PERIPHERALS", "PELORIX_TOKEN",
                                          "PELORIX_CORE_API_URL"};
  // With i = 5 the token and the core URL are gone and the error must name PELORIX_TOKEN. With i =
  // 0 all the keys are gone and the first is named, so the check follows this order and not the
  // alphabet.
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto m = kAllKeys;
    // This key and every later one are absent: the error names this one.
    for (std::size_t j = i; j < order.size(); ++j) m.erase(order[j]);
    Environment env(Base(m));
    auto c = ConfigFromEnvironment(env);
    ASSERT_FALSE(c.has_value()) << order[i];
    EXPECT_EQ(c.error().Text(), "required key " + order[i] + " missing value");
  }
}

TEST(ConfigFromEnvironment, EmptyValuesArePresent) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : kAllKeys) m[k] = "";
  // The id is the exception: an empty text is present but not a number, so it would fail in
  // conversion.
  m["PELORIX_PELORIX_ID"] = "0";
  Environment env(Base(m));
  auto c = ConfigFromEnvironment(env);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(*c, Config{});
}

// The whole text is compared, so rewording the message breaks this test. An empty id gets the
// conversion error, not the one for a missing key.
TEST(ConfigFromEnvironment, IdConversionFailureNamesKeyFieldValueTypeAndCause) {
  const std::map<std::string, std::string> cases = {
      {"abc", "assigning PELORIX_PELORIX_ID to PelorixId: converting 'abc' to type PelorixId (int64): invalid syntax"},
      {"", "assigning PELORIX_PELORIX_ID to PelorixId: converting '' to type PelorixId (int64): invalid syntax"},
      {"9223372036854775808",
       "assigning PELORIX_PELORIX_ID to PelorixId: converting '9223372036854775808' to type PelorixId (int64): "
       "value out of range"},
  };
  for (const auto& [value, text] : cases) {
    auto m = kAllKeys;
    m["PELORIX_PELORIX_ID"] = value;
    Environment env(Base(m));
    auto c = ConfigFromEnvironment(env);
    ASSERT_FALSE(c.has_value()) << value;
    EXPECT_EQ(c.error().Text(), text);
  }
}

// A value of white space alone gives an empty list. Otherwise pieces are taken as they stand,
// neither trimmed nor dropped: "a,,b" gives three entries with an empty one in the middle, and
// "a," gives two.
TEST(ConfigFromEnvironment, PeripheralListCutAtEveryComma) {
  const std::map<std::string, std::vector<std::string>> cases = {
      {"", {}},
      {"   ", {}},
      {"\t", {}},
      {"0fe6811e", {"0fe6811e"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {" a , b", {" a ", " b"}},
      {"a,", {"a", ""}},
  };
  for (const auto& [value, want] : cases) {
    auto m = kAllKeys;
    m["PELORIX_PERIPHERALS"] = value;
    Environment env(Base(m));
    auto c = ConfigFromEnvironment(env);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Peripherals, want) << "'" << value << "'";
  }
}

TEST(Environment, LoadedValuesOverrideAndPersist) {
  Environment env(Base({{"A", "start"}, {"B", "start"}}));
  // Set merges into what was loaded before instead of replacing it, which is why A survives the
  // second call below.
  env.Set({{"A", "loaded"}});
  EXPECT_EQ(env.Get("A"), "loaded");
  EXPECT_EQ(env.Get("B"), "start");
  EXPECT_EQ(env.Get("C"), std::nullopt);
  env.Set({{"B", "second"}});
  EXPECT_EQ(env.Get("A"), "loaded");  // not in the later load: keeps its value
  EXPECT_EQ(env.Get("B"), "second");
}

TEST(Environment, ProcessEnvironmentReadsTheRealOneWithoutChangingIt) {
  ::setenv("PELORIX_TEST_OVERLAY_KEY", "real", 1);
  // This is a reference, not a copy, so what is set here can outlast the test; the key is one that
  // the other tests here do not use.
  Environment& env = ProcessEnvironment();
  EXPECT_EQ(env.Get("PELORIX_TEST_OVERLAY_KEY"), "real");
  env.Set({{"PELORIX_TEST_OVERLAY_KEY", "loaded"}});
  EXPECT_EQ(env.Get("PELORIX_TEST_OVERLAY_KEY"), "loaded");
  // Set must stay an overlay: getenv still sees the value given to setenv.
  EXPECT_STREQ(std::getenv("PELORIX_TEST_OVERLAY_KEY"), "real");
}

// Which file wins, and where loading stops. The starting environment holds every
// key with the value "start"; the files set PELORIX_TOKEN (and .env also
// PELORIX_IDENTIFIER).
struct PrecedenceCase {
  const char* name;
  std::optional<std::string> dotenv;  // nothing: no ".env"
  std::optional<std::string> conf;    // nothing: no "pelorix.conf"
  // The values expected after loading; "start" means that neither file reached the key.
  std::string token;
  std::string identifier;
};

TEST(LoadEnvFiles, PrecedenceAndSilentStop) {
  const std::vector<PrecedenceCase> cases = {
      {"conf over env over start", "PELORIX_TOKEN=env\nPELORIX_IDENTIFIER=env\n", "PELORIX_TOKEN=conf\n", "conf",
       "env"},
      {"no .env: conf not loaded", std::nullopt, "PELORIX_TOKEN=conf\n", "start", "start"},
      {"empty .env: conf loaded", "", "PELORIX_TOKEN=conf\n", "conf", "start"},
      {"bad .env: nothing of either applied", "PELORIX_TOKEN=env\nPELORIX_IDENTIFIER=env\nBROKEN\n",
       "PELORIX_TOKEN=conf\n", "start", "start"},
      {"bad conf: .env applied, conf not at all", "PELORIX_TOKEN=env\nPELORIX_IDENTIFIER=env\n",
       "PELORIX_IDENTIFIER=conf\nBROKEN\n", "env", "env"},
      {"no conf: .env applied", "PELORIX_TOKEN=env\n", std::nullopt, "env", "start"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that files of the case before cannot count.
    testing::TempDir dir;
    // Tests whether there is a text, not whether it is empty: "" still creates the file, and an
    // empty .env lets pelorix.conf load where a missing one does not.
    if (c.dotenv) dir.Write(".env", *c.dotenv);
    if (c.conf) dir.Write("pelorix.conf", *c.conf);
    std::map<std::string, std::string> start;
    for (const auto& [k, v] : kAllKeys) start[k] = "start";
    start["PELORIX_PELORIX_ID"] = "0";
    Environment env(Base(start));
    LoadEnvFiles(env, dir.path());
    EXPECT_EQ(env.Get("PELORIX_TOKEN"), c.token) << c.name;
    EXPECT_EQ(env.Get("PELORIX_IDENTIFIER"), c.identifier) << c.name;
  }
}

TEST(LoadConfig, FirstStartWithOnlyTheCoreUrlInDotEnv) {
  testing::TempDir dir;
  dir.Write(".env", "PELORIX_CORE_API_URL=http://core.test/\n");
  // Must come before LoadConfig: the starting environment is empty and .env gives only the core
  // URL, so the other required keys have to come from what this creates.
  ASSERT_TRUE(CreateConfig(dir.path()).has_value());
  Environment env(Base({}));
  auto c = LoadConfig(env, dir.path());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  Config want;
  want.CoreApiUrl = "http://core.test/";
  EXPECT_EQ(*c, want);
}

TEST(LoadConfig, ReloadKeepsKeysTheFileNoLongerHolds) {
  testing::TempDir dir;
  // Empty but needed: without a .env the loading stops before pelorix.conf.
  dir.Write(".env", "");
  dir.Write("pelorix.conf",
            "PELORIX_IDENTIFIER=a\nPELORIX_ACTIVATION_CODE=\nPELORIX_PELORIX_ID=0x2A\nPELORIX_CONNECTION_STRING=\n"
            "PELORIX_PERIPHERALS=\nPELORIX_TOKEN=\nPELORIX_CORE_API_URL=http://by-hand/\n");
  Environment env(Base({}));
  auto first = LoadConfig(env, dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->PelorixId, 42);
  EXPECT_EQ(first->CoreApiUrl, "http://by-hand/");
  // CoreApiUrl stays empty here, and the file written from this record does not mention the key at
  // all, as checked below.
  Config next;
  next.Identifier = "b";
  next.PelorixId = 42;
  ASSERT_TRUE(WriteConfig(dir.path(), next).has_value());
  EXPECT_EQ(testing::ReadFile(dir / "pelorix.conf").find("CORE_API_URL"), std::string::npos);
  // The same Environment as in the first load, so the URL set then is still there although the
  // file has lost it; the identifier, which the file does hold, changes to "b".
  auto second = LoadConfig(env, dir.path());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->Identifier, "b");
  EXPECT_EQ(second->CoreApiUrl, "http://by-hand/");
  // A new process (a fresh environment) no longer has it.
  Environment fresh(Base({}));
  auto restarted = LoadConfig(fresh, dir.path());
  ASSERT_FALSE(restarted.has_value());
  // The core URL is the last key checked, so naming it also shows that the rewritten file supplied
  // the ones before it.
  EXPECT_EQ(restarted.error().Text(), "required key PELORIX_CORE_API_URL missing value");
}

}  // namespace
}  // namespace pelorix::config

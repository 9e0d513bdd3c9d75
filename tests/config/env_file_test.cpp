/*
 * Runs env-file text through ParseEnv and compares the resulting map, or the refusal, with a table
 * of cases. ReadCases builds the table, the suite instantiation turns each row into a test of its
 * own, and ReadsAsExpected judges the row. The rows hold their text in memory; a separate test at
 * the end takes ReadEnvFile through a real file, a missing one and a directory.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "config/env_file.h"
#include "temp_dir.h"

namespace pelorix::config {
namespace {

struct ReadCase {
  // Also becomes part of the test's name, with punctuation and blanks turned into underscores, so
  // two rows must differ in more than those: GoogleTest refuses duplicate names.
  const char* name;
  std::string input;
  std::optional<EnvMap> want;  // nothing: the whole text is unreadable
};

// A bare {} in a row would leave the optional empty, which means unreadable; an empty file is
// readable and gives a map without keys.
const EnvMap kEmpty{};

// In the row with a#b#"c#d" the hashes cut the value into a, b, "c and d". The first piece stays,
// b is dropped as a comment, and "c holds a single quote, so it opens a quoted stretch that keeps
// d" too: a#"c#d" is left. The NUL row passes its length, 6, because a string built from the bare
// literal would end at the NUL.
std::vector<ReadCase> ReadCases() {
  // With a limit of 10 this would be 9 characters. The rows swap the first two for "A=", so the
  // line has 9 bytes, 10 with its line feed, and passes. One more x is refused, even on a last
  // line without a line feed, where the total is just 10.
  const std::string max_line(kMaxLineBytes - 1, 'x');  // with its "\n": exactly the limit
  return {
      {"plain lines", "A=1\nB=two words\n", EnvMap{{"A", "1"}, {"B", "two words"}}},
      {"empty file", "", kEmpty},
      {"last line without line end", "A=1\nB=2", EnvMap{{"A", "1"}, {"B", "2"}}},
      {"carriage return before line feed dropped", "A=1\r\nB=2\r\n", EnvMap{{"A", "1"}, {"B", "2"}}},
      {"carriage return inside a line kept", "A=a\rb\n", EnvMap{{"A", "a\rb"}}},
      {"blank and white-space lines skipped", "\n   \n\t\n\xC2\xA0\nA=1\n", EnvMap{{"A", "1"}}},
      {"comment lines skipped", "# comment\n   # indented: no = here\nA=1\n", EnvMap{{"A", "1"}}},
      {"comment after value", "A=value # comment\n", EnvMap{{"A", "value"}}},
      {"hash without blank cuts too", "A=val#ue\n", EnvMap{{"A", "val"}}},
      {"hash inside double quotes kept", "A=\"a#b\"\n", EnvMap{{"A", "a#b"}}},
      {"hash inside single quotes kept", "A='a # b' # note\n", EnvMap{{"A", "a # b"}}},
      {"quoted piece after unquoted cut kept", "A=a#b#\"c#d\"\n", EnvMap{{"A", "a#\"c#d\""}}},
      {"piece with two quotes toggles nothing", "A=\"x\"#\"y\"\n", EnvMap{{"A", "x"}}},
      {"one quote in a piece opens", "A=it's #1\n", EnvMap{{"A", "it's #1"}}},
      {"colon separates", "A: 1\n", EnvMap{{"A", "1"}}},
      {"colon before equals separates", "A:B=C\n", EnvMap{{"A", "B=C"}}},
      {"equals before colon separates", "A=B:C\n", EnvMap{{"A", "B:C"}}},
      {"first equals separates", "A=b=c\n", EnvMap{{"A", "b=c"}}},
      {"line without separator", "A=1\nJUSTAWORD\n", std::nullopt},
      {"separator only inside a comment", "A # x=1\n", std::nullopt},
      {"empty key", "=x\n", std::nullopt},
      {"NUL byte in value", std::string("A=a\0b\n", 6), std::nullopt},
      {"export prefix", "export A=1\nexport\tB=2\n  export   C = 3\n", EnvMap{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export without white space is the key", "exportA=1\nexport=2\n", EnvMap{{"exportA", "1"}, {"export", "2"}}},
      {"key trimmed", " \tA \t=1\n", EnvMap{{"A", "1"}}},
      {"value loses blanks only", "A=  x  \nB=\tx\t\n", EnvMap{{"A", "x"}, {"B", "\tx\t"}}},
      {"empty value", "A=\nB=   \n", EnvMap{{"A", ""}, {"B", ""}}},
      {"one-character quote taken unchanged", "A=\"\nB='\n", EnvMap{{"A", "\""}, {"B", "'"}}},
      {"empty quotes", "A=\"\"\nB=''\n", EnvMap{{"A", ""}, {"B", ""}}},
      {"quote at one end only", "A=\"abc\nB=abc'\n", EnvMap{{"A", "\"abc"}, {"B", "abc'"}}},
      {"blanks inside quotes kept", "A=  \"  x  \"  \n", EnvMap{{"A", "  x  "}}},
      {"single quotes literal", "B=x\nA='$B \\n ${B} \\$'\n", EnvMap{{"B", "x"}, {"A", "$B \\n ${B} \\$"}}},
      {"double-quote escapes", "A=\"l1\\nl2\\rx\\\\y\\\"z\\q\"\n", EnvMap{{"A", "l1\nl2\rx\\y\"zq"}}},
      {"double-quoted escaped backslash before n", "A=\"a\\\\nb\"\n", EnvMap{{"A", "a\\nb"}}},
      {"double-quoted trailing backslash", "A=\"a\\\"\n", EnvMap{{"A", "a\\"}}},
      {"double-quoted dollar escape", "B=x\nA=\"\\$B \\${B}\"\n", EnvMap{{"B", "x"}, {"A", "$B ${B}"}}},
      {"expansion from earlier lines", "B=x\nA=$B-${B}-$C\n", EnvMap{{"B", "x"}, {"A", "x-x-"}}},
      {"expansion in double quotes", "B=x y\nA=\"<$B>\"\n", EnvMap{{"B", "x y"}, {"A", "<x y>"}}},
      {"later lines not seen", "A=$B\nB=x\n", EnvMap{{"A", ""}, {"B", "x"}}},
      {"process environment not consulted", "A=$PATH$HOME\n", EnvMap{{"A", ""}}},
      {"backslash keeps dollar literal", "B=x\nA=\\$B\n", EnvMap{{"B", "x"}, {"A", "$B"}}},
      {"name is capitals digits underscore", "B_1=x\nb=y\nA=$B_1$b\n", EnvMap{{"B_1", "x"}, {"b", "y"}, {"A", "x$b"}}},
      {"dollar without name stays", "A=a$ $ {} $\n", EnvMap{{"A", "a$ $ {} $"}}},
      {"unclosed brace stays", "B=x\nA=${B\n", EnvMap{{"B", "x"}, {"A", "${B"}}},
      {"last occurrence wins", "A=1\nA=2\n", EnvMap{{"A", "2"}}},
      {"expansion sees latest earlier value", "A=1\nA=2\nB=$A\n", EnvMap{{"A", "2"}, {"B", "2"}}},
      {"line at the length limit", "A=" + max_line.substr(2) + "\n", EnvMap{{"A", max_line.substr(2)}}},
      {"line over the length limit", "A=" + max_line.substr(2) + "x\nB=1\n", std::nullopt},
      {"last line just under the limit", "A=" + max_line.substr(2), EnvMap{{"A", max_line.substr(2)}}},
      {"last line reaching the limit", "A=" + max_line.substr(2) + "x", std::nullopt},
  };
}

// GoogleTest finds this by argument type, so it must stay in the namespace of ReadCase; failures
// then show the name instead of a dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadingRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadingRules, ReadsAsExpected) {
  const ReadCase& c = GetParam();
  auto got = ParseEnv(c.input);
  if (!c.want) {
    // The message is evaluated only when the expectation fails, that is when there is a map to
    // print.
    EXPECT_FALSE(got.has_value()) << "parsed to " << ::testing::PrintToString(*got);
    return;
  }
  // ASSERT rather than EXPECT: going on without a value would dereference an empty result below.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, *c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadingRules, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& param_info) {
                           // Test names may hold only letters, digits and underscores:
                           // "one-character quote" becomes "one_character_quote".
                           std::string n;
                           for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return n;
                         });

TEST(ReadEnvFile, ReadsAFileAndReportsAMissingOne) {
  testing::TempDir dir;
  // The quoted hash and the CRLF ending show that file content goes through the same reading rules
  // as text in memory.
  dir.Write("x.env", "export A='1 # 2'\r\n");
  auto got = ReadEnvFile(dir / "x.env");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*got, (EnvMap{{"A", "1 # 2"}}));

  auto missing = ReadEnvFile(dir / "none.env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none.env").string() + ": no such file or directory");
  EXPECT_FALSE(ReadEnvFile(dir.path()).has_value());  // a directory cannot be read
}

}  // namespace
}  // namespace pelorix::config

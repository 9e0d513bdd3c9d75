#include <gtest/gtest.h>

#include "agent/flags.h"

namespace pelorix::agent {
namespace {

constexpr const char* kUsage = "Usage of ./pelorix:\n  -v\toutput log to stdout\n";

struct FlagCase {
  std::vector<std::string> args;
  bool verbose;
  std::optional<int> exit;
  std::string output;  // written to standard error
};

TEST(ParseFlags, SingleDashOptionRules) {
  const std::string usage = kUsage;
  const std::vector<FlagCase> cases = {
      {{}, false, std::nullopt, ""},
      {{"-v"}, true, std::nullopt, ""},
      {{"--v"}, true, std::nullopt, ""},
      {{"-v=true"}, true, std::nullopt, ""},
      {{"-v=false"}, false, std::nullopt, ""},
      {{"--v=false"}, false, std::nullopt, ""},
      {{"-v=1"}, true, std::nullopt, ""},
      {{"-v=F"}, false, std::nullopt, ""},
      {{"-v", "-v=False"}, false, std::nullopt, ""},
      // A separate word is not the option's value: it ends the options.
      {{"-v", "false"}, true, std::nullopt, ""},
      {{"-v", "word", "-x"}, true, std::nullopt, ""},
      {{"word", "-v"}, false, std::nullopt, ""},
      {{"--", "-v"}, false, std::nullopt, ""},
      {{"-v", "--", "-x"}, true, std::nullopt, ""},
      {{"-", "-v"}, false, std::nullopt, ""},
      {{"-x"}, false, 2, "flag provided but not defined: -x\n" + usage},
      {{"--x=1"}, false, 2, "flag provided but not defined: -x\n" + usage},
      {{"-v", "-verbose"}, false, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-v=maybe"}, false, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"-v="}, false, 2, "invalid boolean value \"\" for -v: parse error\n" + usage},
      {{"---v"}, false, 2, "bad flag syntax: ---v\n" + usage},
      {{"-=v"}, false, 2, "bad flag syntax: -=v\n" + usage},
      {{"-h"}, false, 0, usage},
      {{"-help"}, false, 0, usage},
      {{"--help"}, false, 0, usage},
      {{"-h=x"}, false, 0, usage},
  };
  for (const auto& c : cases) {
    const FlagParse got = ParseFlags("./pelorix", c.args);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.exitStatus, c.exit) << args;
    EXPECT_EQ(got.errorOutput, c.output) << args;
    if (!c.exit) {
      EXPECT_EQ(got.flags.verbose, c.verbose) << args;
    }
  }
}

}  // namespace
}  // namespace pelorix::agent

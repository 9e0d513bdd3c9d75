/*
 * Checks which device events pass a rule set, first with the built-in rules from getUdevMatcher
 * and then with rule texts given to Matcher::FromJson. An event passes if at least one rule
 * matches, and a rule matches if its action pattern and all its env patterns are found. Rule texts
 * that cannot be used must give an error with a fixed prefix and a cause. Each group is a table of
 * cases run by one parameterized test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/udev/matcher.h"

namespace pelorix::platform::udev {
namespace {

// The device path is the same in every event, so outcomes differ only through action and
// environment.
DeviceEvent Ev(std::string action, std::map<std::string, std::string> env) {
  return DeviceEvent{std::move(action), "/devices/x", std::move(env)};
}

struct MatchCase {
  // Becomes part of the googletest name, so it must be unique within its table and hold only
  // letters, digits or underscores.
  const char* name;
  DeviceEvent event;
  bool passes;
};

class UdevRulesTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UdevRulesTest, DecidesAsTheFixedRuleSet) {
  auto m = getUdevMatcher();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Match(GetParam().event), GetParam().passes);
}

// Adding is accepted for both HID and LP, but removal only for LP. The type is searched for a
// substring, so "USBHID" passes as it contains "HID", while lower-case "hid" does not. "DEVTYPE"
// is a different key and does not stand in for "DEVICETYPE".
INSTANTIATE_TEST_SUITE_P(
    Events, UdevRulesTest,
    ::testing::Values(MatchCase{"AddHid", Ev("add", {{"DEVICETYPE", "HID"}}), true},
                      MatchCase{"AddLp", Ev("add", {{"DEVICETYPE", "LP"}}), true},
                      MatchCase{"AddUsbhidContainsHid", Ev("add", {{"DEVICETYPE", "USBHID"}}), true},
                      MatchCase{"AddLpInsideLongerType", Ev("add", {{"DEVICETYPE", "xLPx"}}), true},
                      MatchCase{"RemoveLp", Ev("remove", {{"DEVICETYPE", "LP"}}), true},
                      MatchCase{"RemoveHidDropped", Ev("remove", {{"DEVICETYPE", "HID"}}), false},
                      MatchCase{"ChangeLpDropped", Ev("change", {{"DEVICETYPE", "LP"}}), false},
                      MatchCase{"ChangeHidDropped", Ev("change", {{"DEVICETYPE", "HID"}}), false},
                      MatchCase{"BindHidDropped", Ev("bind", {{"DEVICETYPE", "HID"}}), false},
                      MatchCase{"UnbindLpDropped", Ev("unbind", {{"DEVICETYPE", "LP"}}), false},
                      MatchCase{"OnlineLpDropped", Ev("online", {{"DEVICETYPE", "LP"}}), false},
                      MatchCase{"AddLowerCaseTypeDropped", Ev("add", {{"DEVICETYPE", "hid"}}), false},
                      MatchCase{"AddWithoutTypeDropped", Ev("add", {{"DEVTYPE", "HID"}}), false},
                      MatchCase{"AddEmptyTypeDropped", Ev("add", {{"DEVICETYPE", ""}}), false},
                      MatchCase{"AddOtherTypeDropped", Ev("add", {{"DEVICETYPE", "disk"}}), false}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.name); });

struct RuleCase {
  const char* name;
  const char* rules;
  DeviceEvent event;
  bool passes;
};

class RuleTextTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTextTest, Matches) {
  auto m = Matcher::FromJson(GetParam().rules);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Match(GetParam().event), GetParam().passes);
}

// A missing or null part of a rule places no condition, so an empty rule matches everything,
// whereas an empty list of rules lets nothing through. Patterns are searched, not matched in full:
// "line" is found in "offline". Anchors narrow that, so "^LP$" rejects "LPX". An env pattern whose
// variable is absent fails the whole rule, as with "B" in the case that only sets "A".
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTextTest,
    ::testing::Values(
        RuleCase{"RuleWithoutActionMatchesAnyAction", R"({"rules":[{"env":{"A":"x"}}]})", Ev("offline", {{"A", "x"}}),
                 true},
        RuleCase{"RuleWithoutEnvDecidedByAction", R"({"rules":[{"action":"change"}]})", Ev("change", {}), true},
        RuleCase{"EmptyRuleMatchesEverything", R"({"rules":[{}]})", Ev("move", {}), true},
        RuleCase{"NoRulesNothingPasses", R"({"rules":[]})", Ev("add", {{"DEVICETYPE", "LP"}}), false},
        RuleCase{"NoRulesMember", R"({})", Ev("add", {}), false},
        RuleCase{"EveryEnvPatternRequired", R"({"rules":[{"env":{"A":"1","B":"2"}}]})", Ev("add", {{"A", "1"}}), false},
        RuleCase{"EveryEnvPatternFound", R"({"rules":[{"env":{"A":"1","B":"2"}}]})",
                 Ev("add", {{"A", "x1"}, {"B", "2y"}}), true},
        RuleCase{"SecondRuleMatches", R"({"rules":[{"action":"remove"},{"action":"add"}]})", Ev("add", {}), true},
        RuleCase{"AnchorsAreHonoured", R"({"rules":[{"env":{"T":"^LP$"}}]})", Ev("add", {{"T", "LPX"}}), false},
        RuleCase{"PatternsAreRegularExpressions", R"({"rules":[{"env":{"T":"L.P|^Q"}}]})", Ev("add", {{"T", "aLxP"}}),
                 true},
        RuleCase{"ActionPatternIsSearched", R"({"rules":[{"action":"line"}]})", Ev("offline", {}), true},
        RuleCase{"CaseMatters", R"({"rules":[{"action":"ADD"}]})", Ev("add", {}), false},
        RuleCase{"NullActionMeansAny", R"({"rules":[{"action":null}]})", Ev("bind", {}), true}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

struct BadRuleCase {
  const char* name;
  const char* rules;
  // The JSON library words its parser errors itself, so these rows hold just the stable beginning.
  const char* cause;  // the text after the fixed prefix, or only its start for parser errors
};

class BadRuleTextTest : public ::testing::TestWithParam<BadRuleCase> {};

TEST_P(BadRuleTextTest, IsASyntaxError) {
  auto m = Matcher::FromJson(GetParam().rules);
  ASSERT_FALSE(m.has_value());
  const std::string prefix = "wrong udev rule syntax, err: ";
  const std::string text = m.error().Text();
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // Only as many characters as the expected cause has are compared, which lets the same check
  // serve full texts and beginnings.
  EXPECT_EQ(text.substr(prefix.size(), std::string(GetParam().cause).size()), GetParam().cause) << text;
  ASSERT_NE(m.error().Cause(), nullptr);
  // The wrapped cause must hold exactly the part after the prefix, so that callers can reach it
  // without cutting the text.
  EXPECT_EQ(prefix + m.error().Cause()->Text(), text);
}

// Rule numbers in the messages count from 0: the bad action in the second rule is reported as
// "rule 1". The last row is valid JSON, and it fails only when its unclosed group is compiled as a
// regular expression, so a bad pattern is already found on loading and not at the first event.
INSTANTIATE_TEST_SUITE_P(
    Rules, BadRuleTextTest,
    ::testing::Values(
        BadRuleCase{"NotJson", "{\"rules\": [", "[json.exception.parse_error"},
        BadRuleCase{"Empty", "", "[json.exception.parse_error"},
        BadRuleCase{"TrailingGarbage", "{} x", "[json.exception.parse_error"},
        BadRuleCase{"NotAnObject", "[1]", "the rule text is not an object"},
        BadRuleCase{"RulesNotArray", R"({"rules": 3})", "\"rules\" is not an array"},
        BadRuleCase{"RuleNotObject", R"({"rules": ["add"]})", "rule 0 is not an object"},
        BadRuleCase{"ActionNotText", R"({"rules": [{}, {"action": 5}]})", "rule 1: \"action\" is not a text"},
        BadRuleCase{"EnvNotObject", R"({"rules": [{"env": ["A"]}]})", "rule 0: \"env\" is not an object"},
        BadRuleCase{"EnvPatternNotText", R"({"rules": [{"env": {"A": 1}}]})", "rule 0: pattern of \"A\" is not a text"},
        BadRuleCase{"BadPattern", R"({"rules": [{"action": "("}]})", "rule 0: invalid pattern \"(\": "}),
    [](const ::testing::TestParamInfo<BadRuleCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pelorix::platform::udev

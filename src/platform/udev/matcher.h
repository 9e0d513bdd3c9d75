#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/udev/uevent.h"

namespace pelorix::platform::udev {

// The agent's fixed rule set: add events of HID and LP devices, remove events
// of LP devices.
inline constexpr std::string_view kUdevRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}},{"action": "remove","env": {"DEVICETYPE": "LP"}}]})";

// A set of rules deciding which device events reach the agent.
//
// Every pattern is a regular expression searched for anywhere in the text it
// is tested against (not anchored); letter case matters. A rule matches when
// its action pattern is found in the event's action (no pattern: any action)
// and every property pattern is found in the value of the event's property of
// exactly that name (a missing property fails the rule). An event passes when
// at least one rule matches.
class Matcher {
 public:
  Matcher() = default;  // no rules: nothing passes

  // Builds a matcher from a JSON rule text:
  // {"rules": [{"action": PATTERN, "env": {NAME: PATTERN, ...}}, ...]} with
  // "action" and "env" optional. Errors read "wrong udev rule syntax, err: {}".
  static Expected<Matcher> FromJson(std::string_view json);

  bool Match(const DeviceEvent& event) const;

 private:
  struct Pattern {
    std::regex re;
  };
  struct Rule {
    std::optional<Pattern> action;
    std::vector<std::pair<std::string, Pattern>> env;
  };
  static bool Found(const Pattern& p, const std::string& text);

  std::vector<Rule> rules_;
};

// The matcher of the fixed rule set kUdevRules.
Expected<Matcher> getUdevMatcher();

}  // namespace pelorix::platform::udev

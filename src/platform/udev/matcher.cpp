/*
 * Compiles a JSON rule text into regular expressions and tests device events against them.
 * FromJson checks the shape of the text as it goes and stops at the first fault, so the caller
 * gets either the complete rule set or an error. Match tries the rules in order and stops at the
 * first that fits.
 */
#include "platform/udev/matcher.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace pelorix::platform::udev {
namespace {

constexpr std::string_view kSyntaxPrefix = "wrong udev rule syntax, err: ";

Error SyntaxError(std::string cause) { return Error::Wrap(kSyntaxPrefix, Error(std::move(cause))); }

}  // namespace

Expected<Matcher> Matcher::FromJson(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(SyntaxError(e.what()));
  }
  if (!doc.is_object()) return Fail(SyntaxError("the rule text is not an object"));

  // std::regex reports a bad pattern by throwing; the exception is turned into an error value here
  // so that the caller can add the rule's index.
  auto compile = [](const std::string& text) -> Expected<Pattern> {
    try {
      return Pattern{std::regex(text, std::regex::ECMAScript)};
    } catch (const std::regex_error& e) {
      return Fail(fmt::format("invalid pattern {}: {}", Quote(text), e.what()));
    }
  };

  Matcher m;
  const auto rules = doc.find("rules");
  // A missing or null "rules" is accepted and gives a matcher that passes nothing, so "{}" is a
  // valid text.
  if (rules == doc.end() || rules->is_null()) return m;
  if (!rules->is_array()) return Fail(SyntaxError("\"rules\" is not an array"));
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const nlohmann::json& r = (*rules)[i];
    if (!r.is_object()) return Fail(SyntaxError(fmt::format("rule {} is not an object", i)));
    Rule rule;
    if (const auto a = r.find("action"); a != r.end() && !a->is_null()) {
      if (!a->is_string()) return Fail(SyntaxError(fmt::format("rule {}: \"action\" is not a text", i)));
      auto p = compile(a->get<std::string>());
      if (!p) return Fail(SyntaxError(fmt::format("rule {}: {}", i, p.error().Text())));
      rule.action = std::move(*p);
    }
    if (const auto env = r.find("env"); env != r.end() && !env->is_null()) {
      if (!env->is_object()) return Fail(SyntaxError(fmt::format("rule {}: \"env\" is not an object", i)));
      for (const auto& [name, value] : env->items()) {
        if (!value.is_string()) {
          return Fail(SyntaxError(fmt::format("rule {}: pattern of {} is not a text", i, Quote(name))));
        }
        auto p = compile(value.get<std::string>());
        if (!p) return Fail(SyntaxError(fmt::format("rule {}: {}", i, p.error().Text())));
        rule.env.emplace_back(name, std::move(*p));
      }
    }
    m.rules_.push_back(std::move(rule));
  }
  return m;
}

bool Matcher::Found(const Pattern& p, const std::string& text) { return std::regex_search(text, p.re); }

// With kUdevRules, a "remove" event whose DEVICETYPE is "HID" fails the first two rules on the
// action and the third on the property, so the result is false.
bool Matcher::Match(const DeviceEvent& event) const {
  for (const Rule& rule : rules_) {
    if (rule.action && !Found(*rule.action, event.action)) continue;
    // Stays true when the rule has no property patterns: the action alone then decides, and an
    // empty rule matches every event.
    bool all = true;
    for (const auto& [name, pattern] : rule.env) {
      const auto it = event.env.find(name);
      if (it == event.env.end() || !Found(pattern, it->second)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

Expected<Matcher> getUdevMatcher() { return Matcher::FromJson(kUdevRules); }

}  // namespace pelorix::platform::udev

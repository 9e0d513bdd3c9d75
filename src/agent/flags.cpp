/*
 * Turns the command line into a FlagParse without printing or exiting: the caller gets the flags,
 * or an exit status with the text to show. Parsing stops at the first argument that is not an
 * option, and the first error ends it.
 */
#include "agent/flags.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace pelorix::agent {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

FlagParse Failed(std::string_view program, const std::string& message) {
  FlagParse r;
  r.exitStatus = 2;
  r.errorOutput = message + "\n" + Usage(program);
  return r;
}

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -v\toutput log to stdout\n", program);
}

FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  FlagParse r;
  for (const std::string& arg : args) {
    // A lone "-" counts as a non-option and ends the options too.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: the options end here
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name.remove_prefix(1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failed(program, "bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    // "-v=false" splits into "v" and "false"; "-v=" yields an empty value, which ParseBool
    // refuses.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v") {
      // A bare "-v" does not take the next argument: in "-v false", verbose is true and "false"
      // ends the options.
      if (!value) {
        r.flags.verbose = true;
        continue;
      }
      const auto b = ParseBool(*value);
      if (!b) return Failed(program, fmt::format("invalid boolean value {} for -v: parse error", Quote(*value)));
      r.flags.verbose = *b;
      continue;
    }
    if (name == "h" || name == "help") {
      r.exitStatus = 0;
      r.errorOutput = Usage(program);
      return r;
    }
    return Failed(program, fmt::format("flag provided but not defined: -{}", name));
  }
  return r;
}

}  // namespace pelorix::agent

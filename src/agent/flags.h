#pragma once

// The command line: single-dash options, as a system service is started with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::agent {

struct Flags {
  // -v: log lines go to standard output instead of the system logger.
  bool verbose = false;
};

struct FlagParse {
  Flags flags;
  // Set when the process must end now: 0 after -h/-help, 2 after a bad option.
  std::optional<int> exitStatus;
  // What to write to standard error before ending (message and usage).
  std::string errorOutput;
};

// "Usage of PROGRAM:\n  -v\toutput log to stdout\n"
std::string Usage(std::string_view program);

// Parses the arguments after the program name. An option is written with one or
// two dashes; a boolean takes "=true"/"=false" (or 1, 0, t, f, T, F, TRUE, FALSE,
// True, False), never the next word. Parsing stops at the first argument that is
// not an option ("-" included) or after "--"; the rest is ignored.
FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args);

}  // namespace pelorix::agent

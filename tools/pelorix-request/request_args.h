#pragma once

// Command line of pelorix-request (kept apart from main for its tests).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorix::tools {

struct RequestArgs {
  std::string url;
  std::string queue;
  std::string body;  // the request's bytes
  std::chrono::milliseconds timeout{10'000};
};

// The environment variable that may hold the broker URL: a URL given there or
// in a file is not shown to other users the way a command line is (ps, /proc).
inline constexpr const char* kUrlVariable = "PELORIX_REQUEST_URL";

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// args[0] is the program name. A body "@FILE" is read from FILE; "@@text"
// sends "@text". The broker URL comes from the first argument when three are
// given, else from the first line of `--url-file PATH`, else from the
// variable kUrlVariable. No error text shows the URL. The error text is for
// standard error; "help" means -h.
Expected<RequestArgs> ParseRequestArgs(const std::vector<std::string>& args, const EnvLookup& env = ProcessEnv);

std::string RequestUsage(const std::string& program);

}  // namespace pelorix::tools

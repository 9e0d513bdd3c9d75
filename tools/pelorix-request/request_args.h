#pragma once

// Command line of pelorix-request (kept apart from main for its tests).

#include <chrono>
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

// args[0] is the program name. A body "@FILE" is read from FILE; "@@text"
// sends "@text". The error text is for standard error; "help" means -h.
Expected<RequestArgs> ParseRequestArgs(const std::vector<std::string>& args);

std::string RequestUsage(const std::string& program);

}  // namespace pelorix::tools

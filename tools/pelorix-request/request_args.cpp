#include "request_args.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pelorix::tools {

std::string RequestUsage(const std::string& program) {
  return fmt::format(
      "Usage: {} [--timeout SECONDS] AMQP-URI QUEUE TEXT|@FILE\n"
      "Sends TEXT (or the bytes of FILE) to QUEUE with a reply queue and a correlation id,\n"
      "waits for the reply and writes its bytes to standard output.\n"
      "  --timeout SECONDS  how long to wait for the reply (default 10)\n"
      "  @@TEXT             sends @TEXT\n"
      "Exit status: 0 reply received, 1 no reply (error or time limit), 2 bad usage.\n",
      program);
}

Expected<RequestArgs> ParseRequestArgs(const std::vector<std::string>& args) {
  RequestArgs out;
  std::vector<std::string> positional;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && (a == "-h" || a == "--help")) return Fail("help");
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--timeout") {
      if (i + 1 >= args.size()) return Fail("--timeout needs a number of seconds");
      const std::string& v = args[++i];
      double seconds = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || ptr != v.data() + v.size() || !(seconds > 0) || seconds > 86400) {
        return Fail(fmt::format("--timeout: {:?} is not a number of seconds (0 < s <= 86400)", v));
      }
      out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
      if (out.timeout.count() == 0) out.timeout = std::chrono::milliseconds(1);
    } else if (!options_done && a.size() > 1 && a[0] == '-' && positional.empty()) {
      return Fail(fmt::format("unknown option {:?}", a));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return Fail("expected AMQP-URI QUEUE TEXT|@FILE");
  out.url = positional[0];
  out.queue = positional[1];
  const std::string& body = positional[2];
  if (out.queue.empty()) return Fail("the queue name is empty");
  if (body.rfind("@@", 0) == 0) {
    out.body = body.substr(1);
  } else if (body.rfind("@", 0) == 0) {
    std::ifstream in(body.substr(1), std::ios::binary);
    if (!in) return Fail(fmt::format("cannot read {:?}", body.substr(1)));
    out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(fmt::format("cannot read {:?}", body.substr(1)));
  } else {
    out.body = body;
  }
  return out;
}

}  // namespace pelorix::tools

#include "request_args.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pelorix::tools {

std::string RequestUsage(const std::string& program) {
  return fmt::format(
      "Usage: {0} [--timeout SECONDS] AMQP-URI QUEUE TEXT|@FILE\n"
      "       {0} [--timeout SECONDS] [--url-file PATH] QUEUE TEXT|@FILE\n"
      "Sends TEXT (or the bytes of FILE) to QUEUE with a reply queue and a correlation id,\n"
      "waits for the reply and writes its bytes to standard output.\n"
      "  --timeout SECONDS  how long to wait for the reply (default 10)\n"
      "  --url-file PATH    read AMQP-URI from the first line of PATH\n"
      "  @@TEXT             sends @TEXT\n"
      "Without AMQP-URI and --url-file, AMQP-URI is taken from the environment variable {1}.\n"
      "A command line is visible to every user of the machine: prefer the file or the variable\n"
      "for a URI with a password.\n"
      "Exit status: 0 reply received, 1 no reply (error or time limit), 2 bad usage.\n",
      program, kUrlVariable);
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The first line of `path` without its line end and surrounding blanks.
Expected<std::string> ReadUrlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || (!std::getline(in, line) && !in.eof()) || in.bad()) return Fail(fmt::format("cannot read {:?}", path));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  line.erase(0, start);
  if (line.empty()) return Fail(fmt::format("no AMQP-URI on the first line of {:?}", path));
  return line;
}

}  // namespace

Expected<RequestArgs> ParseRequestArgs(const std::vector<std::string>& args, const EnvLookup& env) {
  RequestArgs out;
  std::optional<std::string> url_file;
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
    } else if (!options_done && a == "--url-file") {
      if (i + 1 >= args.size()) return Fail("--url-file needs a file name");
      url_file = args[++i];
    } else if (!options_done && a.size() > 1 && a[0] == '-' && positional.empty()) {
      return Fail(fmt::format("unknown option {:?}", a));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() == 3) {
    if (url_file) return Fail("AMQP-URI given twice: as an argument and with --url-file");
    out.url = positional[0];
    positional.erase(positional.begin());
  } else if (positional.size() == 2) {
    if (url_file) {
      auto url = ReadUrlFile(*url_file);
      if (!url) return Fail(url.error());
      out.url = std::move(*url);
    } else if (auto url = env(kUrlVariable); url && !url->empty()) {
      out.url = std::move(*url);
    } else {
      return Fail(fmt::format("no AMQP-URI: give it as the first argument, with --url-file or in {}", kUrlVariable));
    }
  } else {
    return Fail("expected AMQP-URI QUEUE TEXT|@FILE");
  }
  out.queue = positional[0];
  const std::string& body = positional[1];
  if (out.queue.empty()) return Fail("the queue name is empty");
  if (body.rfind("@@", 0) == 0) {
    out.body = body.substr(1);
  } else if (body.starts_with('@')) {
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

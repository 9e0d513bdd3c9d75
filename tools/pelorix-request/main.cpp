// pelorix-request: sends one request to a Pelorix queue and prints the reply.
//
//   pelorix-request amqp://guest:guest@127.0.0.1:5672/ 42-main version

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/request.h"
#include "request_args.h"

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? "pelorix-request" : args[0];
  auto parsed = pelorix::tools::ParseRequestArgs(args);
  if (!parsed) {
    const bool help = parsed.error().Text() == "help";
    if (!help) fmt::print(stderr, "pelorix-request: {}\n", parsed.error().Text());
    fmt::print(help ? stdout : stderr, "{}", pelorix::tools::RequestUsage(program));
    return help ? 0 : 2;
  }

  // The tool's settings are its environment: the default credentials for a
  // URL without them.
  const auto base_options =
      pelorix::broker::Options::FromSettings([](const std::string& key) -> std::optional<std::string> {
        const char* v = std::getenv(key.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      });
  // Nothing of the tool's run may outlast its limit by much: a connection the
  // broker has blocked (a resource alarm) never answers a close, so it is
  // given a short moment before the tool goes.
  auto options = base_options;
  options.dial.close_timeout = std::min(options.dial.close_timeout, std::chrono::milliseconds(1000));
  auto conn = pelorix::broker::Connection::Dial(parsed->url, options);
  if (!conn) {
    fmt::print(stderr, "pelorix-request: cannot connect: {}\n", conn.error().Text());
    return 1;
  }
  auto reply = pelorix::broker::Request(**conn, parsed->queue, parsed->body, parsed->timeout);
  (void)(*conn)->Close();
  if (!reply) {
    fmt::print(stderr, "pelorix-request: {}\n", reply.error().Text());
    return 1;
  }
  if (!WriteAll(STDOUT_FILENO, *reply)) {
    fmt::print(stderr, "pelorix-request: cannot write the reply\n");
    return 1;
  }
  return 0;
}

// core-sim: a local stand-in for the core REST service (see core_sim.h).
// Prints "listening on http://HOST:PORT/" once it accepts connections, then
// one log line per request, and stops cleanly on SIGINT or SIGTERM.

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core_sim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto options = pelorix::tools::ParseCoreSimArgs(args);
  if (!options) {
    const bool help = options.error().Text() == "help";
    if (!help) fmt::print(stderr, "core-sim: {}\n", options.error().Text());
    fmt::print(help ? stdout : stderr, "{}", pelorix::tools::CoreSimUsage(args.empty() ? "core-sim" : args[0]));
    return help ? 0 : 2;
  }

  // Signals are taken by sigwait below, never by a handler on some thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  pelorix::log::SetSink(std::make_shared<pelorix::log::FdSink>(STDOUT_FILENO));
  pelorix::tools::CoreSim sim(*options, [](const std::string& line) { pelorix::log::Line(line); });
  auto port = sim.Bind();
  if (!port) {
    fmt::print(stderr, "core-sim: {}\n", port.error().Text());
    return 1;
  }
  std::thread server([&sim] { sim.Serve(); });
  const std::string host = options->host.find(':') != std::string::npos ? "[" + options->host + "]" : options->host;
  const std::string ready = fmt::format("listening on http://{}:{}/\n", host, *port);
  if (write(STDOUT_FILENO, ready.data(), ready.size()) < 0) {
    // Nobody reads the output: keep serving all the same.
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim.Stop();
  server.join();
  return 0;
}

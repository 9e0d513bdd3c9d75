// The two ends of bench/run-probe-bench: a core service that keeps
// connections alive, and an idle box's reachability probe.
//
//   probe_connections serve IDLE_SECONDS
//     Listens on a free loopback port and prints "listening on PORT"; answers
//     every request (404 with a short JSON body, as the service answers its
//     base URL) and keeps each connection open until it has been idle for
//     IDLE_SECONDS. Ends on SIGTERM/SIGINT.
//
//   probe_connections probe URL INTERVAL_MS SECONDS [apart]
//     Probes URL every INTERVAL_MS for SECONDS, with one set of enrolment
//     options as the agent keeps them, and prints "probes N reachable M".
//     "apart": every probe on a connection of its own, as before connections
//     were kept, for comparison.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "config/config.h"
#include "core/enrolment.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "probe_connections: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// Answers the requests of one connection until it is idle for `idle_ms` or closed.
void Serve(int fd, int idle_ms) {
  static constexpr char kReply[] =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
      "{\"error\":\"not_found\"}";
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // The probe is a GET without a body: every blank line ends a request.
    for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
      pending.erase(0, end + 4);
      if (::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kReply - 1)) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

int ServeMain(int idle_seconds) {
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listener, 128) != 0) Die("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("getsockname");
  std::printf("listening on %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    std::thread(Serve, fd, idle_seconds * 1000).detach();
  }
}

int ProbeMain(const std::string& url, long interval_ms, long seconds, bool apart) {
  pelorix::config::Config config;
  config.CoreApiUrl = url;
  // One set of options for every pass, as the agent holds them.
  pelorix::core::EnrolmentOptions options;
  if (apart) options.connections = nullptr;
  const pelorix::StopSignal never;
  const auto& clock = pelorix::SystemClock();
  const auto end = clock.Now() + std::chrono::seconds(seconds);
  int probes = 0;
  int reachable = 0;
  for (auto next = clock.Now(); next < end; next += std::chrono::milliseconds(interval_ms)) {
    clock.SleepFor(next - clock.Now(), never);
    ++probes;
    if (pelorix::core::CanPhoneHome(config, options)) ++reachable;
  }
  std::printf("probes %d reachable %d\n", probes, reachable);
  return 0;
}

void Usage() {
  fmt::print(stderr,
             "usage: probe_connections serve IDLE_SECONDS\n"
             "       probe_connections probe URL INTERVAL_MS SECONDS [apart]\n");
  std::exit(2);
}

long Positive(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) Usage();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return ServeMain(static_cast<int>(Positive(argv[2])));
  if ((argc == 5 || (argc == 6 && std::string(argv[5]) == "apart")) && std::string(argv[1]) == "probe") {
    return ProbeMain(argv[2], Positive(argv[3]), Positive(argv[4]), argc == 6);
  }
  Usage();
}

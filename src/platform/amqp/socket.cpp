#include "platform/amqp/socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelorix::platform::amqp::internal {

using std::chrono::steady_clock;

int PollTimeoutMs(steady_clock::duration d) {
  if (d <= steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 5000 ? 5000 : static_cast<int>(ms);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

int WaitFd(const Clock& clock, int fd, short events, TimePoint deadline, int cancel_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const nfds_t n = cancel_fd >= 0 ? 2 : 1;
    const int r = ::poll(fds, n, PollTimeoutMs(deadline - clock.Now()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 2 && (fds[1].revents & POLLIN) != 0) return -1;
    if (r > 0 && fds[0].revents != 0) return 1;
    if (clock.Now() >= deadline) return 0;
  }
}

Expected<UniqueFd> ConnectTcp(const Clock& clock, const URI& uri, TimePoint deadline, int cancel_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(uri.port);
  const int rc = ::getaddrinfo(uri.host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", uri.host, gai_strerror(rc)));
  std::string last = "no address";
  std::size_t left = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++left;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, --left) {
    // Each address gets its share of the time left: one that does not answer
    // leaves time for the others.
    const TimePoint now = clock.Now();
    const TimePoint until = now >= deadline ? deadline : now + (deadline - now) / static_cast<int>(left);
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int w = WaitFd(clock, fd.Get(), POLLOUT, until, cancel_fd);
        if (w < 0) {
          ::freeaddrinfo(list);
          return Fail("dial cancelled");
        }
        if (w == 0) {
          last = "connection timed out";
          continue;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = std::strerror(err);
  }
  ::freeaddrinfo(list);
  return Fail(fmt::format("connect {}: {}", uri.HostPort(), last));
}

}  // namespace pelorix::platform::amqp::internal

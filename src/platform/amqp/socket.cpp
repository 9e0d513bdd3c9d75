/*
 * Turns a host and port into a connected, non-blocking TCP socket. ConnectTcp() looks the name up
 * and hands the addresses to ConnectFirst(), which starts a connect on each in turn and sleeps in
 * WaitFd() until it is decided. The deadline and the cancel descriptor take effect in those waits;
 * the lookup before them uses neither.
 */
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
  // Rounding down would turn the last 0.4 ms into 0 and make the caller spin. A wait of 7 s
  // becomes 5000, so callers must loop and compute the rest anew.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 5000 ? 5000 : static_cast<int>(ms);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  // An IPv6 address counts only without brackets: "::1" matches, "[::1]" does not.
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
    // Checked first, so a cancellation wins when both descriptors are ready.
    if (n == 2 && (fds[1].revents & POLLIN) != 0) return -1;
    // Errors and hang-ups count as ready as well; the caller has to ask the socket which it was.
    if (r > 0 && fds[0].revents != 0) return 1;
    // A poll() that ran out may only have hit the 5 s cap, so the clock decides.
    if (clock.Now() >= deadline) return 0;
  }
}

Expected<std::vector<TcpAddress>> ResolveTcp(const URI& uri) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(uri.port);
  const int rc = ::getaddrinfo(uri.host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", uri.host, gai_strerror(rc)));
  std::vector<TcpAddress> addresses;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddress a;
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  return addresses;
}

Expected<UniqueFd> ConnectFirst(const Clock& clock, const std::vector<TcpAddress>& addresses,
                                const std::string& host_port, TimePoint deadline, int cancel_fd) {
  std::string last = "no address";
  std::size_t left = addresses.size();
  for (const TcpAddress& a : addresses) {
    // Each address gets its share of the time left: one that does not answer
    // leaves time for the others.
    const TimePoint now = clock.Now();
    // With 9 s left and three addresses the first gets 3 s. If it is refused at once, the second
    // gets half of the 9 s, since unused time passes on.
    const TimePoint until = now >= deadline ? deadline : now + (deadline - now) / static_cast<int>(left);
    --left;
    UniqueFd fd(::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.Valid()) {
      last = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int w = WaitFd(clock, fd.Get(), POLLOUT, until, cancel_fd);
        if (w < 0) return Fail("dial cancelled");
        if (w == 0) {
          last = "connection timed out";
          continue;
        }
        // Writable only means that the attempt is over; SO_ERROR holds its result, 0 for
        // connected.
        socklen_t len = sizeof err;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) return fd;
    last = std::strerror(err);
  }
  // Only the failure of the last address tried is reported.
  return Fail(fmt::format("connect {}: {}", host_port, last));
}

Expected<UniqueFd> ConnectTcp(const Clock& clock, const URI& uri, TimePoint deadline, int cancel_fd) {
  auto addresses = ResolveTcp(uri);
  if (!addresses) return std::unexpected(addresses.error());
  return ConnectFirst(clock, *addresses, uri.HostPort(), deadline, cancel_fd);
}

}  // namespace pelorix::platform::amqp::internal

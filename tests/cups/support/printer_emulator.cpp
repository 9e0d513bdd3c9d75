/*
 * Accepts TCP connections on the loopback address and, on one background thread, either collects
 * what each sender writes or holds the connection open unread. The socket is bound and listening
 * before the thread starts, so a client may connect as soon as the constructor returns.
 * Connections are read one at a time, later ones waiting in the listen backlog. A pipe wakes the
 * thread for shutdown, and a mutex guards the results shared with callers.
 */
#include "printer_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <cstdlib>

namespace pelorix::testing {

PrinterEmulator::PrinterEmulator(Mode mode, int port) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("printer emulator");
    std::abort();
  }
  // With port 0 the system chose the port, and getsockname has written it over the 0 in `a`.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

PrinterEmulator::~PrinterEmulator() {
  (void)::write(wake_[1], "x", 1);
  // Run() must have ended before its descriptors are closed and held_ is read without the lock.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> PrinterEmulator::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void PrinterEmulator::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    if (mode_ == Mode::kStalled) {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(fd);
      continue;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      pollfd r[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(r, 2, -1) < 0) continue;
      // The wake byte stays unread in the pipe, and a connection cut short here is not recorded.
      if (r[1].revents != 0) {
        ::close(fd);
        return;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream and a read error both end the connection; what arrived until then is
      // recorded, even if empty.
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(data));
  }
}

}  // namespace pelorix::testing

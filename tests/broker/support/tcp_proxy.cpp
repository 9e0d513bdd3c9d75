#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace pelorix::testing {
namespace {

struct Link {
  int a = -1;  // client side
  int b = -1;  // broker side
  std::string a_to_b;
  std::string b_to_a;
  bool stalled = false;
  bool uplink_stalled = false;
  bool downlink_stalled = false;
  bool dead = false;
};

void CloseLink(Link& l) {
  if (l.a >= 0) ::close(l.a);
  if (l.b >= 0) ::close(l.b);
  l.a = l.b = -1;
  l.dead = true;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads what `from` has (at most `limit` bytes) into `buf`; false when the link is over.
bool Pump(int from, std::string& buf, std::size_t limit = 65536) {
  char tmp[65536];
  const ssize_t n = ::read(from, tmp, std::min(sizeof tmp, limit));
  if (n > 0) {
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool Flush(int to, std::string& buf, std::uint64_t* sent = nullptr) {
  while (!buf.empty()) {
    const ssize_t n = ::send(to, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    buf.erase(0, static_cast<std::size_t>(n));
    if (sent != nullptr) *sent += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  wake_read_fd_ = pipe_fds[0];
  wake_fd_ = pipe_fds[1];
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  Command('q');
  thread_.join();
  ::close(wake_fd_);
  ::close(wake_read_fd_);
  ::close(listen_fd_);
}

void TcpProxy::Cut() { Command('c'); }
void TcpProxy::Stall() { Command('s'); }
void TcpProxy::StallUplink() { Command('u'); }
void TcpProxy::StallDownlink() { Command('d'); }
void TcpProxy::SetRefusing(bool refusing) { refusing_ = refusing; }

void TcpProxy::Command(char c) {
  // Commands are handled in order by the proxy thread; wait until it has.
  std::unique_lock<std::mutex> lock(done_mu_);
  const std::uint64_t ticket = ++issued_;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &c, 1);
  done_cv_.wait(lock, [&] { return handled_ >= ticket; });
}

void TcpProxy::Run() {
  std::list<Link> links;
  // Uplink throttle: bytes that may still be read from clients, refilled with time.
  std::size_t budget = 0;
  auto refilled = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t rate = uplink_rate_.load();
    if (rate > 0) {
      const auto now = std::chrono::steady_clock::now();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - refilled).count();
      budget = std::min<std::size_t>(
          budget + static_cast<std::size_t>(static_cast<double>(rate) * static_cast<double>(us) / 1e6),
          std::max<std::size_t>(rate / 20, 1));
      refilled = now;
    }
    const bool uplink_open = rate == 0 || budget > 0;
    std::vector<pollfd> fds;
    std::vector<Link*> owners;
    fds.push_back({listen_fd_, POLLIN, 0});
    owners.push_back(nullptr);
    fds.push_back({wake_read_fd_, POLLIN, 0});
    owners.push_back(nullptr);
    for (Link& l : links) {
      if (l.stalled || l.dead) continue;
      // Read a side only while the other side has taken everything before.
      short ea = 0, eb = 0;
      if (l.a_to_b.empty() && uplink_open && !l.uplink_stalled) ea |= POLLIN;
      if (l.b_to_a.empty() && !l.downlink_stalled) eb |= POLLIN;
      if (!l.b_to_a.empty() && !l.downlink_stalled) ea |= POLLOUT;
      if (!l.a_to_b.empty() && !l.uplink_stalled) eb |= POLLOUT;
      fds.push_back({l.a, ea, 0});
      owners.push_back(&l);
      fds.push_back({l.b, eb, 0});
      owners.push_back(&l);
    }
    if (::poll(fds.data(), fds.size(), rate > 0 ? 10 : 1000) < 0 && errno != EINTR) return;

    if ((fds[1].revents & POLLIN) != 0) {
      char cmds[64];
      const ssize_t n = ::read(wake_read_fd_, cmds, sizeof cmds);
      bool quit = false;
      for (ssize_t i = 0; i < n; ++i) {
        switch (cmds[i]) {
          case 'c':
            for (Link& l : links) CloseLink(l);
            break;
          case 's':
            for (Link& l : links) l.stalled = true;
            break;
          case 'u':
            for (Link& l : links) l.uplink_stalled = true;
            break;
          case 'd':
            for (Link& l : links) l.downlink_stalled = true;
            break;
          case 'q':
            quit = true;
            break;
          default:
            break;
        }
      }
      {
        std::lock_guard<std::mutex> lock(done_mu_);
        handled_ += static_cast<std::uint64_t>(n > 0 ? n : 0);
      }
      done_cv_.notify_all();
      if (quit) {
        for (Link& l : links) CloseLink(l);
        return;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (a >= 0) {
        const int b = refusing_ ? -1 : ConnectLoopback(target_port_);
        if (b < 0) {
          ::close(a);
        } else {
          const int one = 1;
          ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          links.push_back(Link{a, b, {}, {}, false, false, false, false});
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); i += 2) {
      Link& l = *owners[i];
      if (l.dead || l.stalled) continue;
      bool ok = true;
      if (ok && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (rate == 0 || budget > 0) &&
          !l.uplink_stalled) {
        const std::size_t before = l.a_to_b.size();
        ok = Pump(l.a, l.a_to_b, rate > 0 ? budget : 65536);
        if (rate > 0) budget -= std::min(budget, l.a_to_b.size() - before);
      }
      if (ok && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !l.downlink_stalled) {
        ok = Pump(l.b, l.b_to_a);
      }
      std::uint64_t sent = 0;
      if (ok) ok = (l.uplink_stalled || Flush(l.b, l.a_to_b, &sent)) && (l.downlink_stalled || Flush(l.a, l.b_to_a));
      to_target_ += sent;
      if (!ok) CloseLink(l);
    }
    links.remove_if([](const Link& l) { return l.dead; });
    links_ = links.size();
  }
}

}  // namespace pelorix::testing

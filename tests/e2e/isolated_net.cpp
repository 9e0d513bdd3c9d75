/*
 * Gives an agent under test a network namespace whose loopback ports can be joined to the same
 * ports outside. Create makes the namespace on a short-lived thread and keeps it by its
 * descriptor. Forward opens a listening socket inside through RunInside and hands it to a
 * Forwarder, whose threads stay in the caller's namespace: one accepts, and one per connection
 * copies bytes. A single eventfd stops them all, and they are joined before the namespace
 * descriptor is closed.
 */
#include "isolated_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace pelorix::testing {

// Accepts connections on a listening socket inside the namespace and joins
// each to a new connection to the same port outside.
class IsolatedNet::Forwarder {
 public:
  Forwarder(int listenFd, int port) : listen_(listenFd), port_(port), stop_(::eventfd(0, EFD_CLOEXEC)) {
    // The thread starts in the body because mu_ and pumps_ are declared after acceptor_ and must
    // be built before Accept can use them.
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Forwarder() {
    // Nothing reads the eventfd, so this one write leaves it readable and wakes the acceptor's
    // poll and that of each pump.
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The acceptor goes first: once it has ended, no new pump can be added while the pumps are
    // joined.
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listen_);
    ::close(stop_);
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      // This thread runs in the namespace of Forward's caller, so the new socket reaches the
      // loopback outside although `in` belongs to the inside.
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Nothing listens outside: the agent sees its connection reset.
        const linger l{1, 0};
        ::setsockopt(in, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }

  // Copies bytes both ways until either side ends or the forwarder stops.
  void Pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or an error also sets revents; the read below then returns 0 or less once
        // pending bytes are drained, which ends the pump.
        if (fds[i].revents == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // send may take less than asked: of 16384 bytes it may accept 10000, and the next turn
        // sends the other 6384.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int listen_;
  int port_;
  int stop_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

std::unique_ptr<IsolatedNet> IsolatedNet::Create(std::string* why) {
  int fd = -1;
  std::string error;
  // unshare(2) moves only the calling thread: a thread of its own makes the
  // namespace, which lives on through its descriptor.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // thread-self matters here: /proc/self would name the main thread's namespace, which unshare
    // left as it was.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = std::string("open ns: ") + std::strerror(errno);
      return;
    }
    // A new namespace starts with its loopback down, and the socket must be made after unshare to
    // act on that loopback.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      error = std::string("loopback: ") + std::strerror(errno);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) error = std::string("loopback up: ") + std::strerror(errno);
    }
    if (s >= 0) ::close(s);
  }).join();
  if (!error.empty()) {
    if (fd >= 0) ::close(fd);
    if (why != nullptr) *why = error;
    return nullptr;
  }
  return std::unique_ptr<IsolatedNet>(new IsolatedNet(fd));
}

IsolatedNet::IsolatedNet(int fd) : fd_(fd) {}

IsolatedNet::~IsolatedNet() {
  forwarders_.clear();
  ::close(fd_);
}

void IsolatedNet::RunInside(const std::function<void()>& fn) const {
  std::thread([&] {
    // Going on after a failed setns would run `fn` on the network outside.
    if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();
    fn();
  }).join();
}

bool IsolatedNet::Forward(int port) {
  int listenFd = -1;
  // A socket stays in the namespace it was made in, so threads outside can go on accepting from
  // it.
  RunInside([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 64) == 0) {
      listenFd = s;
    } else if (s >= 0) {
      ::close(s);
    }
  });
  if (listenFd < 0) return false;
  forwarders_.push_back(std::make_unique<Forwarder>(listenFd, port));
  return true;
}

}  // namespace pelorix::testing

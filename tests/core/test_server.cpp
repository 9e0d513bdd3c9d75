/*
 * Provides loopback servers that act out good and bad HTTP peers: one answers with a settable
 * response and records what it saw, others stay silent, send fixed raw bytes, or keep connections
 * open and then drop, reset or ignore them. The system picks each port, and tests reach a server
 * through its Url(). Where a server runs threads of its own, they use its members, so its
 * destructor first wakes them and then joins them before anything is freed. State shared between
 * those threads and the test is guarded by mu_.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace pelorix::testing {
namespace {

// Binds a TCP socket to 127.0.0.1 on a free port; returns the fd and the port.
std::pair<int, int> BindLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname() below then overwrites addr with the one
  // it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

TestServer::TestServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), scheme_("https") {
  // Must come before Start(): a constructor that throws runs no destructor, so no thread may be
  // running yet.
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
  Start();
}

void TestServer::Start() {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on the library's threads while the test may call SetAnswer() or Requests(), so
    // both the record and the answer are used under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.headers, req.body, req.remote_port});
    res.status = answer_.status;
    res.set_content(answer_.body, answer_.content_type.c_str());
    if (!answer_.location.empty()) res.set_header("Location", answer_.location);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding happens on the caller's thread, so the port is known before the constructor returns;
  // only the accept loop moves to the new thread.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() {
  server_->stop();
  thread_.join();
}

void TestServer::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

// Hands out a copy, so the caller can inspect it while further requests arrive.
std::vector<TestServer::Seen> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::string TestServer::Url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Nothing ever calls accept(). The kernel still completes the handshake for queued connections, so
// a client connects and sends normally and then waits for an answer that does not come.
SilentServer::SilentServer() {
  auto [fd, port] = BindLoopback();
  fd_ = fd;
  port_ = port;
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

SilentServer::~SilentServer() { ::close(fd_); }

RawServer::RawServer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
  auto [fd, port] = BindLoopback();
  fd_ = fd;
  port_ = port;
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
  thread_.join();
  ::close(fd_);
  // No lock is needed: the serving thread, the sole writer of held_, has been joined.
  for (const int fd : held_) ::close(fd);
}

std::string RawServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void RawServer::Serve() {
  for (;;) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    std::size_t need = std::string::npos;  // total bytes of header and body, once known
    // The request is read to its end before replying, since closing a socket with unread data can
    // reset the connection and cost the client the reply.
    while (need == std::string::npos || request.size() < need) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        std::string lower = request.substr(0, end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto cl = lower.find("content-length:"); cl != std::string::npos) {
          length = std::stoul(lower.substr(cl + 15));
        }
        // The 4 is the blank line's "\r\n\r\n". With the header ending at offset 100 and a
        // Content-Length of 20, need is 124; without that header it is 104.
        need = end + 4 + length;
      }
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test program. A send may take just part of the data, hence the loop.
      const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // A held connection stays open after the reply, so the client sees no end of stream until the
    // destructor closes it.
    if (hold_) {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(conn);
    } else {
      ::close(conn);
    }
  }
}

KeepAliveServer::KeepAliveServer(Policy policy, std::string body) : policy_(policy), body_(std::move(body)) {
  auto [fd, port] = BindLoopback();
  fd_ = fd;
  port_ = port;
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  acceptor_ = std::thread([this] { Accept(); });
}

KeepAliveServer::~KeepAliveServer() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
  // Once the acceptor is gone, conns_ can no longer grow, so the loops below can walk it.
  acceptor_.join();
  ::close(fd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // wakes the blocked recv()
    }
  }
  // Joined without holding mu_, because a connection thread needs that lock in Close() before it
  // can finish.
  for (const auto& c : conns_) c->thread.join();
  for (const auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
}

std::string KeepAliveServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Counts connections ever accepted: closed ones keep their entry in conns_ and are left out by
// OpenConnections() alone.
int KeepAliveServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(conns_.size());
}

int KeepAliveServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int KeepAliveServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  int open = 0;
  for (const auto& c : conns_) open += c->fd >= 0 ? 1 : 0;
  return open;
}

void KeepAliveServer::KillConnections(bool reset) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : conns_) {
    if (c->fd < 0) continue;
    // Linger with a zero timeout makes the later close() send a reset instead of a normal end. The
    // option stays on the socket, so it works although Serve() then calls Close() with reset
    // false. Just the reading side is shut down in this case, since shutting down the writing side
    // would send a normal end first.
    if (reset) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // shutdown() wakes the connection's thread; it then closes the socket.
    ::shutdown(c->fd, reset ? SHUT_RD : SHUT_RDWR);
  }
}

void KeepAliveServer::Close(Conn* conn, bool reset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->fd < 0) return;
  if (reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(conn->fd);
  // Marks the entry closed under the same lock as the close itself, so KillConnections() cannot
  // hit a descriptor number that the system has since given to something else.
  conn->fd = -1;
}

void KeepAliveServer::Accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Held until the entry is in conns_; the new thread's first step takes the same lock, so it
    // starts work only after that.
    std::lock_guard<std::mutex> lock(mu_);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    // The raw pointer stays valid when the vector grows, because only the owning pointers move and
    // entries are not removed.
    Conn* raw = conn.get();
    conn->thread = std::thread([this, raw] { Serve(raw); });
    conns_.push_back(std::move(conn));
  }
}

void KeepAliveServer::Serve(Conn* conn) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = conn->fd;
  }
  // Keeps bytes that arrive beyond the current request. With 150 bytes read and need at 124, the
  // erase below leaves 26 as the start of the next one.
  std::string pending;
  char buf[4096];
  for (int on_this_connection = 1;; ++on_this_connection) {
    // One request: its header, then as many body bytes as it announces.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || pending.size() < need) {
      if (need == std::string::npos) {
        if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
          std::string lower = pending.substr(0, end);
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::size_t length = 0;
          if (const auto cl = lower.find("content-length:"); cl != std::string::npos) {
            length = std::stoul(lower.substr(cl + 15));
          }
          need = end + 4 + length;
          // Checks again before reading: the body may have arrived with the header, and recv()
          // would then wait for bytes that never come.
          continue;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        Close(conn, /*reset=*/false);
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    pending.erase(0, need);
    bool first_of_server = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The count spans all connections, so this is true once in the server's life.
      first_of_server = ++requests_ == 1;
    }
    const bool later = on_this_connection > 1;
    if ((policy_ == Policy::kCloseOnSecond || policy_ == Policy::kResetOnSecond) && later) {
      Close(conn, policy_ == Policy::kResetOnSecond);
      return;
    }
    // The two silent policies differ with several connections: if two send one request each,
    // kSilentOnSecond answers both, kSilentAfterFirst just the first.
    if ((policy_ == Policy::kSilentOnSecond && later) || (policy_ == Policy::kSilentAfterFirst && !first_of_server)) {
      continue;  // read on, never answer
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\n\r\n" + body_;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
}

// Takes a port the system has just handed out and gives it back, so that connecting to it is
// refused at once instead of timing out.
int RefusedPort() {
  auto [fd, port] = BindLoopback();
  ::close(fd);  // bound once, so no one else took it; now nothing listens on it
  return port;
}

}  // namespace pelorix::testing

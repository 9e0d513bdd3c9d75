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
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
  Start();
}

void TestServer::Start() {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.headers, req.body});
    res.status = answer_.status;
    res.set_content(answer_.body, answer_.content_type.c_str());
    if (!answer_.location.empty()) res.set_header("Location", answer_.location);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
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

std::vector<TestServer::Seen> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::string TestServer::Url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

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
        need = end + 4 + length;
      }
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (hold_) {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(conn);
    } else {
      ::close(conn);
    }
  }
}

int RefusedPort() {
  auto [fd, port] = BindLoopback();
  ::close(fd);  // bound once, so no one else took it; now nothing listens on it
  return port;
}

}  // namespace pelorix::testing

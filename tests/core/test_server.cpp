#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int RefusedPort() {
  auto [fd, port] = BindLoopback();
  ::close(fd);  // bound once, so no one else took it; now nothing listens on it
  return port;
}

}  // namespace pelorix::testing

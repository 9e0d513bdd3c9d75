/*
 * Delivers log lines to the local system logger over a unix socket. Dial builds the object and
 * makes the first connection; after that, Write formats a message, sends it, and on failure
 * connects once more and sends the same bytes again. The descriptor, its socket type and its path
 * are set together under mu_, so Connect and Send need the lock held by their caller, while Format
 * reads only constant options and runs before the lock is taken.
 */
#include "platform/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace pelorix::platform {
namespace {

// Connects a unix socket of `type` to `path`; the descriptor or -1.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL as well: with the 108 bytes of sun_path on Linux,
  // 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Expected<std::shared_ptr<Syslog>> Syslog::Dial(SyslogOptions options) {
  std::shared_ptr<Syslog> s(new Syslog(std::move(options)));
  {
    // The inner scope ends before s can be destroyed: on failure the destructor of Syslog takes
    // mu_ again and would deadlock on a lock still held here.
    MutexLock lock(s->mu_);
    if (auto c = s->Connect(); !c) return Fail(c.error());
  }
  return s;
}

Syslog::~Syslog() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Status Syslog::Connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const std::string& path : options_.socketPaths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = ConnectUnix(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        address_ = path;
        return {};
      }
    }
  }
  // fd_ stays -1 here, so the next Write skips its first send and goes straight to connecting.
  return Fail("Unix syslog delivery error");
}

Status Syslog::Send(std::string_view data) {
  if (fd_ < 0) return Fail("syslog: not connected");
  if (!stream_) {
    // A datagram is sent whole or not at all, so only an interrupted call is repeated.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    for (;;) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return {};
      if (errno != EINTR) return Fail(fmt::format("syslog: {}", strerrordesc_np(errno)));
    }
  }
  // A stream may accept only part of the data: if 60 of 100 bytes go out, the next pass sends the
  // remaining 40.
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("syslog: {}", strerrordesc_np(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string Syslog::Format(std::string_view message) const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string out =
      fmt::format("<{}>{} {}[{}]: ", options_.priority, std::string_view(stamp, n), options_.tag, ::getpid());
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

std::string Syslog::Address() const {
  MutexLock lock(mu_);
  return address_ + (stream_ ? " (stream)" : " (datagram)");
}

Status Syslog::Write(std::string_view message) {
  const std::string data = Format(message);
  MutexLock lock(mu_);
  if (fd_ >= 0) {
    if (auto s = Send(data); s) return s;
  }
  if (auto c = Connect(); !c) return c;
  return Send(data);
}

void SyslogSink::Write(std::string_view line) {
  // A line the logger cannot take after one reconnection is dropped.
  (void)syslog_->Write(line);
}

}  // namespace pelorix::platform

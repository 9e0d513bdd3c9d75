#include "platform/udev/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelorix::platform::udev {

UeventSocket::~UeventSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status UeventConnection::Connect(std::uint32_t mode) {
  MutexLock lock(mu_);
  if (socket_) return Fail("uevent connection is already open");
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  auto sock = std::make_shared<const UeventSocket>(fd);

  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = mode;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return Fail(fmt::format("setsockopt SO_PASSCRED: {}", std::strerror(errno)));
  }
  socket_ = std::move(sock);
  return {};
}

Status UeventConnection::Close() {
  MutexLock lock(mu_);
  if (!socket_) return Fail("uevent connection is not open");
  socket_.reset();
  return {};
}

bool UeventConnection::Connected() const {
  MutexLock lock(mu_);
  return socket_ != nullptr;
}

int UeventConnection::fd() const {
  MutexLock lock(mu_);
  return socket_ ? socket_->fd() : -1;
}

std::shared_ptr<const UeventSocket> UeventConnection::Socket() const {
  MutexLock lock(mu_);
  return socket_;
}

}  // namespace pelorix::platform::udev

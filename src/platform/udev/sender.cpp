#include "platform/udev/sender.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelorix::platform::udev {
namespace {

constexpr std::uint32_t kHeaderSize = 40;

void PutU32(std::string& out, std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

}  // namespace

std::string BuildUdevMessage(const std::vector<std::pair<std::string, std::string>>& properties) {
  std::string block;
  for (const auto& [name, value] : properties) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  std::string msg(kHeaderSize, '\0');
  std::memcpy(msg.data(), "libudev", 8);  // with its NUL
  PutU32(msg, 8, htonl(0xfeedcafeU));
  PutU32(msg, 12, kHeaderSize);
  PutU32(msg, 16, kHeaderSize);
  PutU32(msg, 20, static_cast<std::uint32_t>(block.size()));
  // 24..39: subsystem hash, device type hash, tag bloom filter: all zero.
  msg += block;
  return msg;
}

Status SendUevent(std::string_view message, const SendOptions& options) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));

  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = 0;
  dst.nl_groups = options.groups;
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (options.uid) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred cred{::getpid(), *options.uid, ::getgid()};
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return Fail(fmt::format("sendmsg: {}", std::strerror(err)));
  return {};
}

}  // namespace pelorix::platform::udev

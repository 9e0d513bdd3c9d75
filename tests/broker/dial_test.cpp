#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "platform/amqp/socket.h"

namespace pelorix::platform::amqp::internal {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port. Listening, the kernel completes
// connections to it; not listening, it refuses them (and holds the port so
// that nothing else takes it).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_.Get(), 8), 0);
    }
    EXPECT_EQ(::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  TcpAddress Address() const {
    TcpAddress t;
    auto* a = reinterpret_cast<sockaddr_in*>(&t.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port_));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.length = sizeof(sockaddr_in);
    return t;
  }
  // Whether a connection made to this port is waiting to be accepted.
  bool WasDialled() const {
    UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return c.Valid();
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

int PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// The addresses a broker's name resolved to are dialled in turn until one
// takes the connection (a chain may put its nodes behind one name, with no
// balancer). The resolver's answer is given here as the ports below.
TEST(ConnectFirst, TriesEveryAddressOfTheNameInTurn) {
  struct Case {
    const char* name;
    std::vector<bool> listening;  // one loopback port per address, in the resolver's order
    int taken_by;                 // index of the address that takes the dial, -1 for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the first refuses, the second takes it", {false, true}, 1, ""},
      {"two refuse, the third takes it", {false, false, true}, 2, ""},
      {"the first that takes it ends the dial", {true, true}, 0, ""},
      {"every address refuses", {false, false}, -1, "connect brokers.example:5672: Connection refused"},
      {"the name has no address", {}, -1, "connect brokers.example:5672: no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LoopbackPort>> ports;
    std::vector<TcpAddress> addresses;
    for (bool l : c.listening) {
      ports.push_back(std::make_unique<LoopbackPort>(l));
      addresses.push_back(ports.back()->Address());
    }
    FakeClock clock;
    auto fd = ConnectFirst(clock, addresses, "brokers.example:5672", clock.Now() + 10s, -1);
    if (c.taken_by < 0) {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    EXPECT_EQ(PeerPort(fd->Get()), ports[static_cast<std::size_t>(c.taken_by)]->port());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (c.listening[i]) {
        EXPECT_EQ(ports[i]->WasDialled(), i == static_cast<std::size_t>(c.taken_by)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace pelorix::platform::amqp::internal

#pragma once

// Sockets of the dial: the TCP connect and readiness waits, interruptible by
// a cancellation descriptor. Internal to the AMQP client.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "platform/amqp/amqp.h"

namespace pelorix::platform::amqp::internal {

// Milliseconds for poll(): rounded up, at most 5 s, 0 when past.
int PollTimeoutMs(std::chrono::steady_clock::duration d);

bool IsIpLiteral(const std::string& host);

// Waits until `fd` is ready for `events`, the deadline passes (0) or `cancel_fd`
// becomes readable (-1). 1 when ready.
int WaitFd(const Clock& clock, int fd, short events, TimePoint deadline, int cancel_fd);

// One address a broker's host name resolved to.
struct TcpAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Every address of host:port, in the resolver's order (a chain may put all
// its broker nodes behind one name).
Expected<std::vector<TcpAddress>> ResolveTcp(const URI& uri);

// A non-blocking TCP connection to the first of `addresses` that takes it,
// tried in turn, each with its share of the time left; interruptible by
// `cancel_fd`. `host_port` names the broker in the error.
Expected<UniqueFd> ConnectFirst(const Clock& clock, const std::vector<TcpAddress>& addresses,
                                const std::string& host_port, TimePoint deadline, int cancel_fd);

// A non-blocking TCP connection to host:port: ResolveTcp, then ConnectFirst.
Expected<UniqueFd> ConnectTcp(const Clock& clock, const URI& uri, TimePoint deadline, int cancel_fd);

}  // namespace pelorix::platform::amqp::internal

#pragma once

// Sockets of the dial: the TCP connect and readiness waits, interruptible by
// a cancellation descriptor. Internal to the AMQP client.

#include <chrono>
#include <string>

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

// A non-blocking TCP connection to host:port, interruptible by `cancel_fd`.
Expected<UniqueFd> ConnectTcp(const Clock& clock, const URI& uri, TimePoint deadline, int cancel_fd);

}  // namespace pelorix::platform::amqp::internal

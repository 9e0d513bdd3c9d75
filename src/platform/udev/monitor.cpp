/*
 * Runs a thread that reads device events from a uevent socket and passes the matching ones, along
 * with errors, to a consumer through a Handoff. Each pass of Run waits in poll, sizes and reads
 * one message, checks its sender, parses it and applies the matcher. The hand-over blocks until
 * the consumer takes the item, so a slow consumer holds up reading. Stop can end either wait: the
 * eventfd wakes poll, and the stop token wakes the hand-over.
 */
#include "platform/udev/monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace pelorix::platform::udev {
namespace {

Error Errno(int err) { return Error(std::strerror(err)); }

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

Expected<std::unique_ptr<Monitor>> Monitor::Start(const UeventConnection& conn, Matcher matcher, Handoff& handoff) {
  auto socket = conn.Socket();
  if (!socket) return Fail("uevent connection is not open");
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  std::unique_ptr<Monitor> m(new Monitor(std::move(socket), stop_fd, std::move(matcher), handoff));
  // The thread keeps a raw pointer to the Monitor. The object stays at its heap address when the
  // unique_ptr moves, and the destructor joins the thread before the members go away.
  m->thread_ = std::jthread([mon = m.get()](std::stop_token stop) { mon->Run(std::move(stop)); });
  return m;
}

// The handoff is held by reference and must outlive the monitor.
Monitor::Monitor(std::shared_ptr<const UeventSocket> socket, int stop_fd, Matcher matcher, Handoff& handoff)
    : socket_(std::move(socket)), stop_fd_(stop_fd), matcher_(std::move(matcher)), handoff_(handoff) {}

Monitor::~Monitor() {
  Stop();
  ::close(stop_fd_);
}

void Monitor::Stop() {
  // Held through the join, so a concurrent second caller returns only after the thread has ended,
  // finding it no longer joinable.
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure here would
  // only leave the poll to the stop token check after the next message.
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

bool Monitor::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(finished_mu_);
  return finished_cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void Monitor::Finish() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // finished_ and going to sleep.
    std::lock_guard<std::mutex> lock(finished_mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void Monitor::Run(std::stop_token stop) {
  const int fd = socket_->fd();
  const std::size_t page = PageSize();
  std::vector<char> buf;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];

  // Reports an error that ends the monitor.
  const auto fatal = [&](std::string_view prefix, int err) {
    // Blocks until the consumer takes the error or a stop is requested, so Finish runs only after
    // that.
    handoff_.PutError(Error::Wrap(prefix, Errno(err)), stop);
  };

  while (!stop.stop_requested()) {
    // Wait for a message or the stop request.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fatal("Unable to check available uevent, err: ", errno);
      break;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) break;
    if (fds[0].revents == 0) continue;

    // Peek at the next message, growing the buffer until it holds it whole.
    buf.resize(page);
    ssize_t peeked;
    // MSG_PEEK leaves the message queued while its size is found. The buffer must end up larger
    // than the message, as a completely filled one could mean a cut-off text: with 4096-byte
    // pages, a message of 4096 or 5000 bytes is peeked again with 8192.
    for (;;) {
      peeked = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (peeked < 0 || static_cast<std::size_t>(peeked) < buf.size()) break;
      buf.resize(buf.size() + page);
    }
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // nothing there after all
      fatal("Unable to check available uevent, err: ", errno);
      break;
    }

    // Read it, with the sender's credentials.
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      fatal("Unable to read uevent, err: ", errno);
      break;
    }

    std::optional<ucred> cred;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred u;
        // Copied out because the control data need not be aligned for a ucred.
        std::memcpy(&u, CMSG_DATA(c), sizeof u);
        cred = u;
      }
    }
    if (!cred) {
      log::Line("Dropped uevent without sender credentials");
      continue;
    }
    // Checked before parsing, so the text of a non-root sender never reaches ParseUevent or the
    // consumer.
    if (cred->uid != 0) {
      log::Printf("Dropped uevent from non-root sender uid {}", cred->uid);
      continue;
    }

    auto event = ParseUevent(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    // A message that does not parse costs only itself: the error is handed over and reading goes
    // on, unlike the socket errors above, which end the loop.
    if (!event) {
      if (!handoff_.PutError(Error::Wrap("Unable to parse uevent, err: ", std::move(event.error())), stop)) break;
      continue;
    }
    if (!matcher_.Match(*event)) continue;
    if (!handoff_.PutEvent(std::move(*event), stop)) break;
  }
  // A requested stop and a fatal error both lead here, so WaitFinished alone does not tell which
  // of them ended the thread.
  Finish();
}

}  // namespace pelorix::platform::udev

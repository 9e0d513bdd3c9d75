// The I/O loop: polling, commands, timers (heartbeat, liveness), sending
// through the output buffer, and the watchdog of a send that makes no progress.

#include "platform/amqp/core.h"

namespace pelorix::platform::amqp {

// The promise is fulfilled once on either path and before the loop starts, so whoever holds the
// future learns the outcome of the dial without waiting for the connection to end.
void Core::ThreadMain(const URI& uri, const CancelToken* cancel, std::promise<Status> ready) {
  io_thread_id_ = std::this_thread::get_id();
  // The mask also passes to the watchdog thread started in Run(). FlushOut() has MSG_NOSIGNAL for
  // its own sends; this covers writes made inside the library, which then fail with an error.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Status st = Connect(uri, cancel != nullptr ? cancel->fd() : -1);
  if (!st) {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    {
      // The dead state and the close reason are in place before the promise is set, so a caller
      // woken by the failure already sees both.
      MutexLock lock(mu_);
      dead_ = true;
    }
    closed_.Set(st.error());
    ready.set_value(std::move(st));
    return;
  }
  open_ = true;
  ready.set_value({});
  Run();
}

void Core::Run() {
  // Plain TCP never blocks in a send (the output buffer); only the library's
  // own TLS writes need watching from another thread.
  std::thread watchdog;
  if (!Buffered()) watchdog = std::thread([this] { Watchdog(); });
  // The library may have read frames together with the last bytes of the dial. poll() knows
  // nothing of those, so the first round drains them before it sleeps.
  bool readable = amqp_data_in_buffer(conn_) != 0;
  while (!ended_) {
    if (readable) {
      // Bytes from the broker are a sign of life; the library consumes
      // heartbeat frames itself, so frames alone would not show them.
      last_rx_ = clock_.Now();
      Drain();
      if (ended_) break;
    }
    RunCommands();
    if (ended_) break;
    Timers();
    if (ended_) break;
    amqp_maybe_release_buffers(conn_);
    readable = PollOnce();
  }
  {
    // Set under the lock, so the watchdog cannot check the flag, miss the notify and sleep on. The
    // join comes before Finish(), which therefore never runs beside a thread that might still shut
    // the socket down.
    MutexLock lock(wd_mu_);
    wd_stop_ = true;
  }
  wd_cv_.notify_all();
  if (watchdog.joinable()) watchdog.join();
  Finish();
}

bool Core::PollOnce() {
  TimePoint next = TimePoint::max();
  // Timers() sends no heartbeat while output is pending. Counting its deadline here anyway would
  // leave a time in the past, and poll() would return at once, round after round.
  if (heartbeat_ > 0 && !OutputStuckOrPending()) next = std::min(next, last_tx_ + heartbeat_gap_);
  if (liveness_ > 0ms) next = std::min(next, last_rx_ + liveness_);
  if (closing_) next = std::min(next, close_deadline_);
  // POLLOUT is asked for only with bytes to send: an idle socket is nearly always writable and
  // would keep the loop spinning.
  const bool out = Buffered() && OutPending() > 0;
  if (out) next = std::min(next, out_progress_ + WatchdogLimit());
  const TimePoint now = clock_.Now();
  const int timeout = next == TimePoint::max() ? 5000 : PollTimeoutMs(next - now);
  pollfd fds[2] = {{amqp_get_sockfd(conn_), static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0},
                   {efd_.Get(), POLLIN, 0}};
  const int r = ::poll(fds, 2, timeout);
  if (r <= 0) return false;
  if ((fds[1].revents & POLLIN) != 0) {
    // Reading resets the eventfd counter; otherwise it would stay readable and no later poll()
    // would sleep. The commands themselves run in the next round.
    std::uint64_t v;
    [[maybe_unused]] const ssize_t n = ::read(efd_.Get(), &v, sizeof v);
  }
  if ((fds[0].revents & POLLOUT) != 0) FlushOut();
  // Error and hang-up bits count as readable too, so that Drain() reads the socket and meets the
  // failure.
  return (fds[0].revents & ~POLLOUT) != 0;
}

bool Core::InputWaiting() {
  if (amqp_data_in_buffer(conn_) != 0 || amqp_frames_enqueued(conn_) != 0) return true;
  pollfd p{amqp_get_sockfd(conn_), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void Core::Drain() {
  for (;;) {
    amqp_frame_t frame{};
    timeval tv{0, 0};
    const int r = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
    if (r == AMQP_STATUS_TIMEOUT) return;
    if (r != AMQP_STATUS_OK) {
      Lost(LibraryError(r));
      return;
    }
    Dispatch(frame);
    if (ended_) return;
    // Plain TCP: what the library has not buffered is still in the socket,
    // and poll() reports it. (TLS may hold decrypted bytes: read on.)
    if (!tls_ && !amqp_data_in_buffer(conn_) && !amqp_frames_enqueued(conn_)) return;
  }
}

void Core::RunCommands() {
  // The batch runs without mu_ held, so a command may take the lock itself. Commands queued
  // meanwhile wait for a later round.
  std::deque<Command> batch;
  {
    MutexLock lock(mu_);
    batch.swap(commands_);
    wake_pending_ = false;
  }
  while (!batch.empty()) {
    if (ended_) {
      // Finish() runs what is left with alive = false.
      MutexLock lock(mu_);
      // Walking backwards while pushing to the front keeps the order: with B and C left and D
      // queued since, C goes in first, then B, giving B, C, D.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) commands_.push_front(std::move(*it));
      return;
    }
    Command c = std::move(batch.front());
    batch.pop_front();
    c(true);
  }
}

void Core::Timers() {
  const TimePoint now = clock_.Now();
  if (closing_ && now >= close_deadline_) {
    End(std::nullopt);
    return;
  }
  if (liveness_ > 0ms && now - last_rx_ >= liveness_) {
    // This thread may have been busy sending for longer than the liveness
    // period: what the broker sent meanwhile is waiting to be read, and it
    // is the sign of life that counts.
    if (!InputWaiting()) {
      Lost(LibraryError(AMQP_STATUS_HEARTBEAT_TIMEOUT),
           fmt::format("nothing heard from the broker for {} ms", liveness_.count()));
      return;
    }
    last_rx_ = now;
    Drain();
    if (ended_) return;
  }
  // Drain() above may have sent something, which puts out_progress_ and last_tx_ later than `now`.
  // The differences are then negative and neither limit fires.
  if (Buffered() && OutPending() > 0 && now - out_progress_ >= WatchdogLimit()) {
    Lost(LibraryError(AMQP_STATUS_SOCKET_ERROR),
         fmt::format("a send made no progress for {} ms", WatchdogLimit().count()));
    return;
  }
  // While output is pending a heartbeat would only queue up behind it.
  if (heartbeat_ > 0 && !OutputStuckOrPending() && now - last_tx_ >= heartbeat_gap_) {
    if (Buffered()) {
      std::string frame;
      PutFrame(frame, AMQP_FRAME_HEARTBEAT, 0, {});
      const int r = Enqueue(std::move(frame));
      if (r != AMQP_STATUS_OK) Lost(LibraryError(r));
      return;
    }
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    const int r = Sending([&] { return amqp_send_frame(conn_, &hb); });
    if (r != AMQP_STATUS_OK) Lost(LibraryError(r));
  }
}

// On the buffered path OK means queued, not written, and a failed status has already gone to
// Lost() when the caller gets it.
int Core::SendMethodStatus(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
  if (!Buffered()) return Sending([&] { return amqp_send_method(conn_, channel, id, decoded); });
  std::string frame;
  int r = EncodeMethod(frame, channel, id, decoded);
  if (r == AMQP_STATUS_OK) r = Enqueue(std::move(frame));
  if (r != AMQP_STATUS_OK) Lost(LibraryError(r));
  return r;
}

// Adds 8 bytes around the payload: type (1), channel (2), size (4) and end mark (1). A heartbeat,
// with its empty payload, is exactly those 8 bytes.
void Core::PutFrame(std::string& out, std::uint8_t type, std::uint16_t channel, std::string_view payload) {
  out.push_back(static_cast<char>(type));
  Put16(out, channel);
  Put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  out.push_back(static_cast<char>(AMQP_FRAME_END));
}

int Core::EncodeMethod(std::string& out, std::uint16_t channel, amqp_method_number_t id, void* decoded) {
  // The arguments are encoded behind a gap of 4 bytes, which the method id then fills. The
  // replacement is as long as the gap, so the encoded arguments do not move. On an encoding error
  // `out` is left untouched.
  std::string& buf = Scratch();
  amqp_bytes_t args{buf.size() - 4, buf.data() + 4};
  const int n = amqp_encode_method(id, decoded, args);
  if (n < 0) return n;
  std::string head;
  Put32(head, id);
  buf.replace(0, 4, head);
  PutFrame(out, AMQP_FRAME_METHOD, channel, std::string_view(buf.data(), 4 + static_cast<std::size_t>(n)));
  return AMQP_STATUS_OK;
}

int Core::EncodeContent(std::string& out, std::uint16_t channel, amqp_basic_properties_t* props,
                        std::string_view body) {
  std::string& buf = Scratch();
  // The gap of 12 bytes takes the class (2), the weight (2) and the body size (8), the last
  // written as two halves.
  amqp_bytes_t encoded{buf.size() - 12, buf.data() + 12};
  const int n = amqp_encode_properties(AMQP_BASIC_CLASS, props, encoded);
  if (n < 0) return n;
  std::string head;
  Put16(head, AMQP_BASIC_CLASS);
  Put16(head, 0);  // weight
  Put32(head, static_cast<std::uint32_t>(static_cast<std::uint64_t>(body.size()) >> 32));
  Put32(head, static_cast<std::uint32_t>(body.size() & 0xffffffffu));
  buf.replace(0, 12, head);
  PutFrame(out, AMQP_FRAME_HEADER, channel, std::string_view(buf.data(), 12 + static_cast<std::size_t>(n)));
  // The limit covers the whole frame, so 8 bytes go to the framing; it must be above 8. With
  // 131072 a body of 200000 bytes becomes frames of 131064 and 68936, and the reserve adds 2 * 8.
  // An empty body gets a header frame only.
  const std::size_t max = static_cast<std::size_t>(frame_max_.load()) - 8;
  out.reserve(out.size() + body.size() + (body.size() / max + 1) * 8);
  for (std::size_t at = 0; at < body.size(); at += max) {
    PutFrame(out, AMQP_FRAME_BODY, channel, body.substr(at, max));
  }
  return AMQP_STATUS_OK;
}

int Core::Enqueue(std::string bytes, Written written) {
  if (ended_) return AMQP_STATUS_SOCKET_CLOSED;
  const TimePoint now = clock_.Now();
  // The stall clock starts with the first pending byte. Without this, the idle time since the last
  // write would count as a stall.
  if (OutPending() == 0) out_progress_ = now;
  out_queued_ += bytes.size();
  if (out_.empty()) {
    out_ = std::move(bytes);
  } else {
    out_ += bytes;
  }
  // The mark is a running total over the life of the connection, not an offset into out_: 50 bytes
  // queued after 100 wait for out_written_ to reach 150. FlushOut() below may call `written`
  // before this method returns.
  if (written) out_waiters_.push_back({out_queued_, std::move(written)});
  last_tx_ = now;
  // A write failure ends the connection; `written` then learns it from Finish().
  FlushOut();
  return AMQP_STATUS_OK;
}

void Core::FlushOut() {
  const int fd = amqp_get_sockfd(conn_);
  while (OutPending() > 0) {
    const ssize_t n = ::send(fd, out_.data() + out_head_, OutPending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_head_ += static_cast<std::size_t>(n);
      out_written_ += static_cast<std::uint64_t>(n);
      out_progress_ = clock_.Now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket leaves the loop but not the method: waiters whose bytes did go out must still
    // be told. The rest follows when PollOnce() sees POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Lost(LibraryError(AMQP_STATUS_SOCKET_ERROR));
    return;
  }
  if (OutPending() == 0) {
    out_.clear();
    out_head_ = 0;
  } else if (out_head_ >= (1u << 20) && out_head_ * 2 >= out_.size()) {
    out_.erase(0, out_head_);
    out_head_ = 0;
  }
  while (!out_waiters_.empty() && out_waiters_.front().first <= out_written_) {
    // Taken off the queue before the call, because the callback may enqueue again and re-enter
    // this method.
    Written w = std::move(out_waiters_.front().second);
    out_waiters_.pop_front();
    w({});
  }
}

void Core::Watchdog() {
  const std::chrono::milliseconds limit = WatchdogLimit();
  // Four looks per limit, at least one a second: a limit of 2000 ms gives a tick of 500 ms, one of
  // 10 s a tick of 1000 ms.
  const std::chrono::milliseconds tick = std::min<std::chrono::milliseconds>(1000ms, limit / 4);
  MutexLock lock(wd_mu_);
  TimePoint progress{};
  for (;;) {
    wd_mu_.AwaitFor(wd_cv_, this, &Core::WatchdogStopped, tick);
    if (wd_stop_) return;
    if (!wd_in_send_ || wd_fd_ < 0) continue;
    const TimePoint now = clock_.Now();
    int outq = 0;
    // The sender is blocked inside the library, so progress is read from the kernel: a change in
    // the unsent byte count shows that data still moves.
    if (::ioctl(wd_fd_, SIOCOUTQ, &outq) == 0 && outq != wd_outq_) {
      wd_outq_ = outq;
      progress = now;
    }
    // `progress` outlives a single send, so the later of the two times counts. The shutdown makes
    // the blocked write return, while the descriptor stays open for its owner to close.
    if (now - std::max(progress, wd_since_) >= limit) {
      ::shutdown(wd_fd_, SHUT_RDWR);
      wd_fd_ = -1;
      wd_broke_off_ = true;
    }
  }
}

}  // namespace pelorix::platform::amqp

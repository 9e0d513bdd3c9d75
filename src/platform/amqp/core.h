#pragma once

// The state of one AMQP connection, owned by its I/O thread: the handshake
// (handshake.cpp), the channel state machine and the frames it receives
// (channels.cpp), and the loop with its timers and output (loop.cpp).
// Internal to the AMQP client.

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/codec.h"
#include "platform/amqp/socket.h"

namespace pelorix::platform::amqp {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kReplySuccess = 200;
// Heartbeats never go out closer together than this, whatever the interval.
constexpr std::chrono::milliseconds kMinHeartbeatGap{250};
// What the library reports when the broker answers with its own protocol header.
constexpr std::uint8_t kProtocolHeaderFrame = 'A';

}  // namespace

namespace internal {
// One-shot close notification that keeps its reason for late callers.
class Latch {
 public:
  void Set(CloseReason reason) {
    std::vector<std::move_only_function<void()>> listeners;
    {
      MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      reason_ = std::move(reason);
      listeners.swap(listeners_);
    }
    cv_.notify_all();
    for (auto& l : listeners) l();
  }
  // Calls `listener` once the latch is set: right here when it is already,
  // otherwise on the thread that sets it. It must not block.
  void OnSet(std::move_only_function<void()> listener) {
    {
      MutexLock lock(mu_);
      if (!done_) {
        listeners_.push_back(std::move(listener));
        return;
      }
    }
    listener();
  }
  bool IsSet() const {
    MutexLock lock(mu_);
    return done_;
  }
  CloseReason Wait() const {
    MutexLock lock(mu_);
    mu_.Await(cv_, this, &Latch::Done);
    return reason_;
  }
  std::optional<CloseReason> WaitUntil(TimePoint deadline) const {
    MutexLock lock(mu_);
    if (!mu_.AwaitUntil(cv_, this, &Latch::Done, deadline)) return std::nullopt;
    return reason_;
  }

 private:
  bool Done() const REQUIRES(mu_) { return done_; }

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ GUARDED_BY(mu_) = false;
  CloseReason reason_ GUARDED_BY(mu_);
  std::vector<std::move_only_function<void()>> listeners_ GUARDED_BY(mu_);
};

}  // namespace internal
using internal::Bytes;
using internal::ConnectTcp;
using internal::FromAmqp;
using internal::IsIpLiteral;
using internal::Latch;
using internal::LibraryError;
using internal::PollTimeoutMs;
using internal::String;
using internal::TableBuilder;
using internal::ToAmqp;
using internal::UnexpectedCommand;
using internal::UnexpectedFrame;
using internal::WaitFd;

// ---------------------------------------------------------------------------
// Core: the state of one connection, owned by its I/O thread.

struct ClientChannel::Shared {
  Shared(std::uint16_t n, std::uint64_t g) : number(n), generation(g) {}
  const std::uint16_t number;
  const std::uint64_t generation;
  std::atomic<bool> open{false};
  Latch closed;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Command = std::move_only_function<void(bool alive)>;
  using Written = std::move_only_function<void(Status)>;
  using Confirmed = std::move_only_function<void(Status)>;
  using Shared = ClientChannel::Shared;

  explicit Core(DialSettings settings)
      : settings_(std::move(settings)), clock_(settings_.clock != nullptr ? *settings_.clock : SystemClock()) {
    efd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!efd_.Valid()) std::abort();
  }

  // ---- any thread

  // Runs `c` on the I/O thread (alive = true), or right here with alive = false
  // once the connection has ended.
  void Post(Command c) {
    bool wake = false;
    std::optional<Command> refused;
    {
      MutexLock lock(mu_);
      if (dead_) {
        refused = std::move(c);
      } else {
        commands_.push_back(std::move(c));
        wake = !wake_pending_;
        wake_pending_ = true;
      }
    }
    if (refused) {
      (*refused)(false);
      return;
    }
    if (wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(efd_.Get(), &one, sizeof one);
    }
  }

  // Runs fn(promise) on the I/O thread and waits for the promised result, at
  // most DialSettings::rpc_timeout when `bounded`: a broker that does not
  // answer (blocked by a resource alarm, say) must not hold the caller. What
  // was sent stays sent; its late answer is matched and dropped.
  template <class T, class F>
  Expected<T> Call(F fn, bool bounded = true) {
    return CallFor<T>(std::move(fn), bounded ? std::optional(settings_.rpc_timeout) : std::nullopt);
  }
  // Call with a wait of its own (none: unbounded).
  template <class T, class F>
  Expected<T> CallFor(F fn, std::optional<std::chrono::milliseconds> wait) {
    if (std::this_thread::get_id() == io_thread_id_.load()) std::abort();  // would wait for itself
    std::promise<Expected<T>> promise;
    std::future<Expected<T>> result = promise.get_future();
    Post([fn = std::move(fn), promise = std::move(promise)](bool alive) mutable {
      if (!alive) {
        promise.set_value(std::unexpected(NotOpenError()));
        return;
      }
      fn(std::move(promise));
    });
    if (wait && result.wait_for(*wait) != std::future_status::ready) {
      return Fail(fmt::format("no answer from the broker within {} ms", wait->count()));
    }
    return result.get();
  }

  bool Blocked() const { return blocked_.load(); }

  Latch closed_;
  std::atomic<bool> open_{false};
  std::atomic<int> channel_max_{0};
  std::atomic<int> frame_max_{0};
  std::atomic<int> heartbeat_{0};
  std::atomic<std::size_t> channels_in_use_{0};
  std::atomic<std::uint64_t> channels_opened_{0};
  std::atomic<std::thread::id> io_thread_id_{};
  // connection.blocked received and not yet lifted.
  std::atomic<bool> blocked_{false};

  // ---- I/O thread

  void ThreadMain(const URI& uri, const CancelToken* cancel, std::promise<Status> ready);

  // ---- commands (I/O thread)

  void OpenChannel(std::promise<Expected<std::shared_ptr<ClientChannel>>> p);

  void CloseChannel(const std::shared_ptr<Shared>& sh, std::promise<Status> p);

  void CloseConnection(std::promise<Status> p);

  void QueueDeclare(const std::shared_ptr<Shared>& sh, const std::string& name, const QueueFlags& f, const Table& args,
                    std::promise<Expected<QueueInfo>> p);

  void QueueDelete(const std::shared_ptr<Shared>& sh, const std::string& name, bool if_unused, bool if_empty,
                   std::promise<Expected<std::uint32_t>> p);

  void Qos(const std::shared_ptr<Shared>& sh, std::uint32_t size, std::uint16_t count, bool global,
           std::promise<Status> p);

  void Consume(const std::shared_ptr<Shared>& sh, const std::string& queue, const std::string& tag,
               const ConsumeFlags& f, const Table& args, std::promise<Expected<std::shared_ptr<Subscription>>> p);

  // An error when the publish could not be sent; otherwise `written` gets
  // the result once the whole message has been handed to the socket (or the
  // connection ended first), and `confirmed` (only on a channel in confirm
  // mode) the broker's verdict on it, or the error that ended the channel
  // first. Neither is called when this returns an error.
  Status Publish(const std::shared_ptr<Shared>& sh, const std::string& exchange, const std::string& key, bool mandatory,
                 bool immediate, const Properties& props, const std::string& body, Written written,
                 Confirmed confirmed = nullptr);

  void ConfirmSelect(const std::shared_ptr<Shared>& sh, std::promise<Status> p);

  // Runs `publish` now, or, while the broker has blocked this connection,
  // once it lifts the block (in the order they came). A publish sent to a
  // blocked connection would stop the broker reading anything else from it.
  void WhenUnblocked(Command publish);

  Status Ack(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool multiple);

  Status Reject(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool requeue);

 private:
  enum class ChState { kOpening, kOpen, kClosing };

  struct Pending {
    amqp_method_number_t expect;
    // Exactly one of reply / error is set.
    std::move_only_function<void(const amqp_method_t* reply, const Error* error)> done;
  };

  struct Content {
    bool deliver = true;  // false: basic.return, consumed and dropped
    Delivery delivery;
    std::uint64_t size = 0;
    bool have_header = false;
  };

  struct ChannelState {
    std::shared_ptr<Shared> shared;
    std::weak_ptr<ClientChannel> handle;
    ChState state = ChState::kOpening;
    std::deque<Pending> pending;
    std::map<std::string, std::shared_ptr<Subscription>> consumers;
    std::optional<Content> content;
    bool close_ok_due = false;
    std::optional<std::promise<Status>> on_closed;
    // Confirm mode: set when confirm.select goes out, as the broker counts
    // the publishes that follow it on the wire from 1.
    bool confirm = false;
    std::uint64_t next_seq = 1;
    // Publishes waiting for the broker's basic.ack / basic.nack, by sequence
    // number (ascending).
    std::deque<std::pair<std::uint64_t, Confirmed>> unconfirmed;
  };

  // ---- connect and handshake

  Status Connect(const URI& uri, int cancel_fd);

  Expected<amqp_frame_t> HandshakeFrame(TimePoint deadline, int cancel_fd);

  static bool IsMethod(const amqp_frame_t& f, amqp_method_number_t id) {
    return f.frame_type == AMQP_FRAME_METHOD && f.channel == 0 && f.payload.method.id == id;
  }

  // Answers a connection.close received during the handshake.
  void AnswerCloseIfAny(const Expected<amqp_frame_t>& f);

  Status Handshake(const URI& uri, int cancel_fd);

  // ---- the loop

  void Run();

  bool PollOnce();

  bool InputWaiting();

  void Drain();

  void RunCommands();

  void Timers();

  // ---- sending

  template <class F>
  int Sending(F&& send) {
    if (ended_) return AMQP_STATUS_SOCKET_CLOSED;
    {
      MutexLock lock(wd_mu_);
      wd_in_send_ = true;
      wd_fd_ = amqp_get_sockfd(conn_);
      wd_since_ = clock_.Now();
      wd_outq_ = -1;
    }
    const int r = send();
    bool broken_off;
    {
      MutexLock lock(wd_mu_);
      wd_in_send_ = false;
      broken_off = wd_broke_off_;
      wd_broke_off_ = false;
    }
    if (r == AMQP_STATUS_OK) {
      last_tx_ = clock_.Now();
    } else if (broken_off) {
      Lost(LibraryError(r), fmt::format("a send made no progress for {} ms", WatchdogLimit().count()));
    } else {
      Lost(LibraryError(r));
    }
    return r;
  }

  int SendMethodStatus(std::uint16_t channel, amqp_method_number_t id, void* decoded);

  bool SendMethod(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
    return SendMethodStatus(channel, id, decoded) == AMQP_STATUS_OK;
  }

  // ---- the output buffer (plain TCP)
  //
  // Frames are encoded here and queued; the loop writes them as the socket
  // takes them (POLLOUT), so a slow or stalled link never stops it from
  // reading, answering and timing. Over TLS the library's own (blocking)
  // writes are used, watched by the send watchdog.

  bool Buffered() const { return !tls_; }

  static void Put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  static void Put32(std::string& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v >> 16));
    Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  }
  static void PutFrame(std::string& out, std::uint8_t type, std::uint16_t channel, std::string_view payload);

  std::string& Scratch() {
    scratch_.resize(static_cast<std::size_t>(frame_max_.load()));
    return scratch_;
  }

  int EncodeMethod(std::string& out, std::uint16_t channel, amqp_method_number_t id, void* decoded);

  int EncodeContent(std::string& out, std::uint16_t channel, amqp_basic_properties_t* props, std::string_view body);

  std::size_t OutPending() const { return out_.size() - out_head_; }
  bool OutputStuckOrPending() const { return Buffered() && OutPending() > 0; }

  // Queues `bytes` behind what is pending and writes what the socket takes
  // now. `written` gets the result once they are all written, or the
  // connection's end.
  int Enqueue(std::string bytes, Written written = nullptr);

  void FlushOut();

  // A send that makes no progress for the liveness period is broken off: the
  // socket is shut down (never closed under the library), the send fails.
  std::chrono::milliseconds WatchdogLimit() const { return liveness_ > 0ms ? liveness_ : 30000ms; }

  void Watchdog();
  bool WatchdogStopped() const REQUIRES(wd_mu_) { return wd_stop_; }

  // ---- receiving

  void Dispatch(const amqp_frame_t& f);

  void OnConnectionMethod(const amqp_method_t& m);

  void OnChannelMethod(std::uint16_t n, const amqp_method_t& m);

  void OnHeader(std::uint16_t n, const amqp_frame_t& f);

  void OnBody(std::uint16_t n, amqp_bytes_t fragment);

  void CompleteContent(ChannelState& cs);

  // basic.ack (ok) or basic.nack from the broker for publish `seq` (and every
  // earlier one with `multiple`).
  void OnConfirm(ChannelState& cs, std::uint64_t seq, bool multiple, bool ok);

  // ---- channel and connection ends

  ChannelState* FindOpen(const std::shared_ptr<Shared>& sh);

  // Fails the waiting requests and ends the subscriptions of a channel.
  void EndChannelUse(ChannelState& cs, const CloseReason& reason, const Error& pending_error);

  void Erase(std::map<std::uint16_t, ChannelState>::iterator it) {
    channels_.erase(it);
    channels_in_use_ = channels_.size();
  }

  std::uint16_t LowestFreeNumber() const;

  // The connection failed: everything ends with `reason`. `cause` says why in
  // words for the log when the reason's text does not.
  void Lost(Error reason, std::string cause = {});

  void SetLossCause(std::string cause) {
    MutexLock lock(mu_);
    if (loss_cause_.empty()) loss_cause_ = std::move(cause);
  }

 public:
  std::string LossCause() const {
    MutexLock lock(mu_);
    return loss_cause_;
  }

 private:
  void End(CloseReason reason);

  void Finish();

  const DialSettings settings_;
  const Clock& clock_;
  UniqueFd efd_;

  mutable Mutex mu_;
  std::deque<Command> commands_ GUARDED_BY(mu_);
  bool wake_pending_ GUARDED_BY(mu_) = false;
  bool dead_ GUARDED_BY(mu_) = false;
  std::string loss_cause_ GUARDED_BY(mu_);

  // I/O thread only.
  amqp_connection_state_t conn_ = nullptr;
  bool tls_ = false;
  std::map<std::uint16_t, ChannelState> channels_;
  std::uint64_t generation_ = 0;
  // Publishes held while the broker blocks the connection.
  std::deque<Command> held_;
  // Output buffer: bytes from out_head_ on are still to be written.
  std::string out_;
  std::size_t out_head_ = 0;
  std::uint64_t out_queued_ = 0;   // bytes queued since the start
  std::uint64_t out_written_ = 0;  // bytes written since the start
  // Last time the socket took bytes, or the buffer stopped being empty.
  TimePoint out_progress_{};
  // Called once the output counter reaches their mark.
  std::deque<std::pair<std::uint64_t, Written>> out_waiters_;
  std::string scratch_;
  bool ended_ = false;
  CloseReason end_reason_;
  bool closing_ = false;
  TimePoint close_deadline_{};
  std::optional<std::promise<Status>> close_promise_;
  TimePoint last_rx_{};
  TimePoint last_tx_{};
  std::chrono::milliseconds liveness_{0};
  std::chrono::milliseconds heartbeat_gap_{0};

  // Shared with the watchdog thread.
  Mutex wd_mu_;
  std::condition_variable wd_cv_;
  bool wd_stop_ GUARDED_BY(wd_mu_) = false;
  bool wd_in_send_ GUARDED_BY(wd_mu_) = false;
  int wd_fd_ GUARDED_BY(wd_mu_) = -1;
  int wd_outq_ GUARDED_BY(wd_mu_) = -1;
  bool wd_broke_off_ GUARDED_BY(wd_mu_) = false;
  TimePoint wd_since_ GUARDED_BY(wd_mu_){};
};

}  // namespace pelorix::platform::amqp

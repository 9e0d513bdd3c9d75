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

#include "platform/amqp/amqp.h"
#include "platform/amqp/codec.h"
#include "platform/amqp/socket.h"

namespace pelorix::platform::amqp {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

Error NotOpenError() { return Error::Coded(504, "channel/connection is not open"); }

int NegotiateHeartbeat(int proposed, int offered) {
  if (proposed > 0 && offered > 0) return std::min(proposed, offered);
  return std::max(proposed, offered);
}

int NegotiateChannelMax(int offered) { return offered == 0 ? 2047 : offered; }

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
    {
      MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      reason_ = std::move(reason);
    }
    cv_.notify_all();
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
    bool queued = false;
    {
      MutexLock lock(mu_);
      if (!dead_) {
        commands_.push_back(std::move(c));
        queued = true;
        wake = !wake_pending_;
        wake_pending_ = true;
      }
    }
    if (!queued) {
      c(false);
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
    if (bounded && result.wait_for(settings_.rpc_timeout) != std::future_status::ready) {
      return Fail(fmt::format("no answer from the broker within {} ms", settings_.rpc_timeout.count()));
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

  void ThreadMain(URI uri, const CancelToken* cancel, std::promise<Status> ready) {
    io_thread_id_ = std::this_thread::get_id();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Status st = Connect(uri, cancel != nullptr ? cancel->fd() : -1);
    if (!st) {
      if (conn_ != nullptr) amqp_destroy_connection(conn_);
      conn_ = nullptr;
      {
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

  // ---- commands (I/O thread)

  void OpenChannel(std::promise<Expected<std::shared_ptr<ClientChannel>>> p) {
    if (closing_) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    const std::uint16_t n = LowestFreeNumber();
    if (n == 0) {
      p.set_value(std::unexpected(Error::Coded(504, "channel id space exhausted")));
      return;
    }
    ChannelState& cs = channels_[n];
    cs.shared = std::make_shared<Shared>(n, ++generation_);
    cs.state = ChState::kOpening;
    channels_in_use_ = channels_.size();
    cs.pending.push_back(
        {AMQP_CHANNEL_OPEN_OK_METHOD, [this, n, p = std::move(p)](const amqp_method_t*, const Error* e) mutable {
           if (e != nullptr) {
             p.set_value(std::unexpected(*e));
             return;
           }
           ChannelState& c = channels_.at(n);
           c.state = ChState::kOpen;
           c.shared->open = true;
           auto handle = std::shared_ptr<ClientChannel>(new ClientChannel(shared_from_this(), c.shared));
           c.handle = handle;
           p.set_value(std::move(handle));
         }});
    amqp_channel_open_t m{};
    m.out_of_band = amqp_empty_bytes;
    ++channels_opened_;
    SendMethod(n, AMQP_CHANNEL_OPEN_METHOD, &m);
  }

  void CloseChannel(const std::shared_ptr<Shared>& sh, std::promise<Status> p) {
    ChannelState* cs = FindOpen(sh);
    if (cs == nullptr) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    cs->state = ChState::kClosing;
    cs->close_ok_due = true;
    cs->on_closed = std::move(p);
    sh->open = false;
    EndChannelUse(*cs, std::nullopt, NotOpenError());
    amqp_channel_close_t m{};
    m.reply_code = kReplySuccess;
    m.reply_text = amqp_empty_bytes;
    SendMethod(sh->number, AMQP_CHANNEL_CLOSE_METHOD, &m);
  }

  void CloseConnection(std::promise<Status> p) {
    if (closing_) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    closing_ = true;
    open_ = false;
    close_promise_ = std::move(p);
    close_deadline_ = clock_.Now() + settings_.close_timeout;
    amqp_connection_close_t m{};
    m.reply_code = kReplySuccess;
    m.reply_text = Bytes("kthxbai");
    SendMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &m);
  }

  void QueueDeclare(const std::shared_ptr<Shared>& sh, const std::string& name, const QueueFlags& f, const Table& args,
                    std::promise<Expected<QueueInfo>> p) {
    ChannelState* cs = FindOpen(sh);
    if (cs == nullptr) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    TableBuilder table(args);
    amqp_queue_declare_t m{};
    m.queue = Bytes(name);
    m.passive = f.passive;
    m.durable = f.durable;
    m.exclusive = f.exclusive;
    m.auto_delete = f.auto_delete;
    m.nowait = f.no_wait;
    m.arguments = table.table();
    if (f.no_wait) {
      p.set_value(QueueInfo{name, 0, 0});
    } else {
      cs->pending.push_back(
          {AMQP_QUEUE_DECLARE_OK_METHOD, [p = std::move(p)](const amqp_method_t* reply, const Error* e) mutable {
             if (e != nullptr) {
               p.set_value(std::unexpected(*e));
               return;
             }
             const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(reply->decoded);
             p.set_value(QueueInfo{String(ok->queue), ok->message_count, ok->consumer_count});
           }});
    }
    SendMethod(sh->number, AMQP_QUEUE_DECLARE_METHOD, &m);
  }

  void QueueDelete(const std::shared_ptr<Shared>& sh, const std::string& name, bool if_unused, bool if_empty,
                   std::promise<Expected<std::uint32_t>> p) {
    ChannelState* cs = FindOpen(sh);
    if (cs == nullptr) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    amqp_queue_delete_t m{};
    m.queue = Bytes(name);
    m.if_unused = if_unused;
    m.if_empty = if_empty;
    cs->pending.push_back(
        {AMQP_QUEUE_DELETE_OK_METHOD, [p = std::move(p)](const amqp_method_t* reply, const Error* e) mutable {
           if (e != nullptr) {
             p.set_value(std::unexpected(*e));
             return;
           }
           p.set_value(static_cast<const amqp_queue_delete_ok_t*>(reply->decoded)->message_count);
         }});
    SendMethod(sh->number, AMQP_QUEUE_DELETE_METHOD, &m);
  }

  void Qos(const std::shared_ptr<Shared>& sh, std::uint32_t size, std::uint16_t count, bool global,
           std::promise<Status> p) {
    ChannelState* cs = FindOpen(sh);
    if (cs == nullptr) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    amqp_basic_qos_t m{};
    m.prefetch_size = size;
    m.prefetch_count = count;
    m.global = global;
    cs->pending.push_back({AMQP_BASIC_QOS_OK_METHOD, [p = std::move(p)](const amqp_method_t*, const Error* e) mutable {
                             if (e != nullptr) {
                               p.set_value(std::unexpected(*e));
                             } else {
                               p.set_value({});
                             }
                           }});
    SendMethod(sh->number, AMQP_BASIC_QOS_METHOD, &m);
  }

  void Consume(const std::shared_ptr<Shared>& sh, const std::string& queue, const std::string& tag,
               const ConsumeFlags& f, const Table& args, std::promise<Expected<std::shared_ptr<Subscription>>> p) {
    ChannelState* cs = FindOpen(sh);
    if (cs == nullptr) {
      p.set_value(std::unexpected(NotOpenError()));
      return;
    }
    if (f.no_wait && tag.empty()) {
      p.set_value(std::unexpected(Error("a consumer tag is required without a consume-ok")));
      return;
    }
    TableBuilder table(args);
    amqp_basic_consume_t m{};
    m.queue = Bytes(queue);
    m.consumer_tag = Bytes(tag);
    m.no_local = f.no_local;
    m.no_ack = f.auto_ack;
    m.exclusive = f.exclusive;
    m.nowait = f.no_wait;
    m.arguments = table.table();
    if (f.no_wait) {
      auto sub = std::make_shared<Subscription>(tag, f.max_body);
      cs->consumers[tag] = sub;
      p.set_value(std::move(sub));
    } else {
      const std::uint16_t n = sh->number;
      cs->pending.push_back({AMQP_BASIC_CONSUME_OK_METHOD, [this, n, max_body = f.max_body, p = std::move(p)](
                                                               const amqp_method_t* reply, const Error* e) mutable {
                               if (e != nullptr) {
                                 p.set_value(std::unexpected(*e));
                                 return;
                               }
                               const auto* ok = static_cast<const amqp_basic_consume_ok_t*>(reply->decoded);
                               auto sub = std::make_shared<Subscription>(String(ok->consumer_tag), max_body);
                               channels_.at(n).consumers[sub->ConsumerTag()] = sub;
                               p.set_value(std::move(sub));
                             }});
    }
    SendMethod(sh->number, AMQP_BASIC_CONSUME_METHOD, &m);
  }

  // An error when the publish could not be sent; otherwise `written` gets
  // the result once the whole message has been handed to the socket (or the
  // connection ended first).
  Status Publish(const std::shared_ptr<Shared>& sh, const std::string& exchange, const std::string& key, bool mandatory,
                 bool immediate, const Properties& props, const std::string& body, Written written) {
    if (FindOpen(sh) == nullptr) return std::unexpected(NotOpenError());
    amqp_basic_properties_t p = ToAmqp(props);
    if (!Buffered()) {
      const int r = Sending([&] {
        return amqp_basic_publish(conn_, sh->number, Bytes(exchange), Bytes(key), mandatory ? 1 : 0, immediate ? 1 : 0,
                                  &p, Bytes(body));
      });
      if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
      if (written) written({});
      return {};
    }
    amqp_basic_publish_t m{};
    m.exchange = Bytes(exchange);
    m.routing_key = Bytes(key);
    m.mandatory = mandatory ? 1 : 0;
    m.immediate = immediate ? 1 : 0;
    std::string frames;
    int r = EncodeMethod(frames, sh->number, AMQP_BASIC_PUBLISH_METHOD, &m);
    if (r == AMQP_STATUS_OK) r = EncodeContent(frames, sh->number, &p, body);
    if (r == AMQP_STATUS_OK) r = Enqueue(std::move(frames), std::move(written));
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
    return {};
  }

  // Runs `publish` now, or, while the broker has blocked this connection,
  // once it lifts the block (in the order they came). A publish sent to a
  // blocked connection would stop the broker reading anything else from it.
  void WhenUnblocked(Command publish) {
    if (blocked_ || !held_.empty()) {
      held_.push_back(std::move(publish));
      return;
    }
    publish(true);
  }

  Status Ack(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool multiple) {
    if (FindOpen(sh) == nullptr) return std::unexpected(NotOpenError());
    amqp_basic_ack_t m{};
    m.delivery_tag = tag;
    m.multiple = multiple ? 1 : 0;
    const int r = SendMethodStatus(sh->number, AMQP_BASIC_ACK_METHOD, &m);
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
    return {};
  }

  Status Reject(const std::shared_ptr<Shared>& sh, std::uint64_t tag, bool requeue) {
    if (FindOpen(sh) == nullptr) return std::unexpected(NotOpenError());
    amqp_basic_reject_t m{};
    m.delivery_tag = tag;
    m.requeue = requeue ? 1 : 0;
    const int r = SendMethodStatus(sh->number, AMQP_BASIC_REJECT_METHOD, &m);
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
    return {};
  }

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
  };

  // ---- connect and handshake

  Status Connect(const URI& uri, int cancel_fd) {
    tls_ = uri.Tls();
    conn_ = amqp_new_connection();
    if (conn_ == nullptr) return Fail("out of memory");
    const TimePoint connect_deadline = clock_.Now() + settings_.connect_timeout;
    if (uri.Tls()) {
      amqp_socket_t* s = amqp_ssl_socket_new(conn_);
      if (s == nullptr) return Fail("TLS setup failed");
      amqp_ssl_socket_set_verify_peer(s, 1);
      // The host name is checked by OpenSSL itself (DNS names and IP addresses).
      amqp_ssl_socket_set_verify_hostname(s, 0);
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(s));
      if (!settings_.tls_ca_file.empty()) {
        const int r = amqp_ssl_socket_set_cacert(s, settings_.tls_ca_file.c_str());
        if (r != AMQP_STATUS_OK)
          return Fail(fmt::format("loading {}: {}", settings_.tls_ca_file, amqp_error_string2(r)));
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return Fail("loading the system's trusted roots failed");
      }
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      const int ok = IsIpLiteral(uri.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, uri.host.c_str())
                                           : X509_VERIFY_PARAM_set1_host(param, uri.host.c_str(), 0);
      if (ok != 1) return Fail("TLS host name setup failed");
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(settings_.connect_timeout).count();
      timeval tv{static_cast<time_t>(ms / 1000000), static_cast<suseconds_t>(ms % 1000000)};
      const int r = amqp_socket_open_noblock(s, uri.host.c_str(), uri.port, &tv);
      if (r != AMQP_STATUS_OK) return Fail(fmt::format("connect {}: {}", uri.HostPort(), amqp_error_string2(r)));
      const int fd = amqp_get_sockfd(conn_);
      const int one = 1;
      if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
      auto fd = ConnectTcp(clock_, uri, connect_deadline, cancel_fd);
      if (!fd) return std::unexpected(fd.error());
      amqp_socket_t* s = amqp_tcp_socket_new(conn_);
      if (s == nullptr) return Fail("out of memory");
      amqp_tcp_socket_set_sockfd(s, fd->Release());
    }
    return Handshake(uri, cancel_fd);
  }

  Expected<amqp_frame_t> HandshakeFrame(TimePoint deadline, int cancel_fd) {
    for (;;) {
      amqp_frame_t f{};
      timeval tv{0, 0};
      const int r = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
      if (r == AMQP_STATUS_OK) {
        if (f.frame_type == AMQP_FRAME_HEARTBEAT) continue;
        return f;
      }
      if (r != AMQP_STATUS_TIMEOUT) return std::unexpected(LibraryError(r));
      const int w = WaitFd(clock_, amqp_get_sockfd(conn_), POLLIN, deadline, cancel_fd);
      if (w < 0) return Fail("dial cancelled");
      if (w == 0) return std::unexpected(LibraryError(AMQP_STATUS_TIMEOUT));
    }
  }

  static bool IsMethod(const amqp_frame_t& f, amqp_method_number_t id) {
    return f.frame_type == AMQP_FRAME_METHOD && f.channel == 0 && f.payload.method.id == id;
  }

  // Answers a connection.close received during the handshake.
  void AnswerCloseIfAny(const Expected<amqp_frame_t>& f) {
    if (f && IsMethod(*f, AMQP_CONNECTION_CLOSE_METHOD)) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
  }

  Status Handshake(const URI& uri, int cancel_fd) {
    const TimePoint deadline = clock_.Now() + settings_.handshake_timeout;
    int r = amqp_send_header(conn_);
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));

    // 1. connection.start
    auto start = HandshakeFrame(deadline, cancel_fd);
    if (!start) return std::unexpected(start.error());
    if (start->frame_type == kProtocolHeaderFrame) {
      return std::unexpected(LibraryError(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
    }
    if (!IsMethod(*start, AMQP_CONNECTION_START_METHOD)) return std::unexpected(UnexpectedCommand());
    const auto* s = static_cast<const amqp_connection_start_t*>(start->payload.method.decoded);
    if (s->version_major != 0 || s->version_minor != 9) {
      return std::unexpected(LibraryError(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
    }
    bool plain = false;
    {
      const std::string mechanisms = String(s->mechanisms);
      std::size_t pos = 0;
      while (pos <= mechanisms.size()) {
        std::size_t end = mechanisms.find(' ', pos);
        if (end == std::string::npos) end = mechanisms.size();
        if (mechanisms.compare(pos, end - pos, "PLAIN") == 0) plain = true;
        pos = end + 1;
      }
    }
    if (!plain) return std::unexpected(Error::Coded(403, "SASL could not negotiate a shared mechanism"));

    // 2. start-ok with the client properties and the PLAIN response
    const Error refused = Error::Coded(403, "username or password not allowed");
    {
      amqp_table_entry_t caps[2]{};
      caps[0].key = Bytes("connection.blocked");
      caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
      caps[0].value.value.boolean = 1;
      caps[1].key = Bytes("consumer_cancel_notify");
      caps[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
      caps[1].value.value.boolean = 1;
      amqp_table_entry_t props[4]{};
      props[0].key = Bytes("product");
      props[0].value.kind = AMQP_FIELD_KIND_UTF8;
      props[0].value.value.bytes = Bytes(settings_.product);
      props[1].key = Bytes("version");
      props[1].value.kind = AMQP_FIELD_KIND_UTF8;
      props[1].value.value.bytes = Bytes(settings_.version);
      props[2].key = Bytes("platform");
      props[2].value.kind = AMQP_FIELD_KIND_UTF8;
      props[2].value.value.bytes = Bytes("Linux");
      props[3].key = Bytes("capabilities");
      props[3].value.kind = AMQP_FIELD_KIND_TABLE;
      props[3].value.value.table.num_entries = 2;
      props[3].value.value.table.entries = caps;

      const std::string& user = uri.username ? *uri.username : settings_.default_user;
      const std::string& password = uri.password ? *uri.password : settings_.default_password;
      std::string response;
      response.reserve(user.size() + password.size() + 2);
      response.push_back('\0');
      response += user;
      response.push_back('\0');
      response += password;

      amqp_connection_start_ok_t so{};
      so.client_properties.num_entries = 4;
      so.client_properties.entries = props;
      so.mechanism = Bytes("PLAIN");
      so.response = Bytes(response);
      so.locale = Bytes("en_US");
      r = amqp_send_method(conn_, 0, AMQP_CONNECTION_START_OK_METHOD, &so);
      // The response holds the password: wipe it before it goes out of scope.
      std::fill(response.begin(), response.end(), '\0');
      if (r != AMQP_STATUS_OK) return std::unexpected(refused);
    }
    amqp_maybe_release_buffers(conn_);

    // 3. tune
    auto tune = HandshakeFrame(deadline, cancel_fd);
    if (!tune || !IsMethod(*tune, AMQP_CONNECTION_TUNE_METHOD)) {
      AnswerCloseIfAny(tune);
      return std::unexpected(refused);
    }
    const auto* t = static_cast<const amqp_connection_tune_t*>(tune->payload.method.decoded);
    const int channel_max = NegotiateChannelMax(t->channel_max);
    int frame_max = static_cast<int>(t->frame_max == 0 || t->frame_max > 0x7fffffffu ? 131072u : t->frame_max);
    if (frame_max < AMQP_FRAME_MIN_SIZE) frame_max = AMQP_FRAME_MIN_SIZE;
    const int heartbeat = NegotiateHeartbeat(static_cast<int>(settings_.heartbeat.count()), t->heartbeat);
    if (!amqp_release_buffers_ok(conn_)) return std::unexpected(UnexpectedFrame());
    // Heartbeats are ours: the library's own handling is switched off.
    r = amqp_tune_connection(conn_, channel_max, frame_max, 0);
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));
    amqp_connection_tune_ok_t tok{};
    tok.channel_max = static_cast<std::uint16_t>(channel_max);
    tok.frame_max = static_cast<std::uint32_t>(frame_max);
    tok.heartbeat = static_cast<std::uint16_t>(heartbeat);
    r = amqp_send_method(conn_, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tok);
    if (r != AMQP_STATUS_OK) return std::unexpected(LibraryError(r));

    // 4. connection.open
    amqp_connection_open_t open{};
    open.virtual_host = Bytes(uri.vhost);
    open.capabilities = amqp_empty_bytes;
    open.insist = 0;
    r = amqp_send_method(conn_, 0, AMQP_CONNECTION_OPEN_METHOD, &open);
    const Error no_vhost = Error::Coded(403, "no access to this vhost");
    if (r != AMQP_STATUS_OK) return std::unexpected(no_vhost);
    auto opened = HandshakeFrame(deadline, cancel_fd);
    if (!opened || !IsMethod(*opened, AMQP_CONNECTION_OPEN_OK_METHOD)) {
      AnswerCloseIfAny(opened);
      return std::unexpected(no_vhost);
    }
    amqp_maybe_release_buffers(conn_);

    channel_max_ = channel_max;
    frame_max_ = frame_max;
    heartbeat_ = heartbeat;
    if (heartbeat > 0) {
      // Milliseconds: in whole seconds a 1 s interval gives a gap of zero, and
      // the loop would send a heartbeat on every turn without ever sleeping.
      const std::chrono::milliseconds hb = std::chrono::seconds(heartbeat);
      liveness_ = settings_.liveness.count() > 0 ? settings_.liveness : 3 * hb;
      heartbeat_gap_ = std::max({hb - 1000ms, hb / 2, kMinHeartbeatGap});
    } else {
      liveness_ = settings_.liveness.count() > 0 ? settings_.liveness : 0ms;
    }
    last_rx_ = last_tx_ = clock_.Now();
    return {};
  }

  // ---- the loop

  void Run() {
    std::thread watchdog([this] { Watchdog(); });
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
      MutexLock lock(wd_mu_);
      wd_stop_ = true;
    }
    wd_cv_.notify_all();
    watchdog.join();
    Finish();
  }

  bool PollOnce() {
    TimePoint next = TimePoint::max();
    if (heartbeat_ > 0 && !OutputStuckOrPending()) next = std::min(next, last_tx_ + heartbeat_gap_);
    if (liveness_ > 0ms) next = std::min(next, last_rx_ + liveness_);
    if (closing_) next = std::min(next, close_deadline_);
    const bool out = Buffered() && OutPending() > 0;
    if (out) next = std::min(next, out_progress_ + WatchdogLimit());
    const TimePoint now = clock_.Now();
    const int timeout = next == TimePoint::max() ? 5000 : PollTimeoutMs(next - now);
    pollfd fds[2] = {{amqp_get_sockfd(conn_), static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0},
                     {efd_.Get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r <= 0) return false;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(efd_.Get(), &v, sizeof v);
    }
    if ((fds[0].revents & POLLOUT) != 0) FlushOut();
    return (fds[0].revents & ~POLLOUT) != 0;
  }

  bool InputWaiting() {
    if (amqp_data_in_buffer(conn_) != 0 || amqp_frames_enqueued(conn_) != 0) return true;
    pollfd p{amqp_get_sockfd(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  void Drain() {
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

  void RunCommands() {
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
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) commands_.push_front(std::move(*it));
        return;
      }
      Command c = std::move(batch.front());
      batch.pop_front();
      c(true);
    }
  }

  void Timers() {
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

  int SendMethodStatus(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
    if (!Buffered()) return Sending([&] { return amqp_send_method(conn_, channel, id, decoded); });
    std::string frame;
    int r = EncodeMethod(frame, channel, id, decoded);
    if (r == AMQP_STATUS_OK) r = Enqueue(std::move(frame));
    if (r != AMQP_STATUS_OK) Lost(LibraryError(r));
    return r;
  }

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
  static void PutFrame(std::string& out, std::uint8_t type, std::uint16_t channel, std::string_view payload) {
    out.push_back(static_cast<char>(type));
    Put16(out, channel);
    Put32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    out.push_back(static_cast<char>(AMQP_FRAME_END));
  }

  std::string& Scratch() {
    scratch_.resize(static_cast<std::size_t>(frame_max_.load()));
    return scratch_;
  }

  int EncodeMethod(std::string& out, std::uint16_t channel, amqp_method_number_t id, void* decoded) {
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

  int EncodeContent(std::string& out, std::uint16_t channel, amqp_basic_properties_t* props, std::string_view body) {
    std::string& buf = Scratch();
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
    const std::size_t max = static_cast<std::size_t>(frame_max_.load()) - 8;
    out.reserve(out.size() + body.size() + (body.size() / max + 1) * 8);
    for (std::size_t at = 0; at < body.size(); at += max) {
      PutFrame(out, AMQP_FRAME_BODY, channel, body.substr(at, max));
    }
    return AMQP_STATUS_OK;
  }

  std::size_t OutPending() const { return out_.size() - out_head_; }
  bool OutputStuckOrPending() const { return Buffered() && OutPending() > 0; }

  // Queues `bytes` behind what is pending and writes what the socket takes
  // now. `written` gets the result once they are all written, or the
  // connection's end.
  int Enqueue(std::string bytes, Written written = nullptr) {
    if (ended_) return AMQP_STATUS_SOCKET_CLOSED;
    const TimePoint now = clock_.Now();
    if (OutPending() == 0) out_progress_ = now;
    out_queued_ += bytes.size();
    if (out_.empty()) {
      out_ = std::move(bytes);
    } else {
      out_ += bytes;
    }
    if (written) out_waiters_.push_back({out_queued_, std::move(written)});
    last_tx_ = now;
    // A write failure ends the connection; `written` then learns it from Finish().
    FlushOut();
    return AMQP_STATUS_OK;
  }

  void FlushOut() {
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
      Written w = std::move(out_waiters_.front().second);
      out_waiters_.pop_front();
      w({});
    }
  }

  // A send that makes no progress for the liveness period is broken off: the
  // socket is shut down (never closed under the library), the send fails.
  std::chrono::milliseconds WatchdogLimit() const { return liveness_ > 0ms ? liveness_ : 30000ms; }

  void Watchdog() {
    const std::chrono::milliseconds limit = WatchdogLimit();
    const std::chrono::milliseconds tick = std::min<std::chrono::milliseconds>(1000ms, limit / 4);
    MutexLock lock(wd_mu_);
    TimePoint progress{};
    for (;;) {
      wd_mu_.AwaitFor(wd_cv_, this, &Core::WatchdogStopped, tick);
      if (wd_stop_) return;
      if (!wd_in_send_ || wd_fd_ < 0) continue;
      const TimePoint now = clock_.Now();
      int outq = 0;
      if (::ioctl(wd_fd_, SIOCOUTQ, &outq) == 0 && outq != wd_outq_) {
        wd_outq_ = outq;
        progress = now;
      }
      if (now - std::max(progress, wd_since_) >= limit) {
        ::shutdown(wd_fd_, SHUT_RDWR);
        wd_fd_ = -1;
        wd_broke_off_ = true;
      }
    }
  }
  bool WatchdogStopped() const REQUIRES(wd_mu_) { return wd_stop_; }

  // ---- receiving

  void Dispatch(const amqp_frame_t& f) {
    switch (f.frame_type) {
      case AMQP_FRAME_METHOD:
        if (f.channel == 0) {
          OnConnectionMethod(f.payload.method);
        } else {
          OnChannelMethod(f.channel, f.payload.method);
        }
        return;
      case AMQP_FRAME_HEADER:
        OnHeader(f.channel, f);
        return;
      case AMQP_FRAME_BODY:
        OnBody(f.channel, f.payload.body_fragment);
        return;
      case AMQP_FRAME_HEARTBEAT:
        return;
      default:
        Lost(UnexpectedFrame());
    }
  }

  void OnConnectionMethod(const amqp_method_t& m) {
    switch (m.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* c = static_cast<const amqp_connection_close_t*>(m.decoded);
        Error err = Error::Coded(c->reply_code, String(c->reply_text));
        if (!closing_) SetLossCause(fmt::format("closed by the broker: {} {}", c->reply_code, err.Message()));
        End(closing_ ? CloseReason() : CloseReason(std::move(err)));
        // The answer is best effort: the connection ends either way.
        amqp_connection_close_ok_t ok{};
        if (Buffered()) {
          std::string frame;
          if (EncodeMethod(frame, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok) == AMQP_STATUS_OK) {
            out_ += frame;
            FlushOut();
          }
        } else {
          (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        }
        return;
      }
      case AMQP_CONNECTION_CLOSE_OK_METHOD:
        if (closing_) {
          End(std::nullopt);
        } else {
          Lost(UnexpectedCommand());
        }
        return;
      case AMQP_CONNECTION_BLOCKED_METHOD:
        blocked_ = true;
        return;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        blocked_ = false;
        while (!held_.empty() && !blocked_ && !ended_) {
          Command c = std::move(held_.front());
          held_.pop_front();
          c(true);
        }
        return;
      default:
        if (!closing_) Lost(UnexpectedCommand());
    }
  }

  void OnChannelMethod(std::uint16_t n, const amqp_method_t& m) {
    auto it = channels_.find(n);
    if (it == channels_.end() || closing_) return;  // a channel that is gone: stale frame
    ChannelState& cs = it->second;

    if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* c = static_cast<const amqp_channel_close_t*>(m.decoded);
      Error err = Error::Coded(c->reply_code, String(c->reply_text));
      amqp_channel_close_ok_t ok{};
      if (!SendMethod(n, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return;
      if (cs.state == ChState::kClosing) return;  // both sides closed; our close-ok is still due
      std::shared_ptr<Shared> shared = cs.shared;
      shared->open = false;
      ChannelState gone = std::move(cs);
      Erase(it);
      EndChannelUse(gone, err, err);
      shared->closed.Set(std::move(err));
      return;
    }
    if (cs.state == ChState::kClosing) {
      if (m.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
        // The number is free before anybody learns that the close is done.
        std::shared_ptr<Shared> shared = cs.shared;
        std::optional<std::promise<Status>> on_closed = std::move(cs.on_closed);
        Erase(it);
        shared->closed.Set(std::nullopt);
        if (on_closed) on_closed->set_value({});
      }
      return;  // everything else on a closing channel is ignored
    }
    if (cs.content) {
      Lost(UnexpectedFrame());  // a method in the middle of a content
      return;
    }
    switch (m.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        const auto* d = static_cast<const amqp_basic_deliver_t*>(m.decoded);
        Content c;
        c.delivery.consumer_tag = String(d->consumer_tag);
        c.delivery.delivery_tag = d->delivery_tag;
        c.delivery.redelivered = d->redelivered != 0;
        c.delivery.exchange = String(d->exchange);
        c.delivery.routing_key = String(d->routing_key);
        cs.content = std::move(c);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        Content c;
        c.deliver = false;
        cs.content = std::move(c);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        const auto* c = static_cast<const amqp_basic_cancel_t*>(m.decoded);
        const std::string tag = String(c->consumer_tag);
        if (auto s = cs.consumers.find(tag); s != cs.consumers.end()) {
          s->second->End(std::nullopt, false);
          cs.consumers.erase(s);
        }
        if (!c->nowait) {
          amqp_basic_cancel_ok_t ok{};
          ok.consumer_tag = c->consumer_tag;
          SendMethod(n, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        return;
      }
      case AMQP_CHANNEL_FLOW_METHOD: {
        amqp_channel_flow_ok_t ok{};
        ok.active = static_cast<const amqp_channel_flow_t*>(m.decoded)->active;
        SendMethod(n, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        return;
      }
      case AMQP_BASIC_ACK_METHOD:
      case AMQP_BASIC_NACK_METHOD:
        return;
      default:
        break;
    }
    if (cs.pending.empty() || cs.pending.front().expect != m.id) {
      Lost(UnexpectedCommand());
      return;
    }
    Pending p = std::move(cs.pending.front());
    cs.pending.pop_front();
    p.done(&m, nullptr);
  }

  void OnHeader(std::uint16_t n, const amqp_frame_t& f) {
    auto it = channels_.find(n);
    if (it == channels_.end() || closing_ || it->second.state == ChState::kClosing) return;
    ChannelState& cs = it->second;
    if (!cs.content || cs.content->have_header) {
      Lost(UnexpectedFrame());
      return;
    }
    cs.content->have_header = true;
    cs.content->size = f.payload.properties.body_size;
    if (cs.content->deliver) {
      Delivery& d = cs.content->delivery;
      d.properties = FromAmqp(*static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded));
      d.body_size = cs.content->size;
      // Decided on the announced size, before any of the body arrives: a body
      // over the consumer's limit is never assembled.
      const auto sub = cs.consumers.find(d.consumer_tag);
      const std::uint64_t limit = sub == cs.consumers.end() ? 0 : sub->second->MaxBody();
      d.body_dropped = limit != 0 && d.body_size > limit;
      if (!d.body_dropped) d.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d.body_size, 16u << 20)));
    }
    if (cs.content->size == 0) CompleteContent(cs);
  }

  void OnBody(std::uint16_t n, amqp_bytes_t fragment) {
    auto it = channels_.find(n);
    if (it == channels_.end() || closing_ || it->second.state == ChState::kClosing) return;
    ChannelState& cs = it->second;
    if (!cs.content || !cs.content->have_header) {
      Lost(UnexpectedFrame());
      return;
    }
    Content& c = *cs.content;
    if (c.deliver && !c.delivery.body_dropped) {
      c.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    }
    c.size = fragment.len >= c.size ? 0 : c.size - fragment.len;
    if (c.size == 0) CompleteContent(cs);
  }

  void CompleteContent(ChannelState& cs) {
    Content c = std::move(*cs.content);
    cs.content.reset();
    if (!c.deliver) return;
    auto sub = cs.consumers.find(c.delivery.consumer_tag);
    std::shared_ptr<ClientChannel> handle = cs.handle.lock();
    if (sub == cs.consumers.end() || !handle) return;  // nobody to hand it to: the broker redelivers it
    c.delivery.channel = std::move(handle);
    sub->second->Push(std::move(c.delivery));
  }

  // ---- channel and connection ends

  ChannelState* FindOpen(const std::shared_ptr<Shared>& sh) {
    if (closing_ || ended_) return nullptr;
    auto it = channels_.find(sh->number);
    if (it == channels_.end() || it->second.shared != sh || it->second.state != ChState::kOpen) return nullptr;
    return &it->second;
  }

  // Fails the waiting requests and ends the subscriptions of a channel.
  void EndChannelUse(ChannelState& cs, const CloseReason& reason, const Error& pending_error) {
    std::deque<Pending> pending;
    pending.swap(cs.pending);
    for (Pending& p : pending) p.done(nullptr, &pending_error);
    auto consumers = std::move(cs.consumers);
    cs.consumers.clear();
    for (auto& [tag, sub] : consumers) sub->End(reason, true);
    cs.content.reset();
  }

  void Erase(std::map<std::uint16_t, ChannelState>::iterator it) {
    channels_.erase(it);
    channels_in_use_ = channels_.size();
  }

  std::uint16_t LowestFreeNumber() const {
    int expected = 1;
    for (const auto& [n, cs] : channels_) {
      if (n != expected) break;
      ++expected;
    }
    if (expected > channel_max_) return 0;
    return static_cast<std::uint16_t>(expected);
  }

  // The connection failed: everything ends with `reason`. `cause` says why in
  // words for the log when the reason's text does not.
  void Lost(Error reason, std::string cause = {}) {
    if (ended_) return;
    if (!closing_) SetLossCause(cause.empty() ? reason.Text() : std::move(cause));
    End(closing_ ? CloseReason() : CloseReason(std::move(reason)));
  }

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
  void End(CloseReason reason) {
    if (ended_) return;
    ended_ = true;
    end_reason_ = std::move(reason);
    open_ = false;
  }

  void Finish() {
    const CloseReason reason = closing_ ? CloseReason() : end_reason_;
    const Error pending_error = reason ? *reason : NotOpenError();
    std::deque<Command> rest;
    {
      MutexLock lock(mu_);
      dead_ = true;
      rest.swap(commands_);
    }
    auto channels = std::move(channels_);
    channels_.clear();
    channels_in_use_ = 0;
    for (auto& [n, cs] : channels) {
      cs.shared->open = false;
      EndChannelUse(cs, reason, pending_error);
      if (cs.on_closed) cs.on_closed->set_value({});
      cs.shared->closed.Set(reason);
    }
    channels.clear();
    auto waiters = std::move(out_waiters_);
    out_waiters_.clear();
    for (auto& [at, w] : waiters) w(std::unexpected(pending_error));
    std::deque<Command> held = std::move(held_);
    held_.clear();
    for (Command& c : held) c(false);
    for (Command& c : rest) c(false);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    if (close_promise_) close_promise_->set_value({});
    closed_.Set(reason);
  }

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

// ---------------------------------------------------------------------------
// ClientConnection

Expected<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const std::string& url, const DialSettings& settings,
                                                                   const CancelToken* cancel) {
  auto uri = ParseURI(url);
  if (!uri) return std::unexpected(uri.error());
  auto core = std::make_shared<Core>(settings);
  std::promise<Status> ready;
  std::future<Status> result = ready.get_future();
  std::thread io([core, uri = std::move(*uri), cancel, ready = std::move(ready)]() mutable {
    core->ThreadMain(std::move(uri), cancel, std::move(ready));
  });
  Status st = result.get();
  if (!st) {
    io.join();
    return std::unexpected(st.error());
  }
  return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(core), std::move(io)));
}

ClientConnection::ClientConnection(std::shared_ptr<Core> core, std::thread io)
    : core_(std::move(core)), io_(std::move(io)) {}

ClientConnection::~ClientConnection() {
  if (core_->open_) (void)Close();
  io_.join();
}

Expected<std::shared_ptr<ClientChannel>> ClientConnection::OpenChannel() {
  Core* core = core_.get();
  return core_->Call<std::shared_ptr<ClientChannel>>(
      [core](std::promise<Expected<std::shared_ptr<ClientChannel>>> p) { core->OpenChannel(std::move(p)); });
}

Status ClientConnection::Close() {
  Core* core = core_.get();
  // Bounded by DialSettings::close_timeout instead.
  Status st = core_->Call<void>([core](std::promise<Status> p) { core->CloseConnection(std::move(p)); }, false);
  if (st) core_->closed_.Wait();
  return st;
}

bool ClientConnection::IsOpen() const { return core_->open_; }
CloseReason ClientConnection::WaitClosed() const { return core_->closed_.Wait(); }
std::optional<CloseReason> ClientConnection::WaitClosedUntil(TimePoint deadline) const {
  return core_->closed_.WaitUntil(deadline);
}
int ClientConnection::ChannelMax() const { return core_->channel_max_; }
int ClientConnection::FrameMax() const { return core_->frame_max_; }
std::chrono::seconds ClientConnection::Heartbeat() const { return std::chrono::seconds(core_->heartbeat_.load()); }
std::size_t ClientConnection::ChannelsInUse() const { return core_->channels_in_use_; }
std::uint64_t ClientConnection::ChannelsOpened() const { return core_->channels_opened_; }
std::string ClientConnection::LossCause() const { return core_->LossCause(); }
bool ClientConnection::Blocked() const { return core_->Blocked(); }

// ---------------------------------------------------------------------------
// ClientChannel

ClientChannel::ClientChannel(std::shared_ptr<Core> core, std::shared_ptr<Shared> shared)
    : core_(std::move(core)), shared_(std::move(shared)) {}

ClientChannel::~ClientChannel() {
  if (!shared_->open) return;
  // Nobody can use this incarnation any more: give its number back.
  Core* core = core_.get();
  core_->Post([core, sh = shared_](bool alive) {
    if (alive) core->CloseChannel(sh, std::promise<Status>());
  });
}

std::uint16_t ClientChannel::Number() const { return shared_->number; }
bool ClientChannel::IsOpen() const { return shared_->open; }
CloseReason ClientChannel::WaitClosed() const { return shared_->closed.Wait(); }
std::optional<CloseReason> ClientChannel::WaitClosedUntil(TimePoint deadline) const {
  return shared_->closed.WaitUntil(deadline);
}

Status ClientChannel::Close() {
  if (!shared_->open) return std::unexpected(NotOpenError());
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_](std::promise<Status> p) { core->CloseChannel(sh, std::move(p)); });
}

Expected<QueueInfo> ClientChannel::QueueDeclare(const std::string& name, const QueueFlags& flags, const Table& args) {
  Core* core = core_.get();
  return core_->Call<QueueInfo>([core, sh = shared_, name, flags, args](std::promise<Expected<QueueInfo>> p) {
    core->QueueDeclare(sh, name, flags, args, std::move(p));
  });
}

Expected<std::uint32_t> ClientChannel::QueueDelete(const std::string& name, bool if_unused, bool if_empty) {
  Core* core = core_.get();
  return core_->Call<std::uint32_t>(
      [core, sh = shared_, name, if_unused, if_empty](std::promise<Expected<std::uint32_t>> p) {
        core->QueueDelete(sh, name, if_unused, if_empty, std::move(p));
      });
}

Status ClientChannel::Qos(std::uint32_t prefetch_size, std::uint16_t prefetch_count, bool global) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, prefetch_size, prefetch_count, global](std::promise<Status> p) {
    core->Qos(sh, prefetch_size, prefetch_count, global, std::move(p));
  });
}

Expected<std::shared_ptr<Subscription>> ClientChannel::Consume(const std::string& queue,
                                                               const std::string& consumer_tag,
                                                               const ConsumeFlags& flags, const Table& args) {
  Core* core = core_.get();
  return core_->Call<std::shared_ptr<Subscription>>(
      [core, sh = shared_, queue, consumer_tag, flags, args](std::promise<Expected<std::shared_ptr<Subscription>>> p) {
        core->Consume(sh, queue, consumer_tag, flags, args, std::move(p));
      });
}

Status ClientChannel::Publish(const std::string& exchange, const std::string& routing_key, bool mandatory,
                              bool immediate, const Properties& properties, std::string body) {
  Core* core = core_.get();
  // Not bounded: a publish waits as long as the broker blocks the connection
  // (the references stay valid because this caller waits for it).
  return core_->Call<void>(
      [core, sh = shared_, &exchange, &routing_key, mandatory, immediate, &properties, &body](std::promise<Status> p) {
        core->WhenUnblocked([core, sh, &exchange, &routing_key, mandatory, immediate, &properties, &body,
                             p = std::move(p)](bool alive) mutable {
          if (!alive) {
            p.set_value(std::unexpected(NotOpenError()));
            return;
          }
          auto shared_p = std::make_shared<std::promise<Status>>(std::move(p));
          Status queued = core->Publish(sh, exchange, routing_key, mandatory, immediate, properties, body,
                                        [shared_p](Status st) { shared_p->set_value(std::move(st)); });
          if (!queued) shared_p->set_value(std::move(queued));
        });
      },
      false);
}

void ClientChannel::PublishAndAck(const std::string& exchange, const std::string& routing_key,
                                  const Properties& properties, std::string body, const Delivery& delivery,
                                  std::move_only_function<void(Status)> done) {
  Core* core = core_.get();
  std::shared_ptr<ClientChannel> ack_channel = delivery.channel;
  const bool same_core = ack_channel && ack_channel->core_ == core_;
  auto run = [core, sh = shared_, exchange, routing_key, properties, body = std::move(body),
              ack = same_core ? ack_channel->shared_ : nullptr,
              // A delivery of an earlier connection: its channel is gone, so is the ack.
              other = same_core ? nullptr : ack_channel, tag = delivery.delivery_tag,
              done = std::move(done)](bool alive) mutable {
    if (!alive) {
      done(std::unexpected(NotOpenError()));
      return;
    }
    auto shared_done = std::make_shared<std::move_only_function<void(Status)>>(std::move(done));
    Status published = core->Publish(sh, exchange, routing_key, false, false, properties, body,
                                     [shared_done](Status st) { (*shared_done)(std::move(st)); });
    if (!published) {
      (*shared_done)(std::move(published));
      return;
    }
    // Behind the publish in the output: the broker sees the ack only after
    // the whole reply, and never when the reply did not get through.
    if (ack) (void)core->Ack(ack, tag, false);
    if (other) {
      Core* theirs = other->core_.get();
      theirs->Post([theirs, sh2 = other->shared_, tag](bool ok) {
        if (ok) (void)theirs->Ack(sh2, tag, false);
      });
    }
  };
  core_->Post([core, run = std::move(run)](bool alive) mutable {
    if (!alive) {
      run(false);
      return;
    }
    core->WhenUnblocked(std::move(run));
  });
}

Status ClientChannel::Ack(std::uint64_t delivery_tag, bool multiple) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, delivery_tag, multiple](std::promise<Status> p) {
    p.set_value(core->Ack(sh, delivery_tag, multiple));
  });
}

Status ClientChannel::Reject(std::uint64_t delivery_tag, bool requeue) {
  Core* core = core_.get();
  return core_->Call<void>([core, sh = shared_, delivery_tag, requeue](std::promise<Status> p) {
    p.set_value(core->Reject(sh, delivery_tag, requeue));
  });
}

}  // namespace pelorix::platform::amqp

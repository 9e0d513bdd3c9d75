#pragma once

// AMQP 0-9-1 client on top of rabbitmq-c.
//
// One I/O thread owns each library connection: it reads and dispatches every
// frame, sends heartbeats, watches the broker's liveness and runs the commands
// that other threads post to it (woken through an eventfd; results come back
// through futures). Over plain TCP it encodes frames into an output buffer of
// its own and writes them as the socket takes them, so a slow link never
// stops it reading; over TLS the library writes them. Nothing else ever
// touches the library state, so none of the library's blocking RPC helpers
// are used: synchronous methods are matched to their replies per channel,
// first in first out, and content frames are assembled into deliveries here.
//
// Each channel incarnation has a generation: frames and acknowledgements of a
// channel that has since been closed are dropped instead of reaching whatever
// channel reuses its number. Channel numbers are handed out lowest free first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/version.h"

namespace pelorix::platform::amqp {

// ---------------------------------------------------------------------------
// Connection strings

struct URI {
  std::string scheme;  // "amqp" or "amqps"
  std::string host;    // without brackets; "localhost" when the string names none
  int port = 5672;
  std::optional<std::string> username;  // set when the string has user information
  std::optional<std::string> password;  // set when the string carries a password
  std::string vhost = "/";

  bool Tls() const { return scheme == "amqps"; }
  // host:port, an IPv6 literal in brackets.
  std::string HostPort() const;
};

// Parses an AMQP URI: amqp[s]://[user[:password]@][host][:port][/vhost].
// No network access; errors: "URI must not contain whitespace",
// "AMQP scheme must be either 'amqp://' or 'amqps://'", a port conversion error.
Expected<URI> ParseURI(std::string_view text);

// ---------------------------------------------------------------------------
// Message model

// A field value of an AMQP table. A std::string is sent as a long string ('S').
using FieldValue = std::variant<bool, std::int32_t, std::int64_t, double, std::string>;
struct Field {
  std::string key;
  FieldValue value;
};
using Table = std::vector<Field>;

// Basic content properties; an empty optional is an absent property.
struct Properties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::uint8_t> delivery_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
};

class ClientChannel;

struct Delivery {
  // Empty when body_size passes the consumer's limit (ConsumeFlags::max_body):
  // such a body is read from the connection and thrown away as it arrives.
  std::string body;
  std::uint64_t body_size = 0;  // as the content header announced it
  bool body_dropped = false;
  Properties properties;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  // Set by the serving layer above: it was in the queue already when its
  // subscription began (it waited while nobody served the queue).
  bool backlog = false;
  std::string exchange;
  std::string routing_key;
  std::string consumer_tag;
  // The channel incarnation the delivery arrived on: where its acknowledgement goes.
  std::shared_ptr<ClientChannel> channel;
};

struct QueueInfo {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

struct QueueFlags {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
  bool no_wait = false;
};

struct ConsumeFlags {
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  bool no_wait = false;
  // The largest body handed out whole; a larger one arrives as a delivery
  // with body_dropped set and an empty body. 0: no limit.
  std::uint64_t max_body = 0;
};

// nullopt: the close was a normal one (made by this side). An error: the broker
// closed it (its reply code and text), or the connection was lost.
using CloseReason = std::optional<Error>;

// "channel/connection is not open" (504).
Error NotOpenError();

// Tuning rules of the handshake. Heartbeat: the smaller of the two when both
// are non-zero, otherwise whichever is non-zero. Channel maximum: the broker's,
// 2047 when it offers 0 (no limit).
int NegotiateHeartbeat(int proposed, int offered);
int NegotiateChannelMax(int offered);

// ---------------------------------------------------------------------------
// Dialling

struct DialSettings {
  // Heartbeat interval proposed to the broker (whole seconds; 0 proposes none).
  std::chrono::seconds heartbeat{10};
  // Silence from the broker after which the connection is lost; zero means
  // three negotiated heartbeat intervals. A send that makes no progress for
  // this long is broken off too.
  std::chrono::milliseconds liveness{0};
  std::chrono::milliseconds connect_timeout{30000};
  // From the moment the TCP connection stands until connection.open-ok.
  std::chrono::milliseconds handshake_timeout{30000};
  // How long Close() waits for the broker's close-ok.
  std::chrono::milliseconds close_timeout{10000};
  // How long a caller waits for the broker's answer to a request (channel
  // open and close, declare, delete, qos, consume) before it gets an
  // error. Publishes are not bounded: they wait while the broker blocks the
  // connection (connection.blocked) and go out once it lifts the block.
  std::chrono::milliseconds rpc_timeout{10000};
  // Credentials for a connection string without user name or without password.
  std::string default_user = "guest";
  std::string default_password = "guest";
  // PEM file of trusted roots for amqps; empty: the system's trusted roots.
  std::string tls_ca_file;
  // Announced in the client properties.
  std::string product = "Pelorix";
  std::string version = std::string(kVersion);
  // Every timer of the connection runs on it.
  const Clock* clock = &SystemClock();
};

// A cancellation that interrupts a dial in progress (the TCP connect of amqp
// connection strings and the AMQP handshake). Readable through an eventfd.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  void Cancel();
  bool Cancelled() const;
  int fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

class Core;
class ClientChannel;
class Subscription;

// A connection to the broker. Its I/O thread runs from Dial until the
// connection ends; the destructor closes it (when still open) and joins it.
class ClientConnection {
 public:
  // Connects, logs in with SASL PLAIN and opens the virtual host. Returns only
  // once the connection is open. `cancel` (optional) interrupts the attempt.
  static Expected<std::shared_ptr<ClientConnection>> Dial(const std::string& url, const DialSettings& settings,
                                                          const CancelToken* cancel = nullptr);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // channel.open on the lowest free channel number.
  Expected<std::shared_ptr<ClientChannel>> OpenChannel();
  // Normal close: connection.close 200 "kthxbai", then waits for close-ok (at
  // most DialSettings::close_timeout). The not-open error when already closed.
  Status Close();

  bool IsOpen() const;
  // Blocks until the connection has ended; the reason is kept, so a late
  // caller gets the same answer.
  CloseReason WaitClosed() const;
  // nullopt when still open at `deadline`.
  std::optional<CloseReason> WaitClosedUntil(TimePoint deadline) const;
  // Calls `listener` once the connection has ended: at once when it has,
  // otherwise on the I/O thread. It must not block.
  void OnClosed(std::move_only_function<void()> listener);

  // Negotiated values.
  int ChannelMax() const;
  int FrameMax() const;
  std::chrono::seconds Heartbeat() const;
  // Channel numbers in use right now (open, opening or closing).
  std::size_t ChannelsInUse() const;
  // channel.open requests sent on this connection so far.
  std::uint64_t ChannelsOpened() const;
  // Why a lost connection ended, in words for the log: closed by the broker
  // (its code and text), silence past the liveness period, a send that made no
  // progress, or the failure's text. Empty while open and after a normal close.
  std::string LossCause() const;
  // The broker has blocked this connection (a resource alarm): publishes are
  // held until it lifts the block.
  bool Blocked() const;

 private:
  ClientConnection(std::shared_ptr<Core> core, std::thread io);
  std::shared_ptr<Core> core_;
  std::thread io_;
};

// One incarnation of a channel. Operations on an incarnation that has closed
// fail with the not-open error (or with the error that closed it, for a
// request that was waiting for its reply). Dropping the last reference to an
// open channel closes it.
class ClientChannel {
 public:
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  std::uint16_t Number() const;
  bool IsOpen() const;
  // channel.close 200 "", waits for close-ok. The not-open error when closed.
  Status Close();
  CloseReason WaitClosed() const;
  std::optional<CloseReason> WaitClosedUntil(TimePoint deadline) const;
  // Calls `listener` once this incarnation has closed: at once when it has,
  // otherwise on the I/O thread. It must not block.
  void OnClosed(std::move_only_function<void()> listener);

  Expected<QueueInfo> QueueDeclare(const std::string& name, const QueueFlags& flags, const Table& args = {});
  // A passive declare: the queue's counts when it exists; 404 when it does
  // not, and then the broker closes this channel.
  Expected<QueueInfo> PassiveDeclare(const std::string& name);
  Expected<std::uint32_t> QueueDelete(const std::string& name, bool if_unused = false, bool if_empty = false);
  Status Qos(std::uint32_t prefetch_size, std::uint16_t prefetch_count, bool global);
  // basic.consume; the subscription hands out deliveries in order.
  Expected<std::shared_ptr<Subscription>> Consume(const std::string& queue, const std::string& consumer_tag,
                                                  const ConsumeFlags& flags, const Table& args = {});
  // basic.publish. Success means the message was handed to the broker's socket;
  // while the broker blocks the connection it waits for the block to lift.
  Status Publish(const std::string& exchange, const std::string& routing_key, bool mandatory, bool immediate,
                 const Properties& properties, std::string body);
  // Publish that waits at most `wait`: an error then, and the message goes
  // out once the block lifts, unless the connection ends first.
  Status PublishWithin(std::chrono::milliseconds wait, const std::string& exchange, const std::string& routing_key,
                       const Properties& properties, std::string body);
  // Whether the broker has blocked this channel's connection (see
  // ClientConnection::Blocked): it reads nothing more from it, a close
  // among others.
  bool ConnectionBlocked() const;
  // confirm.select: from now on the broker confirms each publish on this
  // incarnation (basic.ack once it has taken the message, basic.nack when it
  // could not), numbered from 1. A reopened channel starts without it.
  Status ConfirmSelect();
  // Publishes on a channel in confirm mode and waits for the broker's
  // verdict: success once confirmed; an error when refused (basic.nack), when
  // the channel or connection ended before the verdict, or when the channel
  // is not in confirm mode. Not bounded, like Publish.
  Status PublishConfirmed(const std::string& exchange, const std::string& routing_key, const Properties& properties,
                          std::string body);
  // Publishes a reply on a channel in confirm mode and acknowledges `delivery`
  // (on the channel it arrived on) only once the broker has confirmed the
  // reply; then `done` gets success (or the acknowledgement's error). A
  // refused reply, or one whose channel or connection ends before its
  // confirm, leaves the request unacknowledged: the broker delivers it
  // again; `done` gets the error. Does not wait; `done` runs on the I/O
  // thread (or right here when the connection has ended) and must not block.
  void PublishAndAckOnConfirm(const std::string& exchange, const std::string& routing_key, const Properties& properties,
                              std::string body, const Delivery& delivery, std::move_only_function<void(Status)> done);
  // basic.ack / basic.reject. Dropped (not-open error) when this incarnation closed.
  Status Ack(std::uint64_t delivery_tag, bool multiple = false);
  Status Reject(std::uint64_t delivery_tag, bool requeue);

 private:
  Status PublishFor(std::optional<std::chrono::milliseconds> wait, const std::string& exchange,
                    const std::string& routing_key, bool mandatory, bool immediate, const Properties& properties,
                    std::string body);
  friend class Core;
  struct Shared;
  ClientChannel(std::shared_ptr<Core> core, std::shared_ptr<Shared> shared);
  std::shared_ptr<Core> core_;
  std::shared_ptr<Shared> shared_;
};

// The deliveries of one basic.consume. Ends when the broker cancels the
// subscription (what was received is still handed out) or when its channel
// closes (what was not handed out yet is dropped; the broker delivers it again).
class Subscription {
 public:
  const std::string& ConsumerTag() const { return tag_; }
  // The next delivery; nullopt once the subscription has ended and is drained.
  std::optional<Delivery> Next();
  // Like Next, but also nullopt when `deadline` passes first (see Finished()).
  std::optional<Delivery> NextUntil(TimePoint deadline);
  // Ended and drained.
  bool Finished() const;
  // Neither cancelled nor ended with its channel (it exists once the broker
  // confirmed it with consume-ok).
  bool Active() const;
  // Blocks until Finished().
  void WaitFinished() const;
  // Calls `listener` after every delivery that arrives and once when the
  // subscription ends (on the I/O thread), and once right here when it holds
  // deliveries or has ended already. It must not block.
  void SetListener(std::function<void()> listener);
  // Why it ended: nullopt for a cancel or a normal close.
  CloseReason EndReason() const;
  // Ends it here and drops what it holds; for a subscription whose channel is
  // being closed anyway (the broker delivers those messages again).
  void Discard() { End(std::nullopt, true); }

  explicit Subscription(std::string tag, std::uint64_t max_body = 0) : tag_(std::move(tag)), max_body_(max_body) {}
  std::uint64_t MaxBody() const { return max_body_; }

 private:
  friend class Core;
  void Push(Delivery d);
  // drop: discard what was not handed out yet.
  void End(CloseReason reason, bool drop);
  bool Ready() const REQUIRES(mu_) { return !queue_.empty() || ended_; }
  bool Drained() const REQUIRES(mu_) { return ended_ && queue_.empty(); }

  const std::string tag_;
  const std::uint64_t max_body_;
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Delivery> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  CloseReason reason_ GUARDED_BY(mu_);
  std::function<void()> listener_ GUARDED_BY(mu_);
};

}  // namespace pelorix::platform::amqp

#pragma once

// Self-repairing broker wrappers and the request/reply queue service.
//
// `Connection` and `Channel` each hold the client object currently in use and
// replace it after an error close: the holder keeps the same wrapper for ever.
// Every repair is a task or a timer of one keeper thread per connection; the
// servers' handlers run on workers made while there are requests. A close made
// by the agent itself ends the repairs: `Connection::Close` ends every channel
// wrapper and server of that connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/action.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "broker/request_expiry.h"
#include "broker/request_record.h"
#include "platform/amqp/amqp.h"

namespace pelorix::broker {

using platform::amqp::ClientChannel;
using platform::amqp::ClientConnection;
using platform::amqp::Delivery;
using platform::amqp::Properties;
using platform::amqp::QueueFlags;
using platform::amqp::QueueInfo;
using platform::amqp::Table;

// The type of the queues a box declares. By default the declaration names
// none, so that the vhost's default queue type decides (classic on a plain
// node, quorum on a vhost made with `--default-queue-type quorum`); the
// setting names one to force it.
enum class QueueType { kVhostDefault, kClassic, kQuorum };
inline constexpr char kQueueTypeKey[] = "PELORIX_QUEUE_TYPE";
// "classic" or "quorum"; anything else (unset, empty, unknown): kVhostDefault.
QueueType ParseQueueType(const std::optional<std::string>& setting);

struct Options {
  // Pause before every retry: re-dial, channel reopen, re-subscription.
  std::chrono::milliseconds pause{5000};
  // How long a request worker waits for more work before it ends.
  std::chrono::milliseconds worker_idle{10000};
  // Heartbeat, liveness, time limits, default credentials and trusted roots of
  // every dial (the first and each repair).
  platform::amqp::DialSettings dial;
  // What the servers' requests with a side effect started and answered (see
  // Connection::StartServing); empty: nothing is recorded.
  std::shared_ptr<RequestRecord> record;
  // How old such a request may be when it arrives.
  MaxAges max_ages;
  // How long a delivery of such a request waits for the outcome while the
  // same request is still being carried out here (on a worker of an earlier
  // link): as long as the longest side effect may take. A stop ends it.
  std::chrono::milliseconds in_progress_wait{std::chrono::minutes(2)};
  // The type named in the declaration of every served queue.
  QueueType queue_type = QueueType::kVhostDefault;

  // Defaults, with the credentials taken from PELORIX_AMQP_DEFAULT_USER and
  // PELORIX_AMQP_DEFAULT_PASSWORD, the age limits from their settings (see
  // MaxAges) and the queue type from PELORIX_QUEUE_TYPE when `lookup` has them.
  using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
  static Options FromSettings(const Lookup& lookup);
};

// The brokers a connection string names: one AMQP URI, or several separated
// by commas or blanks, each starting with "amqp://" or "amqps://" (a comma
// inside a URI, in a password say, stays part of it).
std::vector<std::string> BrokerUrls(const std::string& connection_string);

class Channel;
class Deliveries;
class ServedQueue;

// Requests whose reply the broker refused once (basic.nack), by their record
// key: the next refusal of the same request acknowledges it instead of
// handing it back to the queue again.
class RefusedReplies {
 public:
  bool Seen(const std::string& key) const;
  void Note(const std::string& key);
  void Forget(const std::string& key);

 private:
  static constexpr std::size_t kMax = 1024;
  mutable Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
};

// A queue being served (Connection::StartServing).
class Serving {
 public:
  virtual ~Serving() = default;
  // The serving has ended: its start failed, its exclusive subscription was
  // refused, or the connection was closed.
  virtual bool Ended() const = 0;
  virtual void Wait() const = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects (see platform::amqp::ClientConnection::Dial) and starts watching
  // the link. On failure nothing is left behind. `url` may name several
  // brokers (BrokerUrls): they are tried in turn, and after a loss the
  // re-dials go round them starting after the one that was lost.
  static Expected<std::shared_ptr<Connection>> Dial(const std::string& url, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a channel on the client connection held now; the wrapper reopens it
  // after an error close.
  Expected<std::shared_ptr<broker::Channel>> Channel();
  // The agent's own close: connection.close on the client connection held now
  // (the not-open error when that one is down or this was closed before);
  // ends the repairs, every channel wrapper and every server.
  Status Close();
  // True once Close() was called.
  bool IsClosed() const;

  // Starts serving `queue` and returns at once. Serving goes on until the
  // connection is closed by Close(), or until the broker refuses the exclusive
  // subscription (another server holds the queue); a start that fails is
  // logged and ends it at once. Requests are handled one at a time, in order,
  // on a worker of that queue, never on the connection's own threads. A
  // request over kMaxRequestBody is not read into memory nor handed to
  // `action`: it is logged, answered with action.refusal() and acknowledged.
  // A request with a side effect (ActionHandler::SideEffectOf) acts at most
  // once (Options::record): a delivery of one answered before gets the same
  // reply again, one interrupted before its reply is answered "ERROR". It is
  // answered "EXPIRED" without acting when its expiration passed, when it is
  // older than its kind's limit (Options::max_ages), or when it waited while
  // the queue was not served and its reply queue is gone.
  std::shared_ptr<Serving> StartServing(const std::string& queue, const ActionHandler& action);
  // StartServing, then waits until the serving ends.
  void Serve(const std::string& queue, const ActionHandler& action);
  // Whether a Serve of `queue` on this connection is subscribed right now: the
  // broker confirmed its subscription, which was neither cancelled nor lost
  // with its channel. Answered from what this side knows; nothing is sent.
  bool ServesNow(const std::string& queue) const;
  // Whether a server of `queue` runs on this connection: starting, subscribed,
  // or repairing its subscription or channel. Nothing is sent. The box keeps
  // one server per queue by this, whatever the broker allows (a quorum queue
  // takes a second "exclusive" consumer). False once Close() was called.
  bool Serves(const std::string& queue) const;

  // The client connection held now (never empty).
  std::shared_ptr<ClientConnection> Client() const;
  const Options& options() const { return options_; }
  // Whether the queue `name` exists (a passive declare); true when that
  // cannot be told. Asked on one probe channel of this connection, opened
  // again only after a check closed it (the broker closes it for a queue
  // that does not exist) or the link was repaired.
  bool QueueExists(const std::string& name);
  // How many client connections this wrapper has held (1 after Dial).
  std::uint64_t Generation() const;

  // The client connection held now: when it came up (the dial's wall clock)
  // and how many times the link was repaired before it (Generation() - 1).
  struct Link {
    std::chrono::system_clock::time_point upSince;
    std::uint64_t repairs = 0;
  };
  Link CurrentLink() const;

 private:
  friend class broker::Channel;
  friend class ServedQueue;
  Connection(std::string url, Options options, std::shared_ptr<ClientConnection> client, std::size_t url_index);
  // Dials the brokers in turn starting at `first`: the connection and the
  // index of its broker, or the last broker's error.
  static Expected<std::pair<std::shared_ptr<ClientConnection>, std::size_t>> DialFirst(
      const std::vector<std::string>& urls, std::size_t first, const Options& options,
      const platform::amqp::CancelToken* cancel);
  // Repairs run on the keeper thread: they are its tasks and timers.
  void Watch(const std::shared_ptr<ClientConnection>& client);
  void OnLost(const std::shared_ptr<ClientConnection>& client);
  void Redial();
  void RedialAfterPause();
  std::vector<std::shared_ptr<broker::Channel>> LiveChannels();
  // The keeper's times are the connection's clock's (options.dial.clock).
  std::chrono::steady_clock::time_point AfterPause() const { return clock_.Now() + options_.pause; }

  const std::string url_;
  const std::vector<std::string> urls_;
  // The broker of the link held now (keeper thread, after the dial).
  std::size_t url_index_ = 0;
  const Options options_;
  const Clock& clock_;
  platform::amqp::CancelToken cancel_;
  // Requested by Close(): ends the waits of this connection's servers.
  StopSignal stop_;

  // Guards the state of this wrapper and of every channel wrapper on it.
  mutable Mutex mu_;
  std::shared_ptr<ClientConnection> client_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 1;
  std::chrono::system_clock::time_point up_since_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // When the link was lost (keeper thread only).
  TimePoint lost_at_{};
  std::vector<std::weak_ptr<broker::Channel>> channels_ GUARDED_BY(mu_);
  // The delivery streams of the running servers, by queue.
  std::vector<std::pair<std::string, std::shared_ptr<Deliveries>>> served_ GUARDED_BY(mu_);
  // Every server that has not ended, by queue (Serves).
  std::vector<std::pair<std::string, const Serving*>> servers_ GUARDED_BY(mu_);
  // The keeper: every repair (re-dial, channel reopen, re-subscription) and
  // its pause is a task or a timer of this one thread.
  std::shared_ptr<TimerThread> keeper_;
  // The servers' request handlers, a strand per queue.
  std::shared_ptr<Strands> workers_;
  // How far requesters' clocks are behind this box's, learned by the servers.
  ClockOffset clock_offset_;
  // The channel of QueueExists.
  Mutex probe_mu_;
  std::shared_ptr<ClientChannel> probe_ GUARDED_BY(probe_mu_);
  // Replies refused once (Channel::Reply).
  const std::shared_ptr<RefusedReplies> refused_ = std::make_shared<RefusedReplies>();
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Marks the wrapper closed and closes the client channel held now. The
  // not-open error when it was closed before (nothing is sent then).
  Status Close();
  bool IsClosed() const;

  // Subscribes on whatever client channel the wrapper holds, again and again:
  // after the subscription ends (channel lost, subscription cancelled by the
  // broker) a new one is made once the pause has passed and the channel is open.
  // An exclusive subscription that the broker refuses (access refused, 403)
  // ends the stream instead. Never fails.
  // `maxBody`: see platform::amqp::ConsumeFlags::max_body.
  // `declare`: each subscription first declares the queue with these flags
  // and arguments (a queue deleted meanwhile is made again); without it the
  // queue must exist (a passive declare).
  struct Declaration {
    QueueFlags flags;
    Table args;
  };
  std::shared_ptr<Deliveries> Consume(const std::string& queue, const std::string& consumer, bool autoAck,
                                      bool exclusive, bool noLocal, bool noWait, const Table& args = {},
                                      std::uint64_t maxBody = 0, std::optional<Declaration> declare = std::nullopt);

  // Passive declare: true when the queue has a consumer. A failure is logged
  // ("Failed to inspect queue '{}': {}") and answers false.
  bool HasConsumer(const std::string& queueName);

  // Operations on the client channel held now.
  Expected<QueueInfo> QueueDeclare(const std::string& name, const QueueFlags& flags, const Table& args = {});
  // basic.qos; remembered and set again on every reopened channel before
  // anything is subscribed on it.
  Status Qos(int prefetchCount, int prefetchSize, bool global);
  // confirm.select; remembered like the prefetch limit and set again on
  // every reopened channel before anything is subscribed on it.
  Status ConfirmSelect();
  Status Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Properties& properties, std::string body);

  // The client channel held now (never empty).
  std::shared_ptr<ClientChannel> Client() const;
  // How many client channels this wrapper has held (1 after opening).
  std::uint64_t Generation() const;

 private:
  friend class Connection;
  friend class Deliveries;
  friend class ServedQueue;
  struct QosSetting {
    int count;
    int size;
    bool global;
  };

  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ClientChannel> client);
  // Keeper thread: watching the client channel, reopening it, subscribing.
  void Watch(const std::shared_ptr<ClientChannel>& client);
  void OnLost(const std::shared_ptr<ClientChannel>& client);
  void Reopen();
  void Subscribe(const std::shared_ptr<Deliveries>& stream);
  void OnSubscriptionEnded(const std::shared_ptr<Deliveries>& stream,
                           const std::shared_ptr<platform::amqp::Subscription>& sub);
  // Runs `task` on the keeper at `when` (now when omitted) while this wrapper lives.
  void Later(std::function<void(Channel&)> task,
             std::chrono::steady_clock::time_point when = std::chrono::steady_clock::time_point::min());
  // Publishes `reply` to one request's requester; the request is
  // acknowledged once the broker confirmed it (Serve). `key`: the request's
  // record key when it is recorded; `acts`: it has a side effect.
  void Reply(const Delivery& d, std::string reply, const std::optional<std::string>& key, bool acts);

  const std::shared_ptr<Connection> conn_;
  std::atomic<int> closed_{0};
  std::shared_ptr<ClientChannel> client_ GUARDED_BY(conn_->mu_);
  std::uint64_t generation_ GUARDED_BY(conn_->mu_) = 1;
  std::optional<QosSetting> qos_ GUARDED_BY(conn_->mu_);
  bool confirm_ GUARDED_BY(conn_->mu_) = false;
  std::vector<std::shared_ptr<Deliveries>> streams_ GUARDED_BY(conn_->mu_);
  // A reopen came due while the connection was down: it runs once the
  // connection is back (keeper thread only).
  bool reopen_waits_for_connection_ = false;
};

// The delivery stream of one Consume: deliveries in the order received, across
// channel reopenings. At most what the broker's prefetch allows is held here.
class Deliveries {
 public:
  // The next delivery; nullopt once the stream has ended (its channel wrapper
  // was closed, or its exclusive subscription was refused: see EndReason()).
  std::optional<Delivery> Next();
  // Without waiting: a delivery, or nullopt with `ended` telling whether the
  // stream has ended (otherwise nothing is there yet).
  std::optional<Delivery> TryNext(bool& ended);
  std::optional<Error> EndReason() const;
  // The latest subscription is active (see platform::amqp::Subscription::Active).
  bool Subscribed() const;
  // Called (on the I/O or keeper thread; it must not block) whenever a
  // delivery may be waiting or the stream has ended.
  void SetListener(std::function<void()> listener);

 private:
  friend class Channel;
  struct ConsumeArgs {
    std::string queue;
    std::string consumer;
    platform::amqp::ConsumeFlags flags;
    Table args;
    std::optional<Channel::Declaration> declare;
  };
  explicit Deliveries(ConsumeArgs args) : args_(std::move(args)) {}
  void Install(std::shared_ptr<platform::amqp::Subscription> sub, std::uint64_t generation, std::uint32_t backlog);
  void End(std::optional<Error> reason);
  // Drops the subscriptions' undelivered messages (the broker redelivers them).
  void Discard();
  void Notify();
  bool Ready() const REQUIRES(mu_) { return !subs_.empty() || ended_; }

  const ConsumeArgs args_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<platform::amqp::Subscription>> subs_ GUARDED_BY(mu_);
  std::shared_ptr<platform::amqp::Subscription> latest_ GUARDED_BY(mu_);
  // How many deliveries of each subscription were in the queue before it began.
  std::vector<std::pair<std::shared_ptr<platform::amqp::Subscription>, std::uint32_t>> backlog_ GUARDED_BY(mu_);
  // The channel generation the latest subscription was made on; 0: none.
  std::uint64_t subscribed_on_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<Error> reason_ GUARDED_BY(mu_);
  std::function<void()> listener_ GUARDED_BY(mu_);
};

// Presence check: whether `queueName` has a consumer right now. True at once,
// with nothing sent, while a server of it runs on this connection, also one
// that is starting or repairing (Connection::Serves); otherwise asked on a
// short-lived channel of its own. False when no channel could be opened
// (nothing logged).
bool IsConnectedToMessageQueue(Connection& conn, const std::string& queueName);

}  // namespace pelorix::broker

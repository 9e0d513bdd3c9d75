#pragma once

// Self-repairing broker wrappers and the request/reply queue service.
//
// `Connection` and `Channel` each hold the client object currently in use and
// a supervising thread that replaces it after an error close: the holder keeps
// the same wrapper for ever. A close made by the agent itself ends the
// supervision: `Connection::Close` ends every supervisor, forwarder and server
// of that connection, and destroying the wrappers joins their threads.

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
#include <utility>
#include <vector>

#include "base/action.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/amqp/amqp.h"

namespace pelorix::broker {

using platform::amqp::ClientChannel;
using platform::amqp::ClientConnection;
using platform::amqp::Delivery;
using platform::amqp::Properties;
using platform::amqp::QueueFlags;
using platform::amqp::QueueInfo;
using platform::amqp::Table;

struct Options {
  // Pause before every retry: re-dial, channel reopen, re-subscription.
  std::chrono::milliseconds pause{5000};
  // Heartbeat, liveness, time limits, default credentials and trusted roots of
  // every dial (the first and each repair).
  platform::amqp::DialSettings dial;

  // Defaults, with the credentials taken from PELORIX_AMQP_DEFAULT_USER and
  // PELORIX_AMQP_DEFAULT_PASSWORD when `lookup` has them.
  using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
  static Options FromSettings(const Lookup& lookup);
};

class Channel;
class Deliveries;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects (see platform::amqp::ClientConnection::Dial) and starts the
  // connection supervisor. On failure nothing is left behind.
  static Expected<std::shared_ptr<Connection>> Dial(const std::string& url, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a channel on the client connection held now and starts its supervisor.
  Expected<std::shared_ptr<broker::Channel>> Channel();
  // The agent's own close: connection.close on the client connection held now
  // (the not-open error when that one is down or this was closed before); ends
  // the connection supervisor, every channel supervisor, forwarder and server.
  Status Close();
  // True once Close() was called.
  bool IsClosed() const;

  // Serves `queue` until the connection is closed by Close(), or until the
  // broker refuses the exclusive subscription (another server holds the queue).
  // A request over kMaxRequestBody is not read into memory nor handed to
  // `action`: it is logged, answered with action.refusal() and acknowledged.
  // Returns at once (with a log line) when the start fails.
  void Serve(const std::string& queue, const ActionHandler& action);
  // Whether a Serve of `queue` on this connection is subscribed right now: the
  // broker confirmed its subscription, which was neither cancelled nor lost
  // with its channel. Answered from what this side knows; nothing is sent.
  bool ServesNow(const std::string& queue) const;

  // The client connection held now (never empty).
  std::shared_ptr<ClientConnection> Client() const;
  const Options& options() const { return options_; }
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
  Connection(std::string url, Options options, std::shared_ptr<ClientConnection> client);
  void Supervise();
  // Sleeps until `until`; false when Close() came first.
  bool PauseUntil(std::chrono::steady_clock::time_point until);
  bool ClosedLocked() const REQUIRES(mu_) { return closed_; }

  const std::string url_;
  const Options options_;
  platform::amqp::CancelToken cancel_;

  // Guards the state of this wrapper and of every channel wrapper on it; `cv_`
  // announces every change (new client object, close).
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<ClientConnection> client_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 1;
  std::chrono::system_clock::time_point up_since_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // The delivery streams of the running Serve calls, by queue.
  std::vector<std::pair<std::string, std::shared_ptr<Deliveries>>> served_ GUARDED_BY(mu_);
  std::thread supervisor_;
};

class Channel {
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
  std::shared_ptr<Deliveries> Consume(const std::string& queue, const std::string& consumer, bool autoAck,
                                      bool exclusive, bool noLocal, bool noWait, const Table& args = {},
                                      std::uint64_t maxBody = 0);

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
  struct QosSetting {
    int count;
    int size;
    bool global;
  };
  struct ConsumeArgs {
    std::string queue;
    std::string consumer;
    platform::amqp::ConsumeFlags flags;
    Table args;
  };

  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ClientChannel> client);
  void Supervise();
  void Forward(const ConsumeArgs& args, const std::shared_ptr<Deliveries>& out);
  // Runs `action` on one request and publishes its reply (Serve).
  void Answer(const ActionHandler& action, const Delivery& d);
  // Waits until `not_before` and an open client channel; empty when closed.
  std::shared_ptr<ClientChannel> WaitChannel(std::chrono::steady_clock::time_point not_before);
  // Waits until `not_before` and an open client connection; empty when this
  // wrapper or the connection wrapper was closed.
  std::shared_ptr<ClientConnection> WaitConnection(std::chrono::steady_clock::time_point not_before);
  // Conditions of the two waits: the wrapper (or the connection wrapper) was
  // closed; or that, or the client object held now is open.
  bool ConnectionWaitOver() const REQUIRES(conn_->mu_) { return closed_.load() == 1 || conn_->closed_; }
  bool ConnectionUsable() const REQUIRES(conn_->mu_) { return ConnectionWaitOver() || conn_->client_->IsOpen(); }
  bool ChannelWaitOver() const { return closed_.load() == 1; }
  bool ChannelUsable() const REQUIRES(conn_->mu_) { return ChannelWaitOver() || client_->IsOpen(); }

  const std::shared_ptr<Connection> conn_;
  std::atomic<int> closed_{0};
  std::shared_ptr<ClientChannel> client_ GUARDED_BY(conn_->mu_);
  std::uint64_t generation_ GUARDED_BY(conn_->mu_) = 1;
  std::optional<QosSetting> qos_ GUARDED_BY(conn_->mu_);
  bool confirm_ GUARDED_BY(conn_->mu_) = false;
  std::vector<std::shared_ptr<Deliveries>> streams_ GUARDED_BY(conn_->mu_);
  std::vector<std::thread> forwarders_ GUARDED_BY(conn_->mu_);
  std::thread supervisor_;
};

// The delivery stream of one Consume: deliveries in the order received, across
// channel reopenings. At most what the broker's prefetch allows is held here.
class Deliveries {
 public:
  // The next delivery; nullopt once the stream has ended (its channel wrapper
  // was closed, or its exclusive subscription was refused: see EndReason()).
  std::optional<Delivery> Next();
  std::optional<Error> EndReason() const;
  // The latest subscription is active (see platform::amqp::Subscription::Active).
  bool Subscribed() const;

 private:
  friend class Channel;
  void Install(std::shared_ptr<platform::amqp::Subscription> sub);
  void End(std::optional<Error> reason);
  // Drops the subscriptions' undelivered messages (the broker redelivers them).
  void Discard();
  bool Ready() const REQUIRES(mu_) { return !subs_.empty() || ended_; }

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<platform::amqp::Subscription>> subs_ GUARDED_BY(mu_);
  std::shared_ptr<platform::amqp::Subscription> latest_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<Error> reason_ GUARDED_BY(mu_);
};

// Presence check: whether `queueName` has a consumer right now. True at once,
// with nothing sent, while this connection serves it (Connection::ServesNow);
// otherwise asked on a short-lived channel of its own. False when no channel
// could be opened (nothing logged).
bool IsConnectedToMessageQueue(Connection& conn, const std::string& queueName);

}  // namespace pelorix::broker

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "broker/act_once.h"
#include "broker/broker.h"

namespace pelorix::broker {

// Replies to one request. The reply goes out on the channel the request came
// on at once, and the request is acknowledged there once the broker has
// confirmed the reply: a reply the broker took but lost (stopped before
// delivering it) leaves the request to be delivered again. When that channel
// is gone, the reply is not sent and the request, never acknowledged, is
// delivered again and answered then: the requester gets one reply, not one
// from each delivery. A reply the broker refuses (basic.nack) leaves the
// request unacknowledged too; it is handed back to the queue after the pause,
// so that the queue is not held until the broker's consumer timeout, but only
// once: a request refused again is acknowledged (logged once) and the queue
// goes on. A request recorded (`key`) is known again by its key; one without
// a key by the broker's redelivered flag, and one with a side effect but no
// key (it would act again) is acknowledged at the first refusal.
void Channel::Reply(const Delivery& d, std::string reply, const std::optional<std::string>& key, bool acts) {
  Properties props;
  props.content_type = "text/plain";
  props.correlation_id = d.properties.correlation_id;
  std::shared_ptr<ClientChannel> channel = d.channel ? d.channel : Client();
  std::weak_ptr<ClientChannel> weak_channel = channel;
  std::weak_ptr<TimerThread> keeper = conn_->keeper_;
  const auto pause = conn_->options_.pause;
  const Clock* clock = &conn_->clock_;
  const std::uint64_t tag = d.delivery_tag;
  std::shared_ptr<RefusedReplies> refused = conn_->refused_;
  const bool once_more = key ? !refused->Seen(*key) : !d.redelivered && !acts;
  // What names the request in the line of its last refusal (outside text,
  // quoted there; formatted only then, and copied only when it may be).
  struct Named {
    std::string id;
    std::string queue;
    std::string reply_to;
  };
  std::optional<Named> named;
  if (!once_more) {
    named =
        Named{d.properties.message_id && !d.properties.message_id->empty() ? *d.properties.message_id
                                                                           : d.properties.correlation_id.value_or(""),
              d.routing_key, d.properties.reply_to.value_or("")};
  }
  // Not waited for: with prefetch 1 the next request comes after this ack anyway.
  channel->PublishAndAckOnConfirm(
      "", d.properties.reply_to.value_or(""), props, std::move(reply), d,
      [weak_channel, keeper, clock, pause, tag, refused, key, once_more, named = std::move(named)](Status st) {
        if (st) {
          if (key) refused->Forget(*key);
          return;
        }
        auto ch = weak_channel.lock();
        auto k = keeper.lock();
        // Still open: the broker refused the reply (a lost channel gives the
        // request back by itself).
        if (!ch || !k || !ch->IsOpen()) {
          log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
          return;
        }
        if (once_more) {
          log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
          if (key) refused->Note(*key);
          k->At(clock->Now() + pause, [weak_channel, tag] {
            if (auto c = weak_channel.lock()) (void)c->Reject(tag, true);
          });
          return;
        }
        if (key) refused->Forget(*key);
        log::Printf(
            "Failed to publish the reply to request {} on queue {} (reply-to {}) again: {}; acknowledged "
            "without a reply",
            Quote(named->id), Quote(named->queue), Quote(named->reply_to), st.error().Text());
        k->Post([weak_channel, tag] {
          if (auto c = weak_channel.lock()) (void)c->Ack(tag);
        });
      });
}

bool RefusedReplies::Seen(const std::string& key) const {
  MutexLock lock(mu_);
  return keys_.contains(key);
}

void RefusedReplies::Note(const std::string& key) {
  MutexLock lock(mu_);
  if (!keys_.insert(key).second) return;
  order_.push_back(key);
  // Bounded: a request forgotten here is handed back once more.
  while (order_.size() > kMax) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
}

void RefusedReplies::Forget(const std::string& key) {
  MutexLock lock(mu_);
  if (keys_.erase(key) == 0) return;
  std::erase(order_, key);
}

bool Connection::QueueExists(const std::string& name) {
  MutexLock lock(probe_mu_);
  if (!probe_ || !probe_->IsOpen()) {
    auto opened = Client()->OpenChannel();
    if (!opened) return true;
    probe_ = std::move(*opened);
  }
  auto info = probe_->PassiveDeclare(name);
  if (info) return true;
  // The broker closes the channel of a passive declare that fails: the next
  // check opens another.
  probe_.reset();
  return info.error().Code() != 404;
}

// One queue being served: its channel, its delivery stream and its handler.
// Requests are taken from the stream on the connection's worker strand of the
// queue, so one queue's requests run in order and a slow one never holds
// another queue. A request whose answer never waits (ActionHandler::
// NeverWaits: "version") is answered where its delivery arrives, on the
// connection's I/O thread, when the worker is not busy with the queue: that
// saves the two thread hops of the worker's way. Every request is taken and
// answered under the lane's lock, so they still run one at a time, in order.
class ServedQueue final : public Serving, public std::enable_shared_from_this<ServedQueue> {
 public:
  ServedQueue(std::shared_ptr<Connection> conn, std::string queue, const ActionHandler& action)
      : conn_(std::move(conn)),
        queue_(std::move(queue)),
        policy_(
            queue_, action,
            ActOnce::Context{.record = conn_->options_.record,
                             .max_ages = conn_->options_.max_ages,
                             .in_progress_wait = conn_->options_.in_progress_wait,
                             .clock = conn_->clock_,
                             .clock_offset = conn_->clock_offset_,
                             .stop = conn_->stop_,
                             // The connection outlives its servers' policies (conn_).
                             .queue_exists = [c = conn_.get()](const std::string& q) { return c->QueueExists(q); }}) {
    MutexLock lock(lane_->mu);
    lane_->served = this;
  }

  ~ServedQueue() override {
    MutexLock lock(lane_->mu);
    lane_->served = nullptr;
    lane_->handed_on.reset();
  }
  ServedQueue(const ServedQueue&) = delete;
  ServedQueue& operator=(const ServedQueue&) = delete;

  bool Ended() const override {
    MutexLock lock(mu_);
    return ended_;
  }
  void Wait() const override {
    MutexLock lock(mu_);
    mu_.Await(cv_, this, &ServedQueue::EndedLocked);
  }

  // Opens, declares, subscribes; ends the serving (logged) when that fails.
  void Start();

 private:
  // What the thread a delivery arrives on may reach of the queue: the queue
  // while it exists, under the lock its worker holds while it takes and
  // answers requests. Shared with the stream's listener, which must never
  // own the queue: the last owner of a queue must not be dropped on the I/O
  // thread (see Connection::Watch).
  struct Lane {
    Mutex mu;
    ServedQueue* served GUARDED_BY(mu) = nullptr;
    // A request taken out on the I/O thread that the worker must answer.
    std::optional<Delivery> handed_on GUARDED_BY(mu);
  };

  bool EndedLocked() const REQUIRES(mu_) { return ended_; }
  // On the thread a delivery arrived on (never waits): answers the requests
  // that never wait while they come; whether the worker has something to do
  // (a request handed on, or the stream's end).
  bool AnswerAtOnce(Lane& lane) REQUIRES(lane.mu);
  // On the worker: answers what the stream holds; ends the serving once the
  // stream ended.
  void Drain();
  void Answer(const Delivery& d);
  void Finish();

  const std::shared_ptr<Connection> conn_;
  const std::string queue_;
  const std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
  // Used under the lane's lock once the stream's listener is set.
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Deliveries> msgs_;
  // What the queue's requests get: the act-once policy around its handler
  // (under the lane's lock).
  ActOnce policy_;
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ GUARDED_BY(mu_) = false;
};

void ServedQueue::Start() {
  auto opened = conn_->Channel();
  if (!opened) {
    log::Printf("{}: {}", "Failed to open a channel", opened.error().Text());
    Finish();
    return;
  }
  channel_ = std::move(*opened);

  Channel::Declaration declaration;
  declaration.flags.durable = true;
  // Durable, neither exclusive nor auto-delete: a declaration that both
  // queue types accept. An existing queue of either type accepts one that
  // names no type.
  switch (conn_->options_.queue_type) {
    case QueueType::kVhostDefault:
      break;
    case QueueType::kClassic:
      declaration.args = {{"x-queue-type", std::string("classic")}};
      break;
    case QueueType::kQuorum:
      declaration.args = {{"x-queue-type", std::string("quorum")}};
      break;
  }
  auto declared = channel_->QueueDeclare(queue_, declaration.flags, declaration.args);
  if (!declared && declared.error().Code() == 406 &&
      declared.error().Text().find("inequivalent arg 'x-queue-type'") != std::string::npos) {
    // The queue exists with another type (a classic queue of an earlier
    // version where the vhost makes quorum queues, a quorum queue an operator
    // declared, or a type the setting forces that the queue does not have):
    // a queue's type never changes, so it is served as it is, and declared
    // passively from now on. The broker checks durability and the other
    // flags before the type, so they are the agent's. Any other difference
    // (a transient queue, say) still ends the server. The broker closed the
    // channel with its refusal.
    log::Printf("{}: {}", "Failed to declare a queue", declared.error().Text());
    auto reopened = conn_->Channel();
    if (!reopened) {
      log::Printf("{}: {}", "Failed to open a channel", reopened.error().Text());
      Finish();
      return;
    }
    channel_ = std::move(*reopened);
    declaration = Channel::Declaration{};
    declaration.flags.passive = true;
    declared = channel_->QueueDeclare(queue_, declaration.flags, declaration.args);
  }
  if (!declared) {
    log::Printf("{}: {}", "Failed to declare a queue", declared.error().Text());
    Finish();
    return;
  }
  Status qos = channel_->Qos(1, 0, false);
  if (!qos) {
    log::Printf("{}: {}", "Failed to set QoS", qos.error().Text());
    Finish();
    return;
  }
  Status confirm = channel_->ConfirmSelect();
  if (!confirm) {
    log::Printf("{}: {}", "Failed to open a channel", confirm.error().Text());
    Finish();
    return;
  }
  // Every re-subscription declares the queue again: one deleted meanwhile
  // comes back, as the server still counts as serving it (Connection::Serves).
  msgs_ = channel_->Consume(declared->name, "consumer-" + declared->name, false, true, false, false, {},
                            kMaxRequestBody, declaration);
  {
    MutexLock lock(conn_->mu_);
    conn_->served_.emplace_back(queue_, msgs_);
  }
  policy_.Idle();
  log::Printf("Open queue: {}", queue_);
  // Runs on the I/O or keeper thread: no owner of this object is dropped
  // there (see Connection::Watch), and nothing waits. The worker's lock is
  // only tried: while the worker handles a request, the request that comes
  // next is its too.
  std::weak_ptr<ServedQueue> self = weak_from_this();
  std::weak_ptr<Strands> workers = conn_->workers_;
  const std::string key = queue_;
  msgs_->SetListener([self, workers, key, lane = lane_] {
    if (lane->mu.TryLock()) {
      const bool for_worker = lane->served != nullptr && lane->served->AnswerAtOnce(*lane);
      lane->mu.Unlock();
      if (!for_worker) return;
    }
    if (auto w = workers.lock()) {
      w->Post(key, [self] {
        if (auto served = self.lock()) served->Drain();
      });
    }
  });
}

bool ServedQueue::AnswerAtOnce(Lane& lane) {
  for (;;) {
    if (Ended()) return false;
    bool ended = false;
    std::optional<Delivery> d = msgs_->TryNext(ended);
    if (!d) return ended;
    if (!policy_.AnswersAtOnce(*d)) {
      lane.handed_on = std::move(d);
      return true;
    }
    Answer(*d);
  }
}

void ServedQueue::Drain() {
  Lane& lane = *lane_;
  MutexLock lock(lane.mu);
  for (;;) {
    if (Ended()) return;
    bool ended = false;
    std::optional<Delivery> d = std::exchange(lane.handed_on, std::nullopt);
    if (!d) d = msgs_->TryNext(ended);
    if (!d) {
      if (ended) Finish();
      return;
    }
    Answer(*d);
  }
}

void ServedQueue::Answer(const Delivery& d) {
  ActOnce::Outcome out = policy_.Handle(d);
  channel_->Reply(d, std::move(out.reply), out.key, out.acts);
  policy_.Idle();
}

void ServedQueue::Finish() {
  {
    MutexLock lock(conn_->mu_);
    if (msgs_) std::erase_if(conn_->served_, [&](const auto& s) { return s.second == msgs_; });
    std::erase_if(conn_->servers_, [&](const auto& s) { return s.second == this; });
  }
  if (channel_) (void)channel_->Close();
  {
    MutexLock lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Serving> Connection::StartServing(const std::string& queue, const ActionHandler& action) {
  auto served = std::make_shared<ServedQueue>(shared_from_this(), queue, action);
  {
    MutexLock lock(mu_);
    servers_.emplace_back(queue, served.get());
  }
  // The start waits for the broker's answers: on the queue's worker, not on
  // the caller's thread.
  workers_->Post(queue, [served] { served->Start(); });
  return served;
}

void Connection::Serve(const std::string& queue, const ActionHandler& action) { StartServing(queue, action)->Wait(); }

bool Connection::ServesNow(const std::string& queue) const {
  std::vector<std::shared_ptr<Deliveries>> streams;
  {
    MutexLock lock(mu_);
    for (const auto& [name, stream] : served_) {
      if (name == queue) streams.push_back(stream);
    }
  }
  for (const auto& s : streams) {
    if (s->Subscribed()) return true;
  }
  return false;
}

bool Channel::HasConsumer(const std::string& queueName) {
  auto info = Client()->PassiveDeclare(queueName);
  if (!info) {
    log::Printf("Failed to inspect queue '{}': {}", queueName, info.error().Text());
    return false;
  }
  return info->consumers > 0;
}

bool Connection::Serves(const std::string& queue) const {
  MutexLock lock(mu_);
  // After the agent's own close nothing is served, although the servers end
  // a moment later, on their workers.
  if (closed_) return false;
  return std::any_of(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == queue; });
}

bool IsConnectedToMessageQueue(Connection& conn, const std::string& queueName) {
  if (conn.Serves(queueName)) return true;
  auto channel = conn.Channel();
  if (!channel) return false;
  const bool has = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return has;
}

}  // namespace pelorix::broker

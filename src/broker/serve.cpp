#include <fmt/format.h>
#include <algorithm>

#include "base/log.h"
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
// so that the queue is not held until the broker's consumer timeout.
void Channel::Reply(const Delivery& d, std::string reply) {
  Properties props;
  props.content_type = "text/plain";
  props.correlation_id = d.properties.correlation_id;
  std::shared_ptr<ClientChannel> channel = d.channel ? d.channel : Client();
  std::weak_ptr<ClientChannel> weak_channel = channel;
  std::weak_ptr<TimerThread> keeper = conn_->keeper_;
  const auto pause = conn_->options_.pause;
  const std::uint64_t tag = d.delivery_tag;
  // Not waited for: with prefetch 1 the next request comes after this ack anyway.
  channel->PublishAndAckOnConfirm("", d.properties.reply_to.value_or(""), props, std::move(reply), d,
                                  [weak_channel, keeper, pause, tag](Status st) {
                                    if (st) return;
                                    log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
                                    auto ch = weak_channel.lock();
                                    auto k = keeper.lock();
                                    // Still open: the broker refused the reply (a lost channel gives the
                                    // request back by itself).
                                    if (ch && k && ch->IsOpen()) {
                                      k->At(std::chrono::steady_clock::now() + pause, [weak_channel, tag] {
                                        if (auto c = weak_channel.lock()) (void)c->Reject(tag, true);
                                      });
                                    }
                                  });
}

bool Channel::QueueExists(const std::string& name) {
  auto probe = conn_->Channel();
  if (!probe) return true;
  QueueFlags flags;
  flags.passive = true;
  auto info = (*probe)->Client()->QueueDeclare(name, flags);
  const bool gone = !info && info.error().Code() == 404;
  (void)(*probe)->Close();
  return !gone;
}

// One queue being served: its channel, its delivery stream and its handler.
// Requests are taken from the stream on the connection's worker strand of the
// queue, so one queue's requests run in order and a slow one never holds
// another queue.
class ServedQueue final : public Serving, public std::enable_shared_from_this<ServedQueue> {
 public:
  ServedQueue(std::shared_ptr<Connection> conn, std::string queue, ActionHandler action)
      : conn_(std::move(conn)), queue_(std::move(queue)), action_(std::move(action)) {}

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
  bool EndedLocked() const REQUIRES(mu_) { return ended_; }
  // Answers what the stream holds; ends the serving once the stream ended.
  void Drain();
  // One request: its reply.
  std::string Handle(const Delivery& d);
  // A request with a side effect, once it is known not to have acted yet.
  std::string Execute(const Delivery& d, SideEffect effect);
  void Finish();

  const std::shared_ptr<Connection> conn_;
  const std::string queue_;
  const ActionHandler action_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Deliveries> msgs_;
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
  declaration.args = {{"x-queue-type", std::string("classic")}};
  auto declared = channel_->QueueDeclare(queue_, declaration.flags, declaration.args);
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
  log::Printf("Open queue: {}", queue_);
  // Runs on the I/O or keeper thread: only a post, and no owner of this
  // object is dropped there (see Connection::Watch).
  std::weak_ptr<ServedQueue> self = weak_from_this();
  std::weak_ptr<Strands> workers = conn_->workers_;
  const std::string key = queue_;
  msgs_->SetListener([self, workers, key] {
    if (auto w = workers.lock()) {
      w->Post(key, [self] {
        if (auto served = self.lock()) served->Drain();
      });
    }
  });
}

void ServedQueue::Drain() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (ended_) return;
    }
    bool ended = false;
    std::optional<Delivery> d = msgs_->TryNext(ended);
    if (!d) {
      if (ended) Finish();
      return;
    }
    channel_->Reply(*d, Handle(*d));
  }
}

std::string ServedQueue::Handle(const Delivery& d) {
  if (d.body_dropped) {
    log::Printf("Refused a request of {} bytes on queue {}: larger than {} bytes", d.body_size, queue_,
                kMaxRequestBody);
    return action_.refusal();
  }
  if (!action_) return "unknown request";
  const SideEffect effect = action_.SideEffectOf(d.body);
  const std::shared_ptr<RequestRecord>& record = conn_->options_.record;
  if (effect == SideEffect::kNone) return action_(d.body).reply;
  const std::optional<std::string> key =
      record ? RequestKey(queue_, d.properties.message_id, d.properties.correlation_id) : std::nullopt;
  if (!key) return Execute(d, effect);
  Begun begun = record->Begin(*key);
  switch (begun.state) {
    case BeginState::kAnswered:
      return begun.reply;
    case BeginState::kInProgress: {
      // Carried out by another worker right now: its outcome is this one's.
      std::optional<std::string> reply = record->AwaitReply(*key, conn_->clock_.Now() + std::chrono::minutes(2));
      return reply ? *reply : "ERROR";
    }
    case BeginState::kInterrupted:
      // Named by the id it came with (the record's key holds the queue too).
      log::Printf("Request {} on queue {} was started before and never answered: answered ERROR, not repeated",
                  d.properties.message_id && !d.properties.message_id->empty()
                      ? *d.properties.message_id
                      : d.properties.correlation_id.value_or(""),
                  queue_);
      return "ERROR";
    case BeginState::kFresh:
      break;
  }
  if (begun.error) log::Printf("Failed to record a request: {}", begun.error->Text());
  std::string reply = Execute(d, effect);
  Status stored = record->Finish(*key, reply);
  if (!stored) log::Printf("Failed to record a request: {}", stored.error().Text());
  return reply;
}

std::string ServedQueue::Execute(const Delivery& d, SideEffect effect) {
  const std::chrono::seconds limit =
      effect == SideEffect::kDrawerOpen ? conn_->options_.max_ages.drawer_open : conn_->options_.max_ages.print;
  const Expiry expiry = JudgeExpiry(d.properties.expiration, d.properties.timestamp, conn_->clock_.WallNow(), limit);
  const auto age = [&] {
    return expiry.age ? fmt::format("{} ms old", expiry.age->count()) : std::string("age unknown");
  };
  if (expiry.Expired()) {
    log::Printf("Expired request on queue {} not carried out: {}", queue_, age());
    return "EXPIRED";
  }
  // It waited while nobody served the queue: is its requester still there?
  // Reply queues the broker names ("amq.gen-...") are checked like any other;
  // only the direct reply-to pseudo-queue is left alone.
  const std::optional<std::string>& reply_to = d.properties.reply_to;
  if ((d.redelivered || d.backlog) && reply_to && !reply_to->empty() &&
      !reply_to->starts_with("amq.rabbitmq.reply-to") && !channel_->QueueExists(*reply_to)) {
    log::Printf("Expired request on queue {} not carried out: its reply queue is gone ({})", queue_, age());
    return "EXPIRED";
  }
  return action_(d.body).reply;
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
  QueueFlags flags;
  flags.passive = true;
  auto info = Client()->QueueDeclare(queueName, flags);
  if (!info) {
    log::Printf("Failed to inspect queue '{}': {}", queueName, info.error().Text());
    return false;
  }
  return info->consumers > 0;
}

bool Connection::Serves(const std::string& queue) const {
  MutexLock lock(mu_);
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

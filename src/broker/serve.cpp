#include "base/log.h"
#include "broker/broker.h"

namespace pelorix::broker {

// Answers one request. The reply goes out on the channel the request came on,
// and the request is acknowledged there once its reply was handed to the
// broker. When that channel is gone, the reply is not sent and the request,
// never acknowledged, is delivered again and answered then: the requester gets
// one reply, not one from each delivery.
void Channel::Answer(const ActionHandler& action, const Delivery& d) {
  std::string reply;
  if (d.body_dropped) {
    reply = action.refusal();
  } else {
    reply = action ? action(d.body).reply : std::string("unknown request");
  }
  Properties props;
  props.content_type = "text/plain";
  props.correlation_id = d.properties.correlation_id;
  std::shared_ptr<ClientChannel> channel = d.channel ? d.channel : Client();
  // Not waited for: with prefetch 1 the next request comes after this ack anyway.
  channel->PublishAndAck("", d.properties.reply_to.value_or(""), props, std::move(reply), d, [](Status st) {
    if (!st) log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
  });
}

// One queue being served: its channel, its delivery stream and its handler.
// Requests are taken from the stream on the connection's worker strand of the
// queue, so one queue's requests run in order and a slow one never holds
// another queue.
class ServedQueue final : public Serving, public std::enable_shared_from_this<ServedQueue> {
 public:
  ServedQueue(std::shared_ptr<Connection> conn, std::string queue, ActionHandler action)
      : conn_(std::move(conn)), queue_(std::move(queue)), action_(action) {}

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

  QueueFlags flags;
  flags.durable = true;
  auto declared = channel_->QueueDeclare(queue_, flags, {{"x-queue-type", std::string("classic")}});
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
  msgs_ =
      channel_->Consume(declared->name, "consumer-" + declared->name, false, true, false, false, {}, kMaxRequestBody);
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
    if (d->body_dropped) {
      log::Printf("Refused a request of {} bytes on queue {}: larger than {} bytes", d->body_size, queue_,
                  kMaxRequestBody);
    }
    channel_->Answer(action_, *d);
  }
}

void ServedQueue::Finish() {
  if (msgs_) {
    MutexLock lock(conn_->mu_);
    std::erase_if(conn_->served_, [&](const auto& s) { return s.second == msgs_; });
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

bool IsConnectedToMessageQueue(Connection& conn, const std::string& queueName) {
  if (conn.ServesNow(queueName)) return true;
  auto channel = conn.Channel();
  if (!channel) return false;
  const bool has = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return has;
}

}  // namespace pelorix::broker

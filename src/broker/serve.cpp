#include "base/log.h"
#include "broker/broker.h"

namespace pelorix::broker {

// Answers one request. The reply goes out on the channel the request came on
// at once, and the request is acknowledged there once the broker has confirmed
// the reply: a reply the broker took but lost (stopped before delivering it)
// leaves the request to be delivered again. When that channel is gone, the
// reply is not sent and the request, never acknowledged, is delivered again
// and answered then: the requester gets one reply, not one from each delivery.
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
  channel->PublishAndAckOnConfirm("", d.properties.reply_to.value_or(""), props, std::move(reply), d, [](Status st) {
    if (!st) log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
  });
}

void Connection::Serve(const std::string& queue, const ActionHandler& action) {
  auto opened = Channel();
  if (!opened) {
    log::Printf("{}: {}", "Failed to open a channel", opened.error().Text());
    return;
  }
  std::shared_ptr<broker::Channel> channel = std::move(*opened);

  QueueFlags flags;
  flags.durable = true;
  auto declared = channel->QueueDeclare(queue, flags, {{"x-queue-type", std::string("classic")}});
  if (!declared) {
    log::Printf("{}: {}", "Failed to declare a queue", declared.error().Text());
    (void)channel->Close();
    return;
  }
  Status qos = channel->Qos(1, 0, false);
  if (!qos) {
    log::Printf("{}: {}", "Failed to set QoS", qos.error().Text());
    (void)channel->Close();
    return;
  }
  Status confirm = channel->ConfirmSelect();
  if (!confirm) {
    log::Printf("{}: {}", "Failed to open a channel", confirm.error().Text());
    (void)channel->Close();
    return;
  }
  std::shared_ptr<Deliveries> msgs =
      channel->Consume(declared->name, "consumer-" + declared->name, false, true, false, false, {}, kMaxRequestBody);
  {
    MutexLock lock(mu_);
    served_.emplace_back(queue, msgs);
  }
  log::Printf("Open queue: {}", queue);

  for (;;) {
    std::optional<Delivery> d = msgs->Next();
    if (!d) break;
    if (d->body_dropped) {
      log::Printf("Refused a request of {} bytes on queue {}: larger than {} bytes", d->body_size, queue,
                  kMaxRequestBody);
    }
    channel->Answer(action, *d);
  }
  {
    MutexLock lock(mu_);
    std::erase_if(served_, [&](const auto& s) { return s.second == msgs; });
  }
  (void)channel->Close();
}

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

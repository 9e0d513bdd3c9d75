#include "base/log.h"
#include "broker/broker.h"

namespace pelorix::broker {

// Answers one request: the reply goes to its reply-to queue on the channel held
// now; the request is acknowledged only once its reply was handed to the broker.
void Channel::Answer(const ActionHandler& action, const Delivery& d) {
  std::string reply = action ? action(d.body).reply : std::string("unknown request");
  Properties props;
  props.content_type = "text/plain";
  props.correlation_id = d.properties.correlation_id;
  Status st = Client()->PublishAndAck("", d.properties.reply_to.value_or(""), props, std::move(reply), d);
  if (st) return;
  log::Printf("{}: {}", "Failed to publish a message", st.error().Text());
  // Not acknowledged. When its channel is gone the broker delivers it again
  // anyway; a channel that is still up gets it back, after the usual pause so
  // that a lasting failure does not spin.
  if (d.channel && d.channel->IsOpen() && Pause(conn_->options_.pause)) {
    (void)d.channel->Reject(d.delivery_tag, true);
  }
}

void Connection::Serve(const std::string& queue, ActionHandler action) {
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
  std::shared_ptr<Deliveries> msgs =
      channel->Consume(declared->name, "consumer-" + declared->name, false, true, false, false);
  log::Printf("Open queue: {}", queue);

  while (std::optional<Delivery> d = msgs->Next()) channel->Answer(action, *d);
  (void)channel->Close();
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
  auto channel = conn.Channel();
  if (!channel) return false;
  const bool has = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return has;
}

}  // namespace pelorix::broker

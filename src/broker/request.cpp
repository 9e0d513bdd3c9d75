/*
 * Sends a request over AMQP and blocks until its reply arrives or time runs out. Open prepares a
 * channel with a private reply queue and a consumer; Call publishes, then reads that consumer
 * until a correlation id matches. Request runs both for a single exchange and drops the requester
 * on return.
 */
#include "broker/request.h"

#include <fmt/format.h>

#include <random>

namespace pelorix::broker {

using std::chrono::steady_clock;

namespace {

std::string NewCorrelationId() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist;
  // Zero padding keeps each id at 32 hex digits: a draw of 255 becomes 000000ff.
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", dist(rd), dist(rd), dist(rd), dist(rd));
}

}  // namespace

Expected<std::unique_ptr<Requester>> Requester::Open(Connection& conn) {
  auto channel = conn.Client()->OpenChannel();
  if (!channel) return std::unexpected(channel.error());
  QueueFlags flags;
  flags.exclusive = true;
  flags.auto_delete = true;
  auto queue = (*channel)->QueueDeclare("", flags);
  if (!queue) return std::unexpected(queue.error());
  platform::amqp::ConsumeFlags consume;
  // Call never acknowledges a delivery, so the broker must count it as settled once sent.
  consume.auto_ack = true;
  consume.exclusive = true;
  auto replies = (*channel)->Consume(queue->name, "", consume);
  if (!replies) return std::unexpected(replies.error());
  return std::unique_ptr<Requester>(new Requester(std::move(*channel), std::move(*replies), queue->name));
}

Requester::Requester(std::shared_ptr<ClientChannel> channel, std::shared_ptr<platform::amqp::Subscription> replies,
                     std::string reply_queue)
    : channel_(std::move(channel)), replies_(std::move(replies)), reply_queue_(std::move(reply_queue)) {}

Requester::~Requester() {
  // A connection the broker blocks reads no close: the channel ends with it.
  if (!channel_->ConnectionBlocked()) (void)channel_->Close();
}

Expected<Reply> Requester::Call(const std::string& queue, const std::string& body, std::chrono::milliseconds timeout) {
  const std::string id = NewCorrelationId();
  Properties props;
  props.content_type = "text/plain";
  props.correlation_id = id;
  props.reply_to = reply_queue_;
  // Taken before publishing, so sending uses up the same budget: 2000 ms spent out of 5000 leaves
  // 3000 for the reply.
  const auto deadline = steady_clock::now() + timeout;
  // Within the caller's limit also while the broker blocks the connection.
  Status sent = channel_->PublishWithin(timeout, "", queue, props, body);
  if (!sent) return std::unexpected(sent.error());
  for (;;) {
    std::optional<Delivery> d = replies_->NextUntil(deadline);
    if (d) {
      if (d->properties.correlation_id == id) return Reply{std::move(d->body), std::move(d->properties)};
      // The deadline is absolute, so skipped replies do not lengthen the wait.
      continue;
    }
    // Tested before reporting a timeout, since an ended subscription also yields no delivery.
    if (replies_->Finished()) {
      auto reason = replies_->EndReason();
      return std::unexpected(reason ? *reason : platform::amqp::NotOpenError());
    }
    return Fail(fmt::format("no reply from queue {} within {} ms", queue, timeout.count()));
  }
}

Expected<std::string> Request(Connection& conn, const std::string& queue, const std::string& body,
                              std::chrono::milliseconds timeout) {
  auto requester = Requester::Open(conn);
  if (!requester) return std::unexpected(requester.error());
  {
    // A queue that does not exist would swallow the request: say so instead.
    auto check = conn.Client()->OpenChannel();
    if (!check) return std::unexpected(check.error());
    // AMQP closes a channel whose passive declare fails; on the requester's own channel that would
    // take the reply queue with it.
    auto info = (*check)->PassiveDeclare(queue);
    (void)(*check)->Close();
    if (!info) return std::unexpected(info.error());
  }
  // The timeout covers only this step, not the opening and the queue check before it.
  auto reply = (*requester)->Call(queue, body, timeout);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

}  // namespace pelorix::broker

#include "support/test_client.h"

#include <gtest/gtest.h>

namespace pelorix::testing {

using platform::amqp::ClientConnection;
using std::chrono::steady_clock;

TestClient::TestClient(const std::string& url, std::string replies) : replies_(std::move(replies)) {
  platform::amqp::DialSettings settings;
  settings.product = kProduct;
  auto conn = ClientConnection::Dial(url, settings);
  if (!conn) {
    ADD_FAILURE() << "test client: " << conn.error().Text();
    return;
  }
  conn_ = *conn;
  auto ch = conn_->OpenChannel();
  if (!ch) {
    ADD_FAILURE() << "test client: " << ch.error().Text();
    return;
  }
  platform::amqp::QueueFlags flags;
  flags.durable = true;
  auto q = (*ch)->QueueDeclare(replies_, flags);
  if (!q) {
    ADD_FAILURE() << "test client: " << q.error().Text();
    return;
  }
  platform::amqp::ConsumeFlags consume;
  consume.auto_ack = true;
  auto sub = (*ch)->Consume(replies_, "", consume);
  if (!sub) {
    ADD_FAILURE() << "test client: " << sub.error().Text();
    return;
  }
  replies_sub_ = *sub;
  channel_ = *ch;
}

std::uint64_t SecondsAgo(int seconds) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      seconds);
}

platform::amqp::Properties RequestProperties(std::optional<std::string> correlation_id,
                                             std::optional<std::string> reply_to,
                                             std::optional<std::uint64_t> timestamp,
                                             std::optional<std::string> expiration) {
  platform::amqp::Properties p;
  p.correlation_id = std::move(correlation_id);
  p.reply_to = std::move(reply_to);
  p.delivery_mode = 2;
  p.timestamp = timestamp;
  p.expiration = std::move(expiration);
  return p;
}

std::optional<Requester> OpenRequester(const std::string& url, const std::string& replies) {
  auto conn = ClientConnection::Dial(url, {});
  if (!conn) return std::nullopt;
  auto ch = (*conn)->OpenChannel();
  if (!ch) return std::nullopt;
  platform::amqp::QueueFlags flags;
  flags.exclusive = true;
  auto q = (*ch)->QueueDeclare(replies, flags);
  if (!q) return std::nullopt;
  return Requester{*conn, *ch, q->name};
}

bool TestClient::Send(const std::string& queue, const std::string& body,
                      const std::optional<std::string>& correlation_id, const std::optional<std::string>& reply_to) {
  return Publish(queue, body, RequestProperties(correlation_id, reply_to));
}

bool TestClient::SendAged(const std::string& queue, const std::string& body, const std::string& correlation_id,
                          std::optional<std::uint64_t> timestamp, std::optional<std::string> expiration) {
  return Publish(queue, body, RequestProperties(correlation_id, replies_, timestamp, std::move(expiration)));
}

bool TestClient::Publish(const std::string& queue, const std::string& body, const platform::amqp::Properties& p) {
  if (!channel_) return false;
  auto st = channel_->Publish("", queue, false, false, p, body);
  if (!st) ADD_FAILURE() << "publish: " << st.error().Text();
  return st.has_value();
}

std::optional<platform::amqp::Delivery> TestClient::NextReply(std::chrono::milliseconds timeout) {
  if (!replies_sub_) return std::nullopt;
  return replies_sub_->NextUntil(steady_clock::now() + timeout);
}

std::map<std::string, int> TestClient::CollectReplies(std::chrono::milliseconds quiet) {
  std::map<std::string, int> seen;
  while (auto d = NextReply(quiet)) ++seen[d->properties.correlation_id.value_or("")];
  return seen;
}

std::optional<std::uint32_t> TestClient::Declare(const std::string& queue, bool durable, const std::string& type) {
  if (!channel_) return std::nullopt;
  platform::amqp::QueueFlags flags;
  flags.durable = durable;
  platform::amqp::Table args;
  if (durable && !type.empty()) args.push_back({"x-queue-type", type});
  auto q = channel_->QueueDeclare(queue, flags, args);
  if (!q) {
    ADD_FAILURE() << "declare: " << q.error().Text();
    return std::nullopt;
  }
  return q->messages;
}

std::optional<std::uint32_t> TestClient::Delete(const std::string& queue) {
  if (!channel_) return std::nullopt;
  auto q = channel_->QueueDelete(queue);
  if (!q) {
    ADD_FAILURE() << "delete: " << q.error().Text();
    return std::nullopt;
  }
  return *q;
}

std::optional<std::uint32_t> TestClient::Consumers(const std::string& queue) {
  if (!conn_) return std::nullopt;
  auto ch = conn_->OpenChannel();
  if (!ch) return std::nullopt;
  platform::amqp::QueueFlags passive;
  passive.passive = true;
  auto q = (*ch)->QueueDeclare(queue, passive);
  (void)(*ch)->Close();
  if (!q) return std::nullopt;
  return q->consumers;
}

}  // namespace pelorix::testing

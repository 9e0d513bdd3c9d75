#pragma once

// The back-office side of the request/reply queues in tests: publishes requests
// (persistent, with a correlation id and a reply-to queue) and reads replies,
// on a plain client connection of its own that nothing repairs.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"

namespace pelorix::testing {

// Whole seconds since the epoch, `seconds` ago: a request's timestamp.
std::uint64_t SecondsAgo(int seconds);

// A request's properties as the back office sets them: persistent, answered
// to `reply_to`, and the age limits it may carry (a timestamp in seconds since
// the epoch, an expiration in milliseconds). Empty: the property is not set.
platform::amqp::Properties RequestProperties(std::optional<std::string> correlation_id,
                                             std::optional<std::string> reply_to,
                                             std::optional<std::uint64_t> timestamp = std::nullopt,
                                             std::optional<std::string> expiration = std::nullopt);

// A requester of its own: a plain connection whose exclusive reply queue
// (named by the broker when `replies` is empty) lives as long as it does.
struct Requester {
  std::shared_ptr<platform::amqp::ClientConnection> conn;
  std::shared_ptr<platform::amqp::ClientChannel> channel;
  std::string replies;
};
std::optional<Requester> OpenRequester(const std::string& url, const std::string& replies = "");

class TestClient {
 public:
  // What its connections announce, so that tests can tell them apart.
  static constexpr const char* kProduct = "pelorix-test-client";

  // Dials `url` and declares the durable queue `replies`.
  TestClient(const std::string& url, std::string replies = "replies");
  bool ok() const { return channel_ != nullptr; }

  // Publishes a request to `queue`. No correlation id / reply-to when empty.
  bool Send(const std::string& queue, const std::string& body, const std::optional<std::string>& correlation_id,
            const std::optional<std::string>& reply_to);
  bool Send(const std::string& queue, const std::string& body, const std::string& correlation_id) {
    return Send(queue, body, correlation_id, replies_);
  }
  // Publishes a request that carries its age limits (see RequestProperties).
  bool SendAged(const std::string& queue, const std::string& body, const std::string& correlation_id,
                std::optional<std::uint64_t> timestamp, std::optional<std::string> expiration);
  // The next reply within `timeout`.
  std::optional<platform::amqp::Delivery> NextReply(std::chrono::milliseconds timeout);
  // Replies until none came for `quiet`: correlation id -> how many replies.
  std::map<std::string, int> CollectReplies(std::chrono::milliseconds quiet);
  // Declares `queue` (durable and of queue type `type`, as earlier versions of
  // the server did: classic; empty: the vhost's default) and returns its
  // message count.
  std::optional<std::uint32_t> Declare(const std::string& queue, bool durable = true,
                                       const std::string& type = "classic");
  std::optional<std::uint32_t> Delete(const std::string& queue);
  // The consumers of `queue`; nullopt while it does not exist. Asked on a
  // channel of its own: the broker closes the channel of a passive declare
  // that finds no queue, and the client's own channel must outlive a question
  // asked before the server has declared its queue.
  std::optional<std::uint32_t> Consumers(const std::string& queue);

  platform::amqp::ClientChannel& channel() { return *channel_; }

 private:
  bool Publish(const std::string& queue, const std::string& body, const platform::amqp::Properties& p);

  std::shared_ptr<platform::amqp::ClientConnection> conn_;
  std::shared_ptr<platform::amqp::ClientChannel> channel_;
  std::shared_ptr<platform::amqp::Subscription> replies_sub_;
  std::string replies_;
};

}  // namespace pelorix::testing

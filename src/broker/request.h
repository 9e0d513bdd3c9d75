#pragma once

// The requesting side of the request/reply queues, for tools: publish a request
// with a reply-to queue and a correlation id, wait for the reply.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "broker/broker.h"

namespace pelorix::broker {

struct Reply {
  std::string body;
  Properties properties;
};

// Requests on one channel with a reply queue of its own (server-named,
// exclusive, gone with the channel). Not for concurrent use.
class Requester {
 public:
  static Expected<std::unique_ptr<Requester>> Open(Connection& conn);
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Publishes `body` to `queue` through the default exchange, with content type
  // "text/plain", a fresh correlation id and the reply queue as reply-to, then
  // waits at most `timeout` for the reply carrying that correlation id (late
  // replies to earlier calls are skipped).
  Expected<Reply> Call(const std::string& queue, const std::string& body, std::chrono::milliseconds timeout);

  const std::string& ReplyQueue() const { return reply_queue_; }

 private:
  Requester(std::shared_ptr<ClientChannel> channel, std::shared_ptr<platform::amqp::Subscription> replies,
            std::string reply_queue);
  std::shared_ptr<ClientChannel> channel_;
  std::shared_ptr<platform::amqp::Subscription> replies_;
  std::string reply_queue_;
};

// One request: checks that `queue` exists, sends `body`, returns the reply's body.
Expected<std::string> Request(Connection& conn, const std::string& queue, const std::string& body,
                              std::chrono::milliseconds timeout);

}  // namespace pelorix::broker

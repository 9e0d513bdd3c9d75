#pragma once

// A back-office requester that keeps a queue busy while a test breaks the
// cluster under it: one request every `interval`, each published persistent
// and `mandatory` on a channel in confirm mode, the replies read from a
// durable reply queue of its own (a quorum queue on a quorum vhost, so it
// outlives any one node). It counts replies per correlation id.
//
// A request counts once the broker confirmed it (basic.ack, not returned).
// A link that fails goes to the next broker of its list; requests published
// on it and not confirmed yet are sent again under new ids (the old ids are
// neither lost nor doubled when answered: the broker never took them for
// sure). A reply that the broker delivers again to the requester (its own
// link failed before its acknowledgement) is not counted twice.
//
// It is a plain rabbitmq-c connection on a thread of its own, not the box's
// client: the side that sends must not share a fault with the side under test.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

struct LoadFigures {
  int published = 0;    // publishes, first sends and resends
  int confirmed = 0;    // confirmed by the broker and routed: each must get a reply
  int returned = 0;     // returned as unroutable (mandatory)
  int refused = 0;      // basic.nack
  int unconfirmed = 0;  // the link failed before the verdict: sent again under a new id
  int answered = 0;     // confirmed requests with at least one reply
  int lost = 0;         // confirmed requests without a reply
  int doubled = 0;      // requests with more than one reply
  int wrong = 0;        // replies whose body is not the one expected
  int link_failures = 0;
  // The longest time between two replies while requests were being sent.
  std::chrono::milliseconds max_gap{0};
  std::vector<std::string> lost_ids;
  std::vector<std::string> doubled_ids;

  std::string Summary() const;
};

class Load {
 public:
  // `urls`: the requester's brokers (with the vhost), tried in this order;
  // each request carries `body` and must be answered `reply`.
  Load(std::vector<std::string> urls, std::string queue, std::string body, std::string reply, std::string reply_queue,
       std::chrono::milliseconds interval);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Connects and starts sending; false when no broker of the list took the
  // connection, the reply queue or the subscription.
  bool Start();
  // Replies received so far.
  int Replies() const { return replies_.load(); }
  // Waits until `n` more replies than now have come, at most `limit`.
  bool WaitReplies(int n, std::chrono::milliseconds limit) const;
  // Stops sending, waits up to `drain` for the replies of every confirmed
  // request, then `quiet` for late doubles; the figures.
  LoadFigures Finish(std::chrono::milliseconds drain, std::chrono::milliseconds quiet);

 private:
  class Link;
  void Run();

  const std::vector<std::string> urls_;
  const std::string queue_;
  const std::string body_;
  const std::string reply_;
  const std::string reply_queue_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::chrono::milliseconds drain_{0};
  std::chrono::milliseconds quiet_{0};
  std::unique_ptr<Link> link_;
  LoadFigures figures_;
  std::thread thread_;
};

}  // namespace pelorix::testing

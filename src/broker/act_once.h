#pragma once

// The act-once policy of a served queue, around its action handler: a request
// with a side effect acts at most once, is answered "OK" only when it acted,
// and a request that did not act never blocks a later copy still wanted.
//
// In order, for each request: too large (refused, nothing recorded); no side
// effect (the handler answers); known to the record (its reply again, the
// outcome of the delivery still running, or "ERROR" for one cut short); no
// longer wanted (its age on the requesters' clock, its reply queue gone:
// "EXPIRED", nothing recorded); its start recorded on disk ("ERROR" without
// acting when that fails); then the handler, and its reply recorded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/action.h"
#include "base/clock.h"
#include "broker/request_expiry.h"
#include "broker/request_record.h"
#include "platform/amqp/amqp.h"

namespace pelorix::broker {

class ActOnce {
 public:
  // What the policy uses of the connection its queue is served on; every
  // reference outlives the policy.
  struct Context {
    // Empty: nothing is recorded (requests with a side effect act on every delivery).
    std::shared_ptr<RequestRecord> record;
    MaxAges max_ages;
    // How long a delivery waits for the same request running on another worker.
    std::chrono::milliseconds in_progress_wait;
    const Clock& clock;
    ClockOffset& clock_offset;
    // Ends that wait (the connection's close).
    const StopSignal& stop;
    // Whether a reply queue exists (a passive declare; true when that cannot be told).
    std::function<bool(const std::string& queue)> queue_exists;
  };

  ActOnce(std::string queue, ActionHandler action, Context context);

  struct Outcome {
    std::string reply;
    // The request's record key when its reply is recorded.
    std::optional<std::string> key;
    // It has a side effect.
    bool acts = false;
  };
  // One request, on the queue's worker, or where it arrived when
  // AnswersAtOnce.
  Outcome Handle(const platform::amqp::Delivery& d);
  // Its answer never waits (see ActionHandler::NeverWaits): Handle may run
  // on the connection's I/O thread.
  bool AnswersAtOnce(const platform::amqp::Delivery& d) const {
    return !d.body_dropped && action_ && action_.NeverWaits(d.body);
  }
  // The server has nothing to do from now on: after its subscription and
  // after each reply.
  void Idle();

 private:
  std::string Recorded(const platform::amqp::Delivery& d, SideEffect effect, std::optional<std::string>& key);
  // Why a request with a side effect is no longer wanted: "EXPIRED" (logged);
  // nullopt when it is.
  std::optional<std::string> NoLongerWanted(const platform::amqp::Delivery& d, SideEffect effect);
  // A request that reached the idle server at once tells the offset of its
  // sender's clock (ClockOffset).
  void LearnClock(const platform::amqp::Delivery& d);
  // Whether the reply queue of a request that waited still exists.
  bool ReplyQueueExists(const std::string& reply_to);

  const std::string queue_;
  const ActionHandler action_;
  const Context context_;
  // Reply queues found gone while handing out the backlog a subscription
  // found; emptied by the first request that was not in it.
  static constexpr std::size_t kMaxGoneReplyQueues = 1024;
  std::unordered_set<std::string> gone_reply_queues_;
  TimePoint idle_since_{};
  // The request in hand belongs to a backlog (see Handle).
  bool backlog_ = false;
  // Idle this long before a request came: it was not waiting in the queue
  // (with prefetch 1 a waiting request comes within moments of the previous
  // acknowledgement).
  static constexpr std::chrono::seconds kIdle{1};
};

}  // namespace pelorix::broker

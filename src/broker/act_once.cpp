#include "broker/act_once.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/quote.h"

namespace pelorix::broker {
namespace {

using platform::amqp::Delivery;

// The request's id as its log lines name it (outside text, quoted).
std::string IdOf(const Delivery& d) {
  return Quote(d.properties.message_id && !d.properties.message_id->empty() ? *d.properties.message_id
                                                                            : d.properties.correlation_id.value_or(""));
}

}  // namespace

ActOnce::ActOnce(std::string queue, ActionHandler action, Context context)
    : queue_(std::move(queue)), action_(std::move(action)), context_(std::move(context)) {}

void ActOnce::Idle() { idle_since_ = context_.clock.Now(); }

ActOnce::Outcome ActOnce::Handle(const Delivery& d) {
  // A backlog can be longer than the count its subscription found: requests
  // sent before it that the broker was still taking in. A request that comes
  // at once after a backlog request (it was waiting too) belongs to it.
  backlog_ = d.backlog || (backlog_ && context_.clock.Now() - idle_since_ < kIdle);
  LearnClock(d);
  Outcome out;
  if (d.body_dropped) {
    log::Printf("Refused a request of {} bytes on queue {}: larger than {} bytes", d.body_size, queue_,
                kMaxRequestBody);
    out.reply = action_.refusal();
    return out;
  }
  if (!action_) {
    out.reply = "unknown request";
    return out;
  }
  const SideEffect effect = action_.SideEffectOf(d.body);
  out.acts = effect != SideEffect::kNone;
  if (!out.acts) {
    out.reply = action_(d.body).reply;
    return out;
  }
  if (context_.record) {
    out.key = RequestKey(queue_, d.properties.message_id, d.properties.correlation_id, d.body,
                         d.properties.reply_to.value_or(""));
  }
  if (!out.key) {
    // Not recognisable: judged, then carried out on every delivery.
    auto refused = NoLongerWanted(d, effect);
    out.reply = refused ? *refused : action_(d.body).reply;
    return out;
  }
  out.reply = Recorded(d, effect, out.key);
  return out;
}

std::string ActOnce::Recorded(const Delivery& d, SideEffect effect, std::optional<std::string>& key) {
  const std::shared_ptr<RequestRecord>& record = context_.record;
  // Known requests first: one answered before gets its reply again, also past
  // its age limit. Only one about to act is recorded, so that one judged no
  // longer wanted never answers a later copy that is.
  Begun begun = record->Look(*key);
  if (begun.state == BeginState::kFresh) {
    if (auto refused = NoLongerWanted(d, effect)) {
      key.reset();
      return *refused;
    }
    begun = record->Begin(*key);
  }
  switch (begun.state) {
    case BeginState::kAnswered:
      return begun.reply;
    case BeginState::kInProgress: {
      // Carried out by another worker right now: its outcome is this one's.
      std::optional<std::string> reply =
          record->AwaitReply(*key, context_.clock.Now() + context_.in_progress_wait, &context_.stop);
      return reply ? *reply : "ERROR";
    }
    case BeginState::kInterrupted:
      log::Printf("Request {} on queue {} was started before and never answered: answered ERROR, not repeated", IdOf(d),
                  queue_);
      return "ERROR";
    case BeginState::kFresh:
      break;
  }
  if (begun.error) {
    // Not acting: after a restart nothing would tell that it did.
    if (begun.first_failure) {
      log::Printf("Failed to record a request: {}; requests with a side effect are answered ERROR until it can be",
                  begun.error->Text());
    }
    key.reset();
    return "ERROR";
  }
  if (begun.reused_id) {
    log::Printf(
        "Request {} on queue {} reuses the id of another request (another body or reply-to): carried out "
        "as a new request",
        IdOf(d), queue_);
  }
  std::string reply = action_(d.body).reply;
  bool first_failure = false;
  Status stored = record->Finish(*key, reply, &first_failure);
  if (!stored && first_failure) log::Printf("Failed to record a request: {}", stored.error().Text());
  return reply;
}

std::optional<std::string> ActOnce::NoLongerWanted(const Delivery& d, SideEffect effect) {
  const std::chrono::seconds limit =
      effect == SideEffect::kDrawerOpen ? context_.max_ages.drawer_open : context_.max_ages.print;
  const Expiry expiry = JudgeExpiry(d.properties.expiration, d.properties.timestamp, context_.clock.WallNow(), limit,
                                    context_.clock_offset.Offset());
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
  if (!backlog_) gone_reply_queues_.clear();
  if ((d.redelivered || backlog_) && reply_to && !reply_to->empty() &&
      !reply_to->starts_with("amq.rabbitmq.reply-to") && !ReplyQueueExists(*reply_to)) {
    log::Printf("Expired request on queue {} not carried out: its reply queue is gone ({})", queue_, age());
    return "EXPIRED";
  }
  return std::nullopt;
}

void ActOnce::LearnClock(const Delivery& d) {
  // Idle before it came (kIdle): it was sent just now.
  if (d.redelivered || backlog_ || !d.properties.timestamp) return;
  if (context_.clock.Now() - idle_since_ < kIdle) return;
  if (!context_.clock_offset.Learn(*d.properties.timestamp, context_.clock.WallNow())) return;
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(context_.clock_offset.Offset()).count();
  log::Printf(
      "Requests' timestamps are {} s {} this box's clock (learned from requests that arrived at once): their age is "
      "judged on the requesters' clock",
      offset < 0 ? -offset : offset, offset < 0 ? "ahead of" : "behind");
}

bool ActOnce::ReplyQueueExists(const std::string& reply_to) {
  // Within the backlog a subscription found, a reply queue found gone stays
  // gone: the requests behind it were all sent before the check, so a
  // backlog of many requests of one requester that left costs one check.
  if (backlog_ && gone_reply_queues_.contains(reply_to)) return false;
  if (context_.queue_exists(reply_to)) return true;
  if (backlog_ && gone_reply_queues_.size() < kMaxGoneReplyQueues) gone_reply_queues_.insert(reply_to);
  return false;
}

}  // namespace pelorix::broker

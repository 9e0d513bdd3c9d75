#pragma once

// Whether a request is too old to act on: a drawer that opens minutes after
// the cashier asked, or a receipt printed after an outage for a sale long
// gone, does harm. Durable queues keep requests through outages, so age is
// judged when a request is taken in.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace pelorix::broker {

// How old a drawer "open" and a print job may be when taken in, and the
// settings that replace them: whole seconds from 0 to 86400, 0 for no limit.
inline constexpr std::chrono::seconds kDefaultDrawerOpenMaxAge{60};
inline constexpr char kDrawerOpenMaxAgeKey[] = "PELORIX_DRAWER_OPEN_MAX_AGE";
inline constexpr std::chrono::seconds kDefaultPrintMaxAge{600};
inline constexpr char kPrintMaxAgeKey[] = "PELORIX_PRINT_MAX_AGE";

// The setting's value as a limit; `fallback` when it is unset, empty or not a
// whole number of seconds from 0 to 86400.
std::chrono::seconds MaxAge(const std::optional<std::string>& setting, std::chrono::seconds fallback);

struct MaxAges {
  std::chrono::seconds drawer_open = kDefaultDrawerOpenMaxAge;
  std::chrono::seconds print = kDefaultPrintMaxAge;

  using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
  // Both limits from the settings that `lookup` answers.
  static MaxAges FromSettings(const Lookup& lookup);
};

// A timestamp further ahead of this box's clock than this is not taken for
// the time the request was sent (a sender's clock far off, or not a time).
inline constexpr std::chrono::hours kMaxTimestampLead{24};

enum class ExpiryReason {
  kNone,
  // The request's own expiration passed, counted from its timestamp.
  kExpirationPassed,
  // Its timestamp is older than the limit of its kind.
  kOlderThanLimit,
};

struct Expiry {
  ExpiryReason reason = ExpiryReason::kNone;
  // How long before `received` it was sent, from its timestamp (0 for a
  // timestamp ahead of the clock); nullopt without a usable timestamp.
  std::optional<std::chrono::milliseconds> age;

  bool Expired() const { return reason != ExpiryReason::kNone; }
};

// How far the requesters' clocks are behind this box's (negative: ahead),
// learned from requests that reached an idle server at once: such a request
// was sent a moment before it was taken in, so its timestamp reads the
// sender's clock at that moment. A box whose clock is minutes off (an RTC
// kept in local time and read as UTC) then judges a fresh request fresh,
// while a request that really waited (in the queue while the box was away, or
// behind a stalled printer) is still as old as it is. Each such request
// reads the offset plus however long it waited before it was sent (a
// sender's outbox): the offset is the least of the latest kClockSamples
// readings, so that a request that sat somewhere does not move it.
inline constexpr std::size_t kClockSamples = 9;
// An offset beyond this is logged (once).
inline constexpr std::chrono::seconds kClockOffsetNotice{60};

class ClockOffset {
 public:
  // A request sent at `timestamp` (seconds since the epoch, the sender's
  // clock) that reached an idle server at once, taken in at `received` (this
  // box's wall clock). True when the offset passed kClockOffsetNotice for the
  // first time.
  bool Learn(std::uint64_t timestamp, std::chrono::system_clock::time_point received);
  // 0 before the first sample.
  std::chrono::milliseconds Offset() const;

 private:
  mutable Mutex mu_;
  std::deque<std::int64_t> samples_ GUARDED_BY(mu_);  // milliseconds, newest last
  bool noticed_ GUARDED_BY(mu_) = false;
};

// Judges a request from its AMQP properties: `expiration` (milliseconds, as
// the decimal string AMQP carries) and `timestamp` (seconds since the epoch),
// taken in at `received` (wall clock), with the `limit` of its kind (0: none).
//
// Both rules need the timestamp. Without one the request is never judged
// expired: how long it waited cannot be known. The broker itself drops a
// message whose expiration passed while it waits at the head of its queue,
// but not one that was delivered and then returned to the queue unacknowledged
// (a lost link), which is the case that matters here; senders that want the
// agent to judge age set the timestamp.
//
// A timestamp holds whole seconds: the request was sent up to a second after
// it. It counts as expired only when even that latest moment lies more than
// the expiration or the limit before `received`, so that a request is never
// dropped for the rounding. A timestamp ahead of the clock (clock skew) gives
// age 0; one more than kMaxTimestampLead ahead, or 0, counts as none. An expiration
// that is not a whole number counts as none (the broker refuses such
// messages anyway). `clock_offset` (ClockOffset) is how far the sender's clock
// is behind `received`'s: the age is counted on the sender's clock.
Expiry JudgeExpiry(const std::optional<std::string>& expiration, const std::optional<std::uint64_t>& timestamp,
                   std::chrono::system_clock::time_point received, std::chrono::seconds limit,
                   std::chrono::milliseconds clock_offset = std::chrono::milliseconds(0));

}  // namespace pelorix::broker

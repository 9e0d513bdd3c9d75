#include "broker/request_expiry.h"

#include <algorithm>

#include "base/decimal.h"

namespace pelorix::broker {
namespace {

// What a timestamp in whole seconds may lag behind the moment it stands for.
constexpr std::chrono::milliseconds kTimestampResolution{1000};

// Milliseconds of an AMQP expiration: decimal digits only; nullopt otherwise
// or when it does not fit.
std::optional<std::int64_t> ExpirationMs(const std::string& text) {
  const auto ms = DecimalDigits(text, 18);
  if (!ms) return std::nullopt;
  return static_cast<std::int64_t>(*ms);
}

}  // namespace

std::chrono::seconds MaxAge(const std::optional<std::string>& setting, std::chrono::seconds fallback) {
  const auto seconds = setting ? DecimalDigits(*setting, 5) : std::nullopt;
  if (!seconds || *seconds > 86400) return fallback;
  return std::chrono::seconds(*seconds);
}

MaxAges MaxAges::FromSettings(const Lookup& lookup) {
  MaxAges ages;
  ages.drawer_open = MaxAge(lookup(kDrawerOpenMaxAgeKey), kDefaultDrawerOpenMaxAge);
  ages.print = MaxAge(lookup(kPrintMaxAgeKey), kDefaultPrintMaxAge);
  return ages;
}

bool ClockOffset::Learn(std::uint64_t timestamp, std::chrono::system_clock::time_point received) {
  using std::chrono::milliseconds;
  const auto now_ms = std::chrono::duration_cast<milliseconds>(received.time_since_epoch()).count();
  const auto lead_s = std::chrono::duration_cast<std::chrono::seconds>(kMaxTimestampLead).count();
  // Not a time (see JudgeExpiry), and nothing that would overflow.
  if (timestamp == 0 || now_ms < 0 || timestamp > static_cast<std::uint64_t>(now_ms / 1000 + lead_s)) return false;
  MutexLock lock(mu_);
  samples_.push_back(now_ms - static_cast<std::int64_t>(timestamp) * 1000);
  if (samples_.size() > kClockSamples) samples_.pop_front();
  if (noticed_) return false;
  const std::int64_t offset = *std::min_element(samples_.begin(), samples_.end());
  const std::int64_t notice = std::chrono::duration_cast<milliseconds>(kClockOffsetNotice).count();
  noticed_ = offset > notice || offset < -notice;
  return noticed_;
}

std::chrono::milliseconds ClockOffset::Offset() const {
  MutexLock lock(mu_);
  if (samples_.empty()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*std::min_element(samples_.begin(), samples_.end()));
}

Expiry JudgeExpiry(const std::optional<std::string>& expiration, const std::optional<std::uint64_t>& timestamp,
                   std::chrono::system_clock::time_point received, std::chrono::seconds limit,
                   std::chrono::milliseconds clock_offset) {
  using std::chrono::milliseconds;
  Expiry out;
  // 0 is what a sender that never sets the time may send: taken for none,
  // or every one of its requests would be dropped as decades old.
  if (!timestamp || *timestamp == 0) return out;
  const auto now_ms = std::chrono::duration_cast<milliseconds>(received.time_since_epoch()).count();
  const auto lead_s = std::chrono::duration_cast<std::chrono::seconds>(kMaxTimestampLead).count();
  // Compared in seconds first: a wild timestamp would overflow in milliseconds.
  if (now_ms < 0 || *timestamp > static_cast<std::uint64_t>(now_ms / 1000 + lead_s)) return out;
  // On this box's clock: the sender's clock is clock_offset behind it.
  const std::int64_t sent_ms = static_cast<std::int64_t>(*timestamp) * 1000 + clock_offset.count();
  const std::int64_t age_ms = now_ms > sent_ms ? now_ms - sent_ms : 0;
  out.age = milliseconds(age_ms);
  // The least the age can be: sent up to a second after the timestamp.
  const std::int64_t least_age_ms = age_ms - kTimestampResolution.count();
  if (expiration) {
    if (auto ms = ExpirationMs(*expiration); ms && least_age_ms > *ms) {
      out.reason = ExpiryReason::kExpirationPassed;
      return out;
    }
  }
  if (limit.count() > 0 && least_age_ms > std::chrono::duration_cast<milliseconds>(limit).count()) {
    out.reason = ExpiryReason::kOlderThanLimit;
  }
  return out;
}

}  // namespace pelorix::broker

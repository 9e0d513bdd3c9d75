// The expiry rule and its settings, as tables.

#include "broker/request_expiry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorix::broker {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Every row goes through JudgeExpiry with the same receipt time, so only expiration, timestamp and
// limit vary. The reason, Expired() and the age are checked separately, because an age is reported
// even where nothing expires.
TEST(RequestExpiryTest, Table) {
  // Taken in half a second into a whole second of the wall clock.
  constexpr std::uint64_t kNowS = 1'800'000'000;
  // AMQP timestamps hold whole seconds, so the extra 500 ms makes each past timestamp read half a
  // second older: one from kNowS - 60 gives 60500 ms.
  const auto received = std::chrono::system_clock::time_point(std::chrono::seconds(kNowS)) + 500ms;
  using O = std::optional<std::string>;
  using T = std::optional<std::uint64_t>;
  using A = std::optional<milliseconds>;
  using R = ExpiryReason;
  struct Case {
    const char* name;
    O expiration;
    T timestamp;
    // Zero switches off this limit only; a request's own expiration still applies, as the rows
    // with 0s and "5000" show.
    std::chrono::seconds limit;
    R reason;
    // Unset when the timestamp is unusable (missing, 0 or more than a day ahead), which differs
    // from 0ms, the age of a timestamp up to a day ahead.
    A age;
  };
  // A request may have been stamped late in its second, so the rule allows for that second: with a
  // 60 s limit an age of 60500 ms passes and 61500 ms does not. Expirations are in milliseconds
  // and get the same allowance: "5000" holds at 5500 ms and has passed at 7500 ms. An expiration
  // that is not a plain number is ignored, but the age is still worked out.
  const std::vector<Case> cases = {
      {"no timestamp, no expiration", O(), T(), 60s, R::kNone, A()},
      {"no timestamp: an expiration cannot be judged", O("0"), T(), 60s, R::kNone, A()},
      {"timestamp 0 counts as none", O("0"), T(0), 60s, R::kNone, A()},
      {"fresh", O(), T(kNowS), 60s, R::kNone, A(500ms)},
      {"older than the limit", O(), T(kNowS - 61), 60s, R::kOlderThanLimit, A(61500ms)},
      {"at the limit within the timestamp's second", O(), T(kNowS - 60), 60s, R::kNone, A(60500ms)},
      {"limit 0: no limit", O(), T(kNowS - 86400), 0s, R::kNone, A(86400500ms)},
      {"expiration passed", O("5000"), T(kNowS - 7), 0s, R::kExpirationPassed, A(7500ms)},
      {"expiration within the timestamp's second", O("5000"), T(kNowS - 5), 0s, R::kNone, A(5500ms)},
      {"expiration 0, delivered at once", O("0"), T(kNowS), 0s, R::kNone, A(500ms)},
      {"expiration 0, delivered late", O("0"), T(kNowS - 2), 0s, R::kExpirationPassed, A(2500ms)},
      {"both: the expiration is named", O("1000"), T(kNowS - 120), 60s, R::kExpirationPassed, A(120500ms)},
      {"a long expiration does not lift the limit", O("999999999"), T(kNowS - 120), 60s, R::kOlderThanLimit,
       A(120500ms)},
      {"expiration not a number", O("abc"), T(kNowS - 120), 0s, R::kNone, A(120500ms)},
      {"expiration negative", O("-1"), T(kNowS - 120), 0s, R::kNone, A(120500ms)},
      {"expiration with a blank", O(" 5"), T(kNowS - 120), 0s, R::kNone, A(120500ms)},
      {"expiration empty", O(""), T(kNowS - 120), 0s, R::kNone, A(120500ms)},
      {"expiration too large to hold", O("99999999999999999999"), T(kNowS - 120), 0s, R::kNone, A(120500ms)},
      {"timestamp an hour ahead (clock skew)", O("0"), T(kNowS + 3600), 60s, R::kNone, A(0ms)},
      {"timestamp a day ahead still counts", O(), T(kNowS + 86400), 60s, R::kNone, A(0ms)},
      {"timestamp more than a day ahead counts as none", O("0"), T(kNowS + 86401), 60s, R::kNone, A()},
      {"timestamp far off", O("0"), T(std::numeric_limits<std::uint64_t>::max()), 60s, R::kNone, A()},
      {"a print job after an outage", O(), T(kNowS - 3600), 600s, R::kOlderThanLimit, A(3600500ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expiry e = JudgeExpiry(c.expiration, c.timestamp, received, c.limit);
    // Cast to int so that a mismatch prints as two numbers.
    EXPECT_EQ(static_cast<int>(e.reason), static_cast<int>(c.reason));
    EXPECT_EQ(e.Expired(), c.reason != R::kNone);
    EXPECT_EQ(e.age, c.age);
  }
}

// The requesters' clock offset is the least of the latest readings: a box
// clock minutes fast is learned from one fresh request, a request that sat
// somewhere does not move it, old readings leave the window, and passing a
// minute is told once.
TEST(RequestExpiryTest, ClockOffsetIsTheLeastRecentReading) {
  using std::chrono::milliseconds;
  const auto box = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // A negative argument puts the timestamp ahead of the receipt time: stamp(-120) lies two minutes
  // in the future.
  const auto stamp = [](std::int64_t seconds_behind) {
    return static_cast<std::uint64_t>(1'800'000'000 - seconds_behind);
  };
  ClockOffset offset;
  EXPECT_EQ(offset.Offset(), milliseconds(0));
  // Refused readings must leave no trace: taken as a reading, the second would be -90000 s and
  // hold the least from then on.
  EXPECT_FALSE(offset.Learn(0, box));              // no time
  EXPECT_FALSE(offset.Learn(stamp(-90000), box));  // more than a day ahead
  EXPECT_EQ(offset.Offset(), milliseconds(0));
  // The first accepted reading replaces the initial 0 instead of being compared with it; otherwise
  // the least would stay 0.
  EXPECT_TRUE(offset.Learn(stamp(900), box));  // a box clock 15 min fast
  EXPECT_EQ(offset.Offset(), milliseconds(900'000));
  EXPECT_FALSE(offset.Learn(stamp(4500), box));  // an hour in an outbox
  EXPECT_EQ(offset.Offset(), milliseconds(900'000));
  // -120 s is below 900 s, so it becomes the least at once. Learn still returns false, although
  // two minutes is past the mark too.
  for (std::size_t i = 0; i < kClockSamples; ++i) EXPECT_FALSE(offset.Learn(stamp(-120), box));
  EXPECT_EQ(offset.Offset(), milliseconds(-120'000));  // told once only

  // Judged on the sender's clock: fresh when the offset says so, an hour's
  // wait still an hour.
  const auto at = box;
  // The offset is subtracted from the plain age: 900 s - 900 s leaves 0, well under the 600 s
  // limit.
  EXPECT_FALSE(JudgeExpiry(std::nullopt, stamp(900), at, std::chrono::seconds(600), milliseconds(900'000)).Expired());
  // Without the offset argument the same request counts as 900 s old and expires.
  EXPECT_TRUE(JudgeExpiry(std::nullopt, stamp(900), at, std::chrono::seconds(600)).Expired());
  // 4500 s - 900 s leaves 3600 s, still over 600 s.
  EXPECT_TRUE(JudgeExpiry(std::nullopt, stamp(4500), at, std::chrono::seconds(600), milliseconds(900'000)).Expired());
  EXPECT_EQ(JudgeExpiry(std::nullopt, stamp(4500), at, std::chrono::seconds(600), milliseconds(900'000)).age,
            milliseconds(3'600'000));
  // A box clock slow: a request an hour old reads 45 min, judged an hour.
  EXPECT_EQ(JudgeExpiry(std::nullopt, stamp(2700), at, std::chrono::seconds(0), milliseconds(-900'000)).age,
            milliseconds(3'600'000));
}

// A setting counts only as plain digits, at most five of them, with a value from 0 to 86400;
// everything else yields the fallback. Hence "00060" is 60 s while "000060" is refused for its
// length.
TEST(RequestExpiryTest, MaxAgeSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::chrono::seconds want;
  };
  // A value no row sets, so a fallback cannot pass for a parsed setting.
  const std::chrono::seconds fallback = 77s;
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {"", fallback},
      {"0", 0s},
      {"1", 1s},
      {"90", 90s},
      {"00060", 60s},
      {"86400", 86400s},
      {"86401", fallback},
      {"000060", fallback},
      {"-1", fallback},
      {"1.5", fallback},
      {" 30", fallback},
      {"30s", fallback},
      {"abc", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    EXPECT_EQ(MaxAge(c.setting, fallback), c.want);
  }

  const std::map<std::string, std::string> settings = {{"PELORIX_DRAWER_OPEN_MAX_AGE", "30"},
                                                       {"PELORIX_PRINT_MAX_AGE", "0"}};
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    auto it = settings.find(key);
    // The explicit optional gives both branches a common type; nullopt and a plain string have
    // none.
    return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const MaxAges set = MaxAges::FromSettings(lookup);
  EXPECT_EQ(set.drawer_open, 30s);
  // A configured 0 is kept and not taken for unset, which would give 600 s.
  EXPECT_EQ(set.print, 0s);
  const MaxAges unset = MaxAges::FromSettings([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(unset.drawer_open, 60s);
  EXPECT_EQ(unset.print, 600s);
}

}  // namespace
}  // namespace pelorix::broker

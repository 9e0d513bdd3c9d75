// The act-once policy on its own: which requests have their reply queue
// checked before they act.

#include "broker/act_once.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace pelorix::broker {
namespace {

using namespace std::chrono_literals;

// A subscription counts the requests waiting when it begins; requests sent
// before it that the broker was still taking in come right after those, and
// belong to the backlog too: their requester may have left. A request that
// comes after the server was idle is fresh and acts unchecked.
TEST(ActOnceTest, RequestsThatComeAtOnceAfterTheCountedBacklogAreCheckedLikeIt) {
  FakeClock clock;
  ClockOffset offset;
  StopSignal stop;
  int printed = 0;
  std::vector<std::string> probed;
  const std::set<std::string> existing = {"amq.gen-waits"};
  ActionHandler printer([&](const std::string&) {
    ++printed;
    return ActionResult{"OK", std::nullopt};
  });
  printer.WithSideEffects([](const std::string&) { return SideEffect::kPrint; });
  ActOnce policy("1-0fe6-811e", printer,
                 ActOnce::Context{.record = nullptr,
                                  .max_ages = {},
                                  .in_progress_wait = 1s,
                                  .clock = clock,
                                  .clock_offset = offset,
                                  .stop = stop,
                                  .queue_exists = [&](const std::string& q) {
                                    probed.push_back(q);
                                    return existing.contains(q);
                                  }});
  policy.Idle();
  struct Step {
    const char* name;
    bool counted;                     // in the backlog the subscription counted
    std::chrono::milliseconds after;  // since the previous reply
    std::string reply_to;
    std::string reply;
    int probes;  // reply-queue checks so far
  };
  const std::vector<Step> steps = {
      {"counted, requester left", true, 0ms, "amq.gen-left", "EXPIRED", 1},
      {"counted, same requester: checked once per backlog", true, 5ms, "amq.gen-left", "EXPIRED", 1},
      {"taken in late, requester left", false, 5ms, "amq.gen-left", "EXPIRED", 1},
      {"taken in late, requester waits", false, 5ms, "amq.gen-waits", "OK", 2},
      {"fresh, after the server was idle", false, 2s, "amq.gen-left", "OK", 2},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.after);
    platform::amqp::Delivery d;
    d.body = "receipt";
    d.body_size = d.body.size();
    d.backlog = s.counted;
    d.properties.correlation_id = "c-" + std::to_string(i++);
    d.properties.reply_to = s.reply_to;
    EXPECT_EQ(policy.Handle(d).reply, s.reply);
    EXPECT_EQ(static_cast<int>(probed.size()), s.probes);
    policy.Idle();
  }
  EXPECT_EQ(printed, 2);
}

}  // namespace
}  // namespace pelorix::broker

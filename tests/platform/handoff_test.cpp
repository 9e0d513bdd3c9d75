/*
 * Passes events and errors from a producer thread to a consumer through a Handoff and checks the
 * timing on both sides. A Put call returns true only after its item has been taken, and false if
 * its stop token fires first. Take returns nothing on a stop or a passed deadline. The long
 * deadlines only keep a broken run from hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/udev/handoff.h"

namespace pelorix::platform::udev {
namespace {

using std::chrono::milliseconds;

DeviceEvent Ev(std::string kobj) { return DeviceEvent{"add", std::move(kobj), {}}; }

TimePoint In(milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(Handoff, ItemsArriveInTheOrderOffered) {
  Handoff h;
  std::jthread producer([&](std::stop_token st) {
    EXPECT_TRUE(h.PutEvent(Ev("/a"), st));
    EXPECT_TRUE(h.PutError(Error("broken"), st));
    EXPECT_TRUE(h.PutEvent(Ev("/b"), st));
  });
  auto a = h.Take({}, In(milliseconds(10000)));
  auto e = h.Take({}, In(milliseconds(10000)));
  auto b = h.Take({}, In(milliseconds(10000)));
  ASSERT_TRUE(a && b && e);
  EXPECT_EQ(std::get<DeviceEvent>(*a).kobj, "/a");
  EXPECT_EQ(std::get<Error>(*e).Text(), "broken");
  EXPECT_EQ(std::get<DeviceEvent>(*b).kobj, "/b");
}

TEST(Handoff, SenderWaitsUntilTheItemIsTaken) {
  Handoff h;
  std::atomic<bool> returned{false};
  std::jthread producer([&](std::stop_token st) {
    EXPECT_TRUE(h.PutEvent(Ev("/a"), st));
    returned = true;
  });
  // Gives the producer time to reach PutEvent; without the pause the check below could pass before
  // it had even started.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load()) << "Put returned before anybody took the item";
  ASSERT_TRUE(h.Take({}, In(milliseconds(10000))).has_value());
  producer.join();
  EXPECT_TRUE(returned.load());
}

TEST(Handoff, StoppedSenderWithdrawsItsItem) {
  Handoff h;
  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(h.PutEvent(Ev("/a"), stop.get_token())); });
  std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  producer.join();
  // The item must be gone once its sender gave up, or a later Take would receive an event whose
  // sender was told it failed.
  EXPECT_FALSE(h.Take({}, In(milliseconds(50))).has_value()) << "a withdrawn item was delivered";
}

TEST(Handoff, TakeEndsOnStopOrDeadline) {
  Handoff h;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
  });
  // No deadline is passed here, so only the stop request can end this wait.
  EXPECT_FALSE(h.Take(stop.get_token()).has_value());
  EXPECT_FALSE(h.Take({}, In(milliseconds(20))).has_value());
}

}  // namespace
}  // namespace pelorix::platform::udev

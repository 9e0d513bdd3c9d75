#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "platform/udev/handoff.h"
#include "platform/udev/matcher.h"
#include "platform/udev/netlink.h"

namespace pelorix::platform::udev {

// The hot-plug monitor: a thread that reads every message of a connected
// device-event socket, parses it, tests it against a matcher and hands each
// matching event to a Handoff.
//
// Per message: the stop request is looked at; the message is peeked at (the
// buffer grows by one page while the peeked length is not shorter than it) and
// then read with its sender's credentials. A message whose sender is not root
// is dropped with a log line. Errors go to the Handoff:
//   "Unable to check available uevent, err: {}"  (the monitor ends)
//   "Unable to read uevent, err: {}"             (the monitor ends)
//   "Unable to parse uevent, err: {}"            (the message is dropped)
// The monitor waits for the socket and for its stop request together, so a
// stop takes effect at once, also while it waits for a message or for the
// consumer to take an item.
//
// Typical wiring:
//   UeventConnection conn;                      // Connect(kUdevEvents) at start-up
//   Handoff handoff;
//   auto monitor = Monitor::Start(conn, *getUdevMatcher(), handoff);
//   std::jthread consumer([&](std::stop_token st) {
//     while (auto item = handoff.Take(st)) { /* DeviceEvent or Error */ }
//   });
//   ...
//   conn.Close(); (*monitor)->Stop();         // at shutdown
class Monitor {
 public:
  // Starts the monitor thread on `conn`'s socket and returns at once.
  // `handoff` must outlive the monitor. Fails when `conn` is not connected or
  // the stop notifier cannot be created.
  static Expected<std::unique_ptr<Monitor>> Start(const UeventConnection& conn, Matcher matcher, Handoff& handoff);

  ~Monitor();  // Stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Gives the stop signal and waits for the thread to end (promptly: it is
  // never left waiting on the socket or on the consumer). Idempotent.
  void Stop();

  // Waits up to `timeout` for the monitor thread to end by itself (after a
  // peek or read error) or by Stop(). True when it has ended.
  bool WaitFinished(std::chrono::milliseconds timeout) const;

 private:
  Monitor(std::shared_ptr<const UeventSocket> socket, int stop_fd, Matcher matcher, Handoff& handoff);
  void Run(std::stop_token stop);
  void Finish();

  std::shared_ptr<const UeventSocket> socket_;
  const int stop_fd_;  // eventfd, readable once Stop() was called
  const Matcher matcher_;
  Handoff& handoff_;

  mutable std::mutex finished_mu_;
  mutable std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by finished_mu_

  std::mutex stop_mu_;  // serialises Stop()
  std::jthread thread_;
};

}  // namespace pelorix::platform::udev

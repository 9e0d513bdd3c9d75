#pragma once

// A broker connection for the agent's unit tests: queues are "served" while a
// Serve call runs (one consumer each), presence checks answer from that, and
// requests can be handed to a queue's action handler. The end-to-end tests use
// the real broker.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace pelorix::testing {

class FakeConnection final : public agent::ConnectionHandle {
 public:
  // Runs at the start of every call ("serve Q", "check Q", "close").
  std::function<void(const std::string& call)> onCall;

  void Close() override {
    Note("close");
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool IsConnectedToMessageQueue(const std::string& queue) override {
    Note("check " + queue);
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = consumers_.find(queue);
    return it != consumers_.end() && !it->second.empty();
  }

  // Like the real server: one exclusive consumer per queue; a second server of
  // the same queue is refused and returns.
  void Serve(const std::string& queue, ActionHandler action) override {
    Note("serve " + queue);
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || !consumers_[queue].empty()) return;
    consumers_[queue].push_back(std::move(action));
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || dropped_.count(queue) != 0; });
    consumers_[queue].clear();
    dropped_.erase(queue);
    cv_.notify_all();
  }

  // A request to `queue`'s server; nothing when the queue has none.
  std::optional<ActionResult> Call(const std::string& queue, const std::string& request) {
    ActionHandler action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = consumers_.find(queue);
      if (it == consumers_.end() || it->second.empty()) return std::nullopt;
      action = it->second.front();
    }
    return action(request);
  }

  // What `queue`'s server takes `request` for; nothing when the queue has none.
  std::optional<SideEffect> SideEffectOf(const std::string& queue, const std::string& request) {
    ActionHandler action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = consumers_.find(queue);
      if (it == consumers_.end() || it->second.empty()) return std::nullopt;
      action = it->second.front();
    }
    return action.SideEffectOf(request);
  }

  // Ends the server of `queue` (as a lost subscription would).
  void Drop(const std::string& queue) {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_[queue] = true;
    cv_.notify_all();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) const {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  std::vector<std::string> Served() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [q, c] : consumers_) {
      if (!c.empty()) out.push_back(q);
    }
    return out;
  }
  // Waits until `queue` has a server.
  bool WaitServed(const std::string& queue, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !consumers_[queue].empty(); });
  }

 private:
  void Note(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      hook = onCall;
    }
    if (hook) hook(call);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, std::vector<ActionHandler>> consumers_;
  std::map<std::string, bool> dropped_;
  std::vector<std::string> calls_;
};

}  // namespace pelorix::testing

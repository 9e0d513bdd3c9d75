/*
 * Queues pointers to offers that live on the senders' stacks, so Put returns only after its
 * pointer has left offers_, either popped by Take or erased by Put itself.
 */
#include "platform/udev/handoff.h"

#include <algorithm>

namespace pelorix::platform::udev {

bool Handoff::Put(MonitorItem item, std::stop_token stop) {
  Offer offer{std::move(item)};
  std::unique_lock<std::mutex> lock(mu_);
  offers_.push_back(&offer);
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return offer.taken; });
  // An item taken before the sender wakes counts as delivered, even when a stop was requested
  // meanwhile.
  if (offer.taken) return true;
  offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
  return false;
}

std::optional<MonitorItem> Handoff::Take(std::stop_token stop, std::optional<TimePoint> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto ready = [&] { return !offers_.empty(); };
  if (deadline) {
    cv_.wait_until(lock, stop, *deadline, ready);
  } else {
    cv_.wait(lock, stop, ready);
  }
  if (offers_.empty()) return std::nullopt;
  Offer* offer = offers_.front();
  offers_.pop_front();
  std::optional<MonitorItem> item(std::move(offer->item));
  offer->taken = true;
  // Senders and receivers share one condition variable, so all are woken and each rechecks its own
  // predicate.
  cv_.notify_all();
  return item;
}

}  // namespace pelorix::platform::udev

// The cancellation token of a dial and the delivery queue of a subscription.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/amqp/amqp.h"

namespace pelorix::platform::amqp {

// ---------------------------------------------------------------------------
// CancelToken

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A token without a descriptor could never cancel anything, so none is allowed to exist.
  if (!fd_.Valid()) std::abort();
}
CancelToken::~CancelToken() = default;
void CancelToken::Cancel() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}
bool CancelToken::Cancelled() const {
  // Neither this nor WaitFd() reads the counter, so a cancelled token stays cancelled for every
  // waiter.
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// ---------------------------------------------------------------------------
// Subscription

void Subscription::Push(Delivery d) {
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    if (ended_) return;
    queue_.push_back(std::move(d));
    // Copied under the lock but called after it is released, so the listener may call Next() or
    // other methods here without deadlock.
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener();
}

void Subscription::SetListener(std::function<void()> listener) {
  std::function<void()> call_now;
  {
    MutexLock lock(mu_);
    listener_ = std::move(listener);
    // A listener set late is called once at once for deliveries or an end it missed.
    if (!queue_.empty() || ended_) call_now = listener_;
  }
  if (call_now) call_now();
}

void Subscription::End(CloseReason reason, bool drop) {
  // Declared outside the locked block, so dropped deliveries are destroyed after mu_ is released.
  std::deque<Delivery> dropped;
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    // The first end wins; later calls change neither reason nor queue.
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
    if (drop) dropped.swap(queue_);
    listener = std::move(listener_);
    listener_ = nullptr;
  }
  cv_.notify_all();
  if (listener) listener();
}

std::optional<Delivery> Subscription::Next() { return NextUntil(TimePoint::max()); }

std::optional<Delivery> Subscription::NextUntil(TimePoint deadline) {
  std::optional<Delivery> d;
  bool finished = false;
  {
    MutexLock lock(mu_);
    if (deadline == TimePoint::max()) {
      mu_.Await(cv_, this, &Subscription::Ready);
    } else if (!mu_.AwaitUntil(cv_, this, &Subscription::Ready, deadline)) {
      // An empty result also comes back once the subscription has ended and its queue is empty;
      // Finished() tells the two apart.
      return std::nullopt;
    }
    if (!queue_.empty()) {
      d = std::move(queue_.front());
      queue_.pop_front();
    }
    finished = Drained();
  }
  // Taking the last delivery after the end is what completes WaitFinished(), and no Push() or
  // End() would wake it any more.
  if (finished) cv_.notify_all();
  return d;
}

bool Subscription::Finished() const {
  MutexLock lock(mu_);
  return Drained();
}

void Subscription::WaitFinished() const {
  MutexLock lock(mu_);
  mu_.Await(cv_, this, &Subscription::Drained);
}

bool Subscription::Active() const {
  MutexLock lock(mu_);
  return !ended_;
}

CloseReason Subscription::EndReason() const {
  MutexLock lock(mu_);
  return reason_;
}

}  // namespace pelorix::platform::amqp

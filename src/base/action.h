#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace pelorix {

// What an action handler answers: the reply text (bytes, unchanged) and an
// error that stays with the handler's caller; only the reply reaches the requester.
struct ActionResult {
  std::string reply;
  std::optional<Error> error;
};

// The largest request a queue server takes in (16 MiB): a receipt of several
// MiB of raster data fits; a larger one is refused without being held in
// memory or handed to the handler.
inline constexpr std::size_t kMaxRequestBody = std::size_t{16} << 20;

// What a request does beyond answering. A request with a side effect is
// carried out at most once, and only while someone still waits for it.
enum class SideEffect {
  kNone,
  kDrawerOpen,
  kPrint,
};

// Takes a request's bytes, answers with a reply. Served on one queue.
// `refusal` is the queue's failure reply, sent for a request the server
// refuses without running the handler (one over kMaxRequestBody).
class ActionHandler {
 public:
  using Function = std::function<ActionResult(const std::string& request)>;
  ActionHandler() = default;
  template <class F>
    requires std::is_constructible_v<Function, F>
  ActionHandler(F f, std::string refusal = {})  // NOLINT(google-explicit-constructor): a plain function is a handler
      : function_(std::move(f)), refusal_(std::move(refusal)) {}

  ActionResult operator()(const std::string& request) const { return function_(request); }
  explicit operator bool() const { return static_cast<bool>(function_); }
  const std::string& refusal() const { return refusal_; }

  // Names the requests that have a side effect (none by default).
  ActionHandler& WithSideEffects(std::function<SideEffect(const std::string& request)> of) {
    side_effect_ = std::move(of);
    return *this;
  }
  SideEffect SideEffectOf(const std::string& request) const {
    return side_effect_ ? side_effect_(request) : SideEffect::kNone;
  }

  // Names the requests whose answer never waits for anything (no device, no
  // scheduler, no file): a queue server may answer those on its connection's
  // I/O thread, without the hop to its worker and back. None by default. Such
  // a request has no side effect.
  ActionHandler& WithAnswersThatNeverWait(std::function<bool(const std::string& request)> never_waits) {
    never_waits_ = std::move(never_waits);
    return *this;
  }
  bool NeverWaits(const std::string& request) const {
    return never_waits_ && never_waits_(request) && SideEffectOf(request) == SideEffect::kNone;
  }

 private:
  Function function_;
  std::string refusal_;
  std::function<SideEffect(const std::string& request)> side_effect_;
  std::function<bool(const std::string& request)> never_waits_;
};

}  // namespace pelorix

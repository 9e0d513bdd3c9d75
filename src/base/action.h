#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelorix {

// What an action handler answers: the reply text (bytes, unchanged) and an
// error that stays with the handler's caller; only the reply reaches the requester.
struct ActionResult {
  std::string reply;
  std::optional<Error> error;
};

// Takes a request's bytes, answers with a reply. Served on one queue.
using ActionHandler = std::function<ActionResult(const std::string& request)>;

}  // namespace pelorix

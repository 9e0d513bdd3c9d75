#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/action.h"

namespace pelorix::broker {

// The agent's version text, as the box's main queue answers "version".
inline constexpr std::string_view version = "v0.2.0\n";

// How much of a request the main queue's log line shows.
inline constexpr std::size_t kLoggedRequestBytes = 256;

// The box's own action handler, served on its main queue: logs the request
// text as a line of its own (escaped as by Escape(), at most
// kLoggedRequestBytes of it, see EscapeShortened); "version" is answered with
// `version`, anything else with "unknown action". The error is always empty.
ActionResult Action(const std::string& request);

// The main queue's handler: Action, with "unknown action" for a refused request.
ActionHandler MainQueueHandler();

}  // namespace pelorix::broker

#pragma once

#include <string>
#include <string_view>

#include "base/action.h"

namespace pelorix::broker {

// The agent's version text, as the box's main queue answers "version".
inline constexpr std::string_view version = "v0.2.0\n";

// The box's own action handler, served on its main queue: logs the request
// text as a line of its own; "version" is answered with `version`, anything
// else with "unknown action". The error is always empty.
ActionResult Action(const std::string& request);

}  // namespace pelorix::broker

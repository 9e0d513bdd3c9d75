#pragma once

// The box's own action handler, served on its main queue.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/action.h"
#include "base/version.h"

namespace pelorix::agent {

// The agent's version text, as the box's main queue answers "version".
inline constexpr std::string_view kVersionReply = "v" PELORIX_VERSION "\n";

// How much of a request the main queue's log line shows.
inline constexpr std::size_t kLoggedRequestBytes = 256;

// Logs the request text as a line of its own (escaped as by Escape(), at most
// kLoggedRequestBytes of it, see EscapeShortened); "version" is answered with
// kVersionReply, "status" with what `status` answers (see status.h; "unknown
// action" when it is empty), anything else with "unknown action". The error is
// always empty.
using StatusFunction = std::function<std::string()>;
ActionResult BoxAction(const std::string& request, const StatusFunction& status = {});

// BoxAction with the main queue's failure reply for a refused request.
ActionHandler BoxActionHandler(StatusFunction status = {});

}  // namespace pelorix::agent

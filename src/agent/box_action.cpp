#include "agent/box_action.h"

#include "base/log.h"
#include "base/quote.h"

namespace pelorix::agent {

ActionResult BoxAction(const std::string& request) {
  // Outside data: one line whatever it holds, and of bounded length.
  log::Println(EscapeShortened(request, kLoggedRequestBytes));
  if (request == "version") return {std::string(kVersionReply), std::nullopt};
  return {"unknown action", std::nullopt};
}

ActionHandler BoxActionHandler() { return ActionHandler(BoxAction, "unknown action"); }

}  // namespace pelorix::agent

#include "broker/box_action.h"

#include "base/log.h"
#include "base/quote.h"

namespace pelorix::broker {

ActionResult Action(const std::string& request) {
  // Outside data: one line whatever it holds, and of bounded length.
  log::Println(EscapeShortened(request, kLoggedRequestBytes));
  if (request == "version") return {std::string(version), std::nullopt};
  return {"unknown action", std::nullopt};
}

ActionHandler MainQueueHandler() { return ActionHandler(Action, "unknown action"); }

}  // namespace pelorix::broker

#include "agent/box_action.h"

#include "base/log.h"
#include "base/quote.h"

namespace pelorix::agent {

ActionResult BoxAction(const std::string& request, const StatusFunction& status) {
  // Outside data: one line whatever it holds, and of bounded length.
  log::Println(EscapeShortened(request, kLoggedRequestBytes));
  if (request == "version") return {std::string(kVersionReply), std::nullopt};
  if (request == "status" && status) return {status(), std::nullopt};
  return {"unknown action", std::nullopt};
}

ActionHandler BoxActionHandler(StatusFunction status) {
  ActionHandler handler([status = std::move(status)](const std::string& request) { return BoxAction(request, status); },
                        "unknown action");
  // The status reply asks the print scheduler, which may stall.
  handler.WithAnswersThatNeverWait([](const std::string& request) { return request == "version"; });
  return handler;
}

}  // namespace pelorix::agent

/*
 * Chooses a queue's action handler from the record's kind flags, drawer first, so a record with
 * both flags set answers as a drawer. The handlers own their CashDrawer or Printer. Action builds
 * a new handler for each request.
 */
#include "peripheral/dispatch.h"

#include "peripheral/cash_drawer.h"
#include "peripheral/printer.h"

namespace pelorix::peripheral {

ActionHandler ActionHandlerFor(const Peripheral& p) {
  if (p.IsCashDrawer) {
    return ActionHandler([drawer = CashDrawer(p)](const std::string& request) -> ActionResult {
             if (request == "open") return drawer.Open();
             if (request == "status") return drawer.ReadStatus();
             // An empty reply without an error sets an unknown request apart from a failed
             // command, which carries its error.
             return {"", std::nullopt};
           })
        .WithSideEffects(
            [](const std::string& request) { return request == "open" ? SideEffect::kDrawerOpen : SideEffect::kNone; });
  }
  if (p.CanPrint) {
    // The reply of a failed print, also for a request refused before it prints.
    return ActionHandler([printer = Printer(p)](const std::string& request) { return printer.Answer(request); },
                         "ERROR")
        .WithSideEffects([](const std::string&) { return SideEffect::kPrint; });
  }
  return ActionHandler([](const std::string&) { return ActionResult{"", std::nullopt}; });
}

ActionResult Action(const Peripheral& p, const std::string& request) { return ActionHandlerFor(p)(request); }

}  // namespace pelorix::peripheral

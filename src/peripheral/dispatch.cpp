#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

ActionResult Peripheral::Action(const std::string& request) const {
  if (IsCashDrawer) {
    if (request == "open") return CashDrawerOpen(request);
    if (request == "status") return CashDrawerStatus(request);
    return {"", std::nullopt};
  }
  if (CanPrint) return Print(request);
  return {"", std::nullopt};
}

ActionHandler ActionHandlerFor(std::shared_ptr<const Peripheral> record) {
  // The reply a failed request gets from Action: "ERROR" from a printer, empty from the rest.
  std::string refusal = !record->IsCashDrawer && record->CanPrint ? "ERROR" : "";
  return ActionHandler([record = std::move(record)](const std::string& request) { return record->Action(request); },
                       std::move(refusal));
}

}  // namespace pelorix::peripheral

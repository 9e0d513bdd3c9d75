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

}  // namespace pelorix::peripheral

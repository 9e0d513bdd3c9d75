#pragma once

// The action handler of a peripheral's queue, chosen by the peripheral's kind.

#include <string>

#include "base/action.h"
#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

// The handler of the queue: on a cash drawer "open" and "status" (exact bytes)
// run the drawer commands and any other request gets an empty reply; on a
// printer every request is printed, and a refused request is answered
// "ERROR"; on an unclassified record every request gets an empty reply.
ActionHandler ActionHandlerFor(const Peripheral& p);

// One request answered by ActionHandlerFor(p).
ActionResult Action(const Peripheral& p, const std::string& request);

}  // namespace pelorix::peripheral

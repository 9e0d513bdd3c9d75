#include "broker/box_action.h"

#include "base/log.h"

namespace pelorix::broker {

ActionResult Action(const std::string& request) {
  log::Println(request);
  if (request == "version") return {std::string(version), std::nullopt};
  return {"unknown action", std::nullopt};
}

}  // namespace pelorix::broker

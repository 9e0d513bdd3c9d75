// Until the broker layer is in the tree.
#include "agent/agent.h"
#include "base/log.h"

namespace pelorix::agent {

Expected<std::shared_ptr<ConnectionHandle>> DialBroker(const std::string&) { return Fail("broker support not built"); }

ActionResult BoxAction(const std::string& request) {
  log::Line(request);
  return {request == "version" ? "v0.2.0\n" : "unknown action", std::nullopt};
}

}  // namespace pelorix::agent

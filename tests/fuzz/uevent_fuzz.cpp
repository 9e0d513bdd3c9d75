// Fuzz target of the device-event parser and the agent's rule set: any byte
// sequence must parse or fail cleanly, and what parses must satisfy the
// parser's guarantees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/udev/matcher.h"
#include "platform/udev/sender.h"
#include "platform/udev/uevent.h"

namespace udev = pelorix::platform::udev;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const udev::Matcher& Rules() {
  static const udev::Matcher m = [] {
    auto r = udev::getUdevMatcher();
    Check(r.has_value());
    return *r;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto ev = udev::ParseUevent(msg);
  if (!ev) {
    Check(!ev.error().Text().empty());
    return 0;
  }
  Check(udev::IsKnownAction(ev->action));
  for (const auto& [name, value] : ev->env) {
    Check(name.find('=') == std::string::npos && value.find('=') == std::string::npos);
    Check(name.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
  }
  (void)Rules().Match(*ev);

  const bool udev_format = size > 40 && msg.substr(0, 8) == std::string_view("libudev\0", 8);
  if (udev_format) {
    // The path is the DEVPATH property, and the properties survive a round trip.
    const auto devpath = ev->env.find("DEVPATH");
    Check(ev->kobj == (devpath == ev->env.end() ? std::string() : devpath->second));
    std::vector<std::pair<std::string, std::string>> props(ev->env.begin(), ev->env.end());
    auto again = udev::ParseUevent(udev::BuildUdevMessage(props));
    Check(again.has_value() && *again == *ev);
  } else {
    // The header is "action@path".
    Check(msg.substr(0, ev->action.size() + 1 + ev->kobj.size()) == ev->action + "@" + ev->kobj);
  }
  return 0;
}

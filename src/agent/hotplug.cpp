// Hot-plug events: the monitor on the kernel's device-event socket and the task
// that turns its events into peripherals.

#include "agent/hotplug.h"

#include <fmt/format.h>

#include <variant>

#include "agent/agent.h"
#include "base/log.h"
#include "base/quote.h"
#include "peripheral/peripheral.h"

namespace pelorix::agent {

UdevHotplug::~UdevHotplug() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  if (udevMonitor_) udevMonitor_->Stop();
}

Status UdevHotplug::BuildMatcher() {
  auto matcher = platform::udev::getUdevMatcher();
  if (!matcher) return Fail(matcher.error());
  matcher_ = std::move(*matcher);
  return {};
}

Status UdevHotplug::Connect() { return ueventConn_.Connect(platform::udev::kUdevEvents); }

Status UdevHotplug::Start(Agent& agent) {
  auto monitor = platform::udev::Monitor::Start(ueventConn_, matcher_, handoff_);
  if (!monitor) return Fail(monitor.error());
  udevMonitor_ = std::move(*monitor);
  // The hot-plug task: one item at a time, for the life of the process.
  task_ = std::jthread([this, &agent](std::stop_token stop) {
    while (std::optional<platform::udev::MonitorItem> item = handoff_.Take(stop)) {
      if (const auto* event = std::get_if<platform::udev::DeviceEvent>(&*item)) {
        agent.handleDeviceEvent(*event);
      } else {
        agent.handleMonitorError(std::get<Error>(*item));
      }
    }
  });
  return {};
}

void UdevHotplug::Close() {
  (void)ueventConn_.Close();
  if (udevMonitor_) udevMonitor_->Stop();
}

void Agent::startHotplug(Hotplug& hotplug) {
  MutexLock lock(state.mu);
  if (auto connected = hotplug.Connect(); !connected) {
    log::Line("Unable to connect to Netlink Kobject UEvent socket");
    exit(1);
    return;
  }
  if (auto started = hotplug.Start(*this); !started) {
    log::Line(started.error().Text());
    exit(1);
  }
}

void Agent::handleMonitorError(const Error& error) {
  log::Println("error in netlink.Matcher udev detection:", error.Text());
}

void Agent::handleDeviceEvent(const platform::udev::DeviceEvent& event) {
  // A property the event lacks reads as the empty text.
  const auto property = [&event](const char* name) {
    const auto it = event.env.find(name);
    return it == event.env.end() ? std::string() : it->second;
  };
  const std::string product = property("PRODUCT");
  const std::string vendorId = property("VENDORID");
  const std::string productId = property("PRODUCTID");
  const std::string manufacturer = property("MANUFACTURER");
  const std::string deviceType = property("DEVICETYPE");
  const std::string devName = property("DEVNAME");

  // The ids come from outside: they name a queue, go into pelorix.conf and
  // reach command lines. An event whose ids break the rule is not used at all.
  if (!peripheral::ParseUSBId(vendorId) || !peripheral::ParseUSBId(productId)) {
    log::Printf("Dropping device event: vendor id {} and product id {} must be four hexadecimal digits each",
                Quote(vendorId), Quote(productId));
    return;
  }

  std::int64_t pelorixId = 0;
  {
    MutexLock lock(state.mu);
    pelorixId = state.config.PelorixId;
  }
  auto p = createPeripheral(pelorixId, vendorId, productId);
  p->Name = fmt::format("{} - {}", manufacturer, product);
  p->DevName = devName;
  p->TypeIndicator = deviceType;

  if (event.action == "add") {
    if (deviceType == "LP") {
      p->SetDeviceLP();
      MutexLock lock(state.mu);
      state.lineprint = *p;
    }
    if (deviceType == "HID") {
      // When the lookup fails the record stays unclassified, of type "HID".
      (void)p->SetDeviceHID();
    }
    // Hot-plugged devices are not checked against the allow-list.
    registeredPeripheral(std::move(p));
  }
  if (event.action == "remove") {
    MutexLock lock(state.mu);
    state.activationCodePrinted = false;
  }
}

}  // namespace pelorix::agent

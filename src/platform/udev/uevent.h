#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorix::platform::udev {

// One device event as the monitor hands it over.
struct DeviceEvent {
  // One of kActions.
  std::string action;
  // Path of the device in the kernel's device tree (the DEVPATH property for
  // udev-format messages, the header's path for kernel-format messages).
  std::string kobj;
  // Every NAME=VALUE property of the event, ACTION and DEVPATH included.
  std::map<std::string, std::string> env;

  bool operator==(const DeviceEvent&) const = default;
};

// The actions a device event may carry.
inline constexpr std::array<std::string_view, 8> kActions = {"add",  "remove", "bind",   "unbind",
                                                             "move", "change", "online", "offline"};

bool IsKnownAction(std::string_view action);

// Parses one message received on the device-event netlink socket.
//
// A message longer than 40 bytes that starts with "libudev" and a NUL is in the
// format of udev's device monitor: a 40-byte header (magic number FEEDCAFE in
// network byte order at bytes 8..11, the offset of the property block in host
// byte order at bytes 16..19) followed by NUL-terminated NAME=VALUE strings.
// Its ACTION is turned into lower case. Any other message is read in the
// kernel's format: "ACTION@DEVPATH", then NUL-terminated NAME=VALUE strings.
// In both formats the piece after the last NUL is ignored and a later
// duplicate name replaces the earlier value.
//
// Errors: "cannot parse libudev event: magic number mismatch",
// "cannot parse libudev event: invalid data offset",
// "cannot parse libudev event: invalid env data",
// "unknow kobject action (got: {})", "Wrong uevent header", "Wrong uevent env".
Expected<DeviceEvent> ParseUevent(std::string_view message);

}  // namespace pelorix::platform::udev

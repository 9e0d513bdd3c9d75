#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/udev/netlink.h"

namespace pelorix::platform::udev {

// Builds a message in udev's device-monitor format: the 40-byte header
// ("libudev", NUL, magic FEEDCAFE in network byte order, header size,
// property offset and length in host byte order, zero filter fields), then
// every property as "NAME=VALUE" followed by a NUL, in the given order.
std::string BuildUdevMessage(const std::vector<std::pair<std::string, std::string>>& properties);

struct SendOptions {
  // Multicast group mask the message is sent to.
  std::uint32_t groups = kUdevEvents;
  // Sender user id to claim in the message's credentials (needs the right
  // to change user ids); the caller's own when empty.
  std::optional<std::uint32_t> uid;
};

// Sends `message` as it is to the device-event netlink family's multicast
// groups (needs CAP_NET_ADMIN). Used to inject events, e.g. by tests.
Status SendUevent(std::string_view message, const SendOptions& options = {});

}  // namespace pelorix::platform::udev

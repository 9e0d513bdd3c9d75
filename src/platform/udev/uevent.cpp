#include "platform/udev/uevent.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pelorix::platform::udev {
namespace {

constexpr std::string_view kLibudevPrefix{"libudev\0", 8};
constexpr std::size_t kLibudevHeaderMin = 40;  // a udev-format message is longer than this
constexpr std::size_t kMagicAt = 8;
constexpr std::size_t kOffsetAt = 16;
constexpr std::array<unsigned char, 4> kMagic = {0xfe, 0xed, 0xca, 0xfe};

// The NUL-terminated pieces of `block`; what follows the last NUL is dropped.
std::vector<std::string_view> TerminatedPieces(std::string_view block) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = block.find('\0', start);
    if (nul == std::string_view::npos) break;
    pieces.push_back(block.substr(start, nul - start));
    start = nul + 1;
  }
  return pieces;
}

struct Property {
  std::string_view name;
  std::string_view value;
};

// NAME=VALUE with exactly one "=".
std::optional<Property> SplitProperty(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return std::nullopt;
  return Property{piece.substr(0, eq), piece.substr(eq + 1)};
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string PropertyOr(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

Error UnknownAction(std::string_view action) { return Error(fmt::format("unknow kobject action (got: {})", action)); }

Expected<DeviceEvent> ParseLibudev(std::string_view msg) {
  if (std::memcmp(msg.data() + kMagicAt, kMagic.data(), kMagic.size()) != 0) {
    return Fail("cannot parse libudev event: magic number mismatch");
  }
  std::uint32_t offset = 0;
  std::memcpy(&offset, msg.data() + kOffsetAt, sizeof offset);
  if (offset >= msg.size()) return Fail("cannot parse libudev event: invalid data offset");

  DeviceEvent ev;
  for (std::string_view piece : TerminatedPieces(msg.substr(offset))) {
    const auto prop = SplitProperty(piece);
    if (!prop) return Fail("cannot parse libudev event: invalid env data");
    ev.env.insert_or_assign(std::string(prop->name), std::string(prop->value));
  }
  ev.action = AsciiLower(PropertyOr(ev.env, "ACTION"));
  if (!IsKnownAction(ev.action)) return Fail(UnknownAction(ev.action));
  ev.kobj = PropertyOr(ev.env, "DEVPATH");
  return ev;
}

Expected<DeviceEvent> ParseKernel(std::string_view msg) {
  const std::size_t nul = msg.find('\0');
  const std::string_view header = msg.substr(0, nul);
  const std::size_t at = header.find('@');
  if (at == std::string_view::npos || header.find('@', at + 1) != std::string_view::npos) {
    return Fail("Wrong uevent header");
  }
  DeviceEvent ev;
  ev.action = std::string(header.substr(0, at));
  if (!IsKnownAction(ev.action)) return Fail(UnknownAction(ev.action));
  ev.kobj = std::string(header.substr(at + 1));
  if (nul == std::string_view::npos) return ev;  // a header without properties
  for (std::string_view piece : TerminatedPieces(msg.substr(nul + 1))) {
    const auto prop = SplitProperty(piece);
    if (!prop) return Fail("Wrong uevent env");
    ev.env.insert_or_assign(std::string(prop->name), std::string(prop->value));
  }
  return ev;
}

}  // namespace

bool IsKnownAction(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

Expected<DeviceEvent> ParseUevent(std::string_view message) {
  if (message.size() > kLibudevHeaderMin && message.substr(0, kLibudevPrefix.size()) == kLibudevPrefix) {
    return ParseLibudev(message);
  }
  return ParseKernel(message);
}

}  // namespace pelorix::platform::udev

/*
 * Validates a peripheral's textual USB ids, finds its HID interface or USB listing entry through
 * CurrentPlatform, and records the kind found. HIDInfo, IsHID and SetDeviceHID share
 * FirstInterface, which parses both ids before it enumerates, so a malformed id fails without
 * touching the HID layer. Each classification writes TypeIndicator, CanPrint and IsCashDrawer
 * together.
 */
#include "peripheral/peripheral.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "peripheral/platform.h"

namespace pelorix::peripheral {
namespace {

struct Ids {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

Expected<Ids> ParseIds(const Peripheral& p) {
  auto vendor = ParseUSBId(p.VendorId);
  if (!vendor) return Fail(vendor.error());
  auto product = ParseUSBId(p.ProductId);
  if (!product) return Fail(product.error());
  return Ids{*vendor, *product};
}

// The first HID interface with the ids, if any.
Expected<std::optional<HIDDeviceInfo>> FirstInterface(const Peripheral& p) {
  auto ids = ParseIds(p);
  if (!ids) return Fail(ids.error());
  auto found = CurrentPlatform().hid->Enumerate(ids->vendor, ids->product);
  // No match is a success holding an empty optional, so each caller can word its own not-found
  // error.
  if (found.empty()) return std::optional<HIDDeviceInfo>{};
  return std::optional<HIDDeviceInfo>(std::move(found.front()));
}

}  // namespace

Expected<std::uint16_t> ParseUSBId(std::string_view text) {
  const auto invalid = [&] { return Fail(fmt::format("parsing {}: invalid syntax", Quote(text))); };
  if (text.empty()) return invalid();
  std::uint32_t value = 0;
  bool too_big = false;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return invalid();
    }
    // A fifth significant digit takes the value past 0xFFFF: "12345" reaches 0x12345 and is cut to
    // 0xFFFF. The next digit then gives at most 0xFFFFF, so 32 bits cannot overflow however long
    // the text is.
    value = value * 16 + digit;
    if (value > 0xFFFF) {
      too_big = true;
      value = 0xFFFF;  // keep scanning: a bad character later still means invalid syntax
    }
  }
  if (too_big) return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  // Leading zeros pass the range test, so the length is checked too: "00001" is worth 1 but has
  // five digits, and "4b8" has three; both are invalid syntax.
  if (text.size() != 4) return invalid();
  return static_cast<std::uint16_t>(value);
}

Status CheckUSBSerial(std::string_view text) {
  constexpr std::size_t kLongest = 126;
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._:+/=-").find(c) != std::string_view::npos;
  };
  if (text.empty() || text.size() > kLongest || !std::all_of(text.begin(), text.end(), allowed)) {
    return Fail(fmt::format("serial number {} must be 1 to 126 letters, digits or . _ : + / = -", Quote(text)));
  }
  return {};
}

Expected<HIDDeviceInfo> Peripheral::HIDInfo() const {
  auto first = FirstInterface(*this);
  if (!first) return Fail(first.error());
  std::optional<HIDDeviceInfo>& info = *first;
  if (!info) return Fail(fmt::format("can't find hid. vendor id: {}", VendorId));
  return std::move(*info);
}

bool Peripheral::IsHID() const {
  auto info = HIDInfo();
  // Tests the ids of the interface found, not the record's, since a record id of 0000 matches any
  // device.
  return info.has_value() && info->vendor_id != 0 && info->product_id != 0;
}

Status Peripheral::SetDeviceHID() {
  auto first = FirstInterface(*this);
  if (!first) return Fail(first.error());
  std::optional<HIDDeviceInfo>& info = *first;
  if (!info) return Fail("device not found");
  // Nothing is assigned before this point, so a failed lookup leaves the record unchanged. Name is
  // copied from Device because *info has been moved from.
  Device = std::move(*info);
  Name = Device.product;
  TypeIndicator = kCashDrawer;
  CanPrint = false;
  IsCashDrawer = true;
  return {};
}

void Peripheral::SetDeviceLP() {
  TypeIndicator = kReceiptPrinter;
  IsCashDrawer = false;
  CanPrint = true;
}

bool Peripheral::IsConnected() const {
  // The ids may come from a udev event: only hexadecimal ids reach a command line.
  if (!ParseIds(*this)) return false;
  // This local copy must outlive the run: ChildOptions passes the clock as a raw pointer.
  const Platform platform = CurrentPlatform();
  auto r = platform.run({"lsusb", "-d", GetVidPid()}, platform.ChildOptions(platform.listing_limit, true));
  return r.has_value() && r->Success() && !r->out.empty();
}

std::string Peripheral::GetQueue() const { return fmt::format("{}-{}-{}", PelorixId, VendorId, ProductId); }
std::string Peripheral::GetVidPid() const { return fmt::format("{}:{}", VendorId, ProductId); }
std::string Peripheral::ConfigEntry() const { return VendorId + ProductId; }
std::string Peripheral::PrintQueue() const { return fmt::format("{}-{}", VendorId, ProductId); }

bool Peripheral::IsRegistered(config::Config config) const {
  const std::string entry = ConfigEntry();
  // Case matters here: ids "04b8" and "0e15" match the entry "04b80e15" but not "04B80E15".
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), entry) != config.Peripherals.end();
}

}  // namespace pelorix::peripheral

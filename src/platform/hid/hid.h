#pragma once

// USB HID access: enumeration of HID interfaces, open by path, one output
// report, input reports with a bounded wait. The real adapter runs on hidapi's
// libusb backend; tests use FakeHid (fake_hid.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorix::platform::hid {

// The error texts of this layer (hidapi's own error reporting is not usable).
inline constexpr char kOpenFailed[] = "hidapi: failed to open device";
inline constexpr char kUnknownFailure[] = "hidapi: unknown failure";

// One entry of an enumeration: one HID interface of an attached USB device.
// Strings are UTF-8; a missing or unconvertible string is empty.
struct DeviceInfo {
  std::string path;  // opaque; Open() accepts it
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release_number = 0;  // BCD
  std::string serial_number;
  std::string manufacturer;
  std::string product;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = 0;

  bool operator==(const DeviceInfo&) const = default;
};

// An open HID interface, claimed until the object is destroyed (which closes it).
// One owner at a time; Write and Read are not called concurrently.
class Device {
 public:
  virtual ~Device() = default;
  // Sends one output report; its first byte is the report number (0 is stripped
  // by the transport, any other number is sent). Returns the bytes written or
  // kUnknownFailure.
  virtual Expected<std::size_t> Write(std::span<const std::uint8_t> report) = 0;
  // Takes the oldest queued input report into `buffer` (cut to its size),
  // waiting at most `wait` for one. Returns the bytes copied, 0 when no report
  // came in time, or kUnknownFailure (for instance when the device is gone).
  virtual Expected<std::size_t> Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The HID interfaces of attached devices with these ids, in enumeration
  // order (USB device list order, then interface order). An id of 0 matches
  // every id. Nothing is found when USB access cannot be initialised.
  virtual std::vector<DeviceInfo> Enumerate(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
  // Opens and claims the interface at `path`, or fails with kOpenFailed.
  virtual Expected<std::unique_ptr<Device>> Open(const std::string& path) = 0;
};

// The real adapter (hidapi, libusb backend). USB access is initialised once per
// process; enumerations, opens and closes of all instances are serialised by
// one process-wide lock, while writes and reads run outside it.
std::shared_ptr<Backend> NewHidapiBackend();

// A wide-character string as UTF-8. Null, or any surrogate code point or value
// above U+10FFFF anywhere in it, gives the empty text.
std::string WideToUtf8(const wchar_t* text);

}  // namespace pelorix::platform::hid

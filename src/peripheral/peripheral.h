#pragma once

// A USB peripheral of the box as a value: its ids, name and kind (a receipt
// printer or a HID cash drawer, found by classification), and the name forms
// derived from its ids. What the kinds do lives beside it: printer.h,
// cash_drawer.h, dispatch.h (the queue's action handler) and registration.h
// (the core service and the configuration).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "platform/hid/hid.h"

namespace pelorix::peripheral {

using HIDDeviceInfo = platform::hid::DeviceInfo;

// Values of TypeIndicator set by the two classifications.
inline constexpr char kReceiptPrinter[] = "receipt_printer";
inline constexpr char kCashDrawer[] = "cash_drawer";

// The one rule for a USB vendor or product id as text, wherever it comes from
// (the USB listing, a hot-plug event, pelorix.conf, a record): exactly four
// hexadecimal digits (either case), as the listing and udev print them; no
// prefix, no sign, no blank. Four digits because the ids are stored as the
// eight-character entry "vvvvpppp" and cut 4 + 4 when read back; they also
// name queues and reach command lines. The error names the text (quoted) and
// says whether its syntax is invalid or its value out of range.
Expected<std::uint16_t> ParseUSBId(std::string_view text);

// The one rule for a USB serial number as text (the device's serial string as
// sysfs shows it, or the serial of a device URI): 1 to 126 characters (a USB
// string descriptor's limit), each an ASCII letter or digit or one of
// ". _ : + / = -". It tells two units of one model apart in device URIs, log
// lines and notes read by the agent. A device without a serial number has
// none to check. The error names the text (quoted).
Status CheckUSBSerial(std::string_view text);

struct Peripheral {
  HIDDeviceInfo Device;  // first HID interface, filled by SetDeviceHID
  std::int64_t PelorixId = 0;
  std::string VendorId;  // four lower-case hex digits as lsusb prints them
  std::string ProductId;
  std::string TypeIndicator;
  std::string Name;
  std::string Destination;
  std::string DevName;
  bool CanPrint = false;
  bool IsCashDrawer = false;

  // ---- Probing and classification ----

  // The first HID interface with the record's ids (an id of 0000 matches any).
  Expected<HIDDeviceInfo> HIDInfo() const;
  // HIDInfo found an interface with non-zero ids.
  bool IsHID() const;
  // Classifies the record as a HID cash drawer. Fails, leaving the record as it
  // was, with the id parse error or "device not found".
  Status SetDeviceHID();
  // Classifies the record as a receipt printer.
  void SetDeviceLP();
  // `lsusb -d VID:PID` lists the device.
  bool IsConnected() const;

  // ---- Name forms ----

  std::string GetQueue() const;     // "<box id>-<vid>-<pid>": identifier and broker queue
  std::string GetVidPid() const;    // "<vid>:<pid>": allow-list form
  std::string ConfigEntry() const;  // "<vid><pid>": configuration entry
  std::string PrintQueue() const;   // "<vid>-<pid>": spooler queue
  // The configuration lists ConfigEntry() (exact bytes).
  bool IsRegistered(config::Config config) const;
};

}  // namespace pelorix::peripheral

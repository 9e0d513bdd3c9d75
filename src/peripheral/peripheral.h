#pragma once

// A USB peripheral of the box: a receipt printer (printed to through the
// spooler) or a HID cash drawer, with its name forms, probes, output
// operations and the action handler of its queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/action.h"
#include "base/error.h"
#include "config/config.h"
#include "core/client.h"
#include "core/records.h"
#include "platform/hid/hid.h"

namespace pelorix::peripheral {

using HIDDeviceInfo = platform::hid::DeviceInfo;

// Values of TypeIndicator set by the two classifications.
inline constexpr char kReceiptPrinter[] = "receipt_printer";
inline constexpr char kCashDrawer[] = "cash_drawer";

// How long one read of a drawer's status waits for an input report.
inline constexpr std::chrono::milliseconds kStatusReadWait{500};

// The one rule for a USB vendor or product id as text, wherever it comes from
// (the USB listing, a hot-plug event, pelorix.conf, a record): exactly four
// hexadecimal digits (either case), as the listing and udev print them; no
// prefix, no sign, no blank. Four digits because the ids are stored as the
// eight-character entry "vvvvpppp" and cut 4 + 4 when read back; they also
// name queues and reach command lines. The error names the text (quoted) and
// says whether its syntax is invalid or its value out of range.
Expected<std::uint16_t> ParseUSBId(std::string_view text);

// The peripheral type sent at registration for a TypeIndicator:
// "CASH_DRAWER", "BARCODE_PRINTER", "RECEIPT_PRINTER", "REGULAR_PRINTER",
// or "unknown_type" for anything else (exact, case-sensitive comparison).
std::string getPeripheralType(std::string_view typeIndicator);

// A core-service client whose every request carries "Authorization: Bearer <token>".
Expected<core::Client> NewClient(const std::string& baseUrl, const std::string& token);

// The answer of a registration and its error: the call's error (no answer),
// or the decoding error with the fields decoded before it.
struct RegisterDeviceResult {
  core::PelorixPeripheralResponse response;
  std::optional<Error> error;
};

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

  // ---- Receipt printer output ----

  // One spooler job with the payload's bytes. Reply "OK" or "ERROR"; empty with
  // "unable to print to this peripheral" when the record cannot print.
  ActionResult Print(std::string_view payload) const;
  // The text, then Feed(1): two jobs.
  void Println(std::string_view text) const;
  void InitPrint() const;            // ESC @
  void Feed(int n) const;            // ESC d n, n from 0 to 9; nothing otherwise
  void SetFontSize(int size) const;  // GS ! 0x20 for 2, 0x30 for 3, 0x10 otherwise
  void CutPaper() const;             // LF, ESC i
  // The activation printout: ten jobs.
  void PrintActivationCode(std::string_view code) const;

  // ---- Cash drawer ----

  // Sends the output report 0x01. Reply "OK", or empty with the error.
  ActionResult CashDrawerOpen(const std::string& request) const;
  // Reply "open" or "closed", or empty with the error ("unknown status"...).
  ActionResult CashDrawerStatus(const std::string& request) const;

  // ---- Registration and queue ----

  // What a registration sends: identifier GetQueue(), the Name (also when
  // empty) and getPeripheralType(TypeIndicator).
  core::PostPelorixesPeripheralsJSONRequestBody RegistrationBody() const;
  // POST "/pelorixes/<config.PelorixId>/peripherals" to config.CoreApiUrl with
  // config.Token. Any HTTP status whose body decodes is a registration.
  RegisterDeviceResult RegisterDevice(const config::Config& config) const;
  // `config` with ConfigEntry() appended to its peripheral list (not looked for
  // first: callers test IsRegistered). The caller writes it.
  config::Config AddPeripheralToConfig(config::Config config) const;

  // The action handler of the peripheral's queue: on a cash drawer "open" and
  // "status" (exact bytes) run the drawer commands and any other request gets an
  // empty reply; on a printer every request is printed; on an unclassified
  // record every request gets an empty reply.
  ActionResult Action(const std::string& request) const;
};

// Action of `record` as a queue's action handler; the handler shares the record.
ActionHandler ActionHandlerFor(std::shared_ptr<const Peripheral> record);

}  // namespace pelorix::peripheral

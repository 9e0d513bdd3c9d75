#pragma once

// A HID cash drawer: each command looks the device up by the peripheral's ids
// (HIDInfo), opens it, exchanges one report and closes it again.

#include <chrono>
#include <utility>

#include "base/action.h"
#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

// How long one read of a drawer's status waits for an input report.
inline constexpr std::chrono::milliseconds kStatusReadWait{500};

class CashDrawer {
 public:
  explicit CashDrawer(Peripheral peripheral) : peripheral_(std::move(peripheral)) {}

  const Peripheral& peripheral() const { return peripheral_; }

  // Sends the output report 0x01. Reply "OK", or empty with the error.
  ActionResult Open() const;
  // Reply "open" or "closed", or empty with the error ("unknown status"...).
  ActionResult ReadStatus() const;

 private:
  Peripheral peripheral_;
};

}  // namespace pelorix::peripheral

#pragma once

// Receipt printer output of a peripheral: one spooler job per call, on the
// spooler queue named by its ids (PrintQueue), through the spooler of the
// current Platform or, without one, the spooler's command-line client.

#include <string_view>
#include <utility>

#include "base/action.h"
#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

class Printer {
 public:
  explicit Printer(Peripheral peripheral) : peripheral_(std::move(peripheral)) {}

  const Peripheral& peripheral() const { return peripheral_; }

  // One spooler job with the payload's bytes. Reply "OK" or "ERROR"; empty with
  // "unable to print to this peripheral" when the record cannot print.
  ActionResult Print(std::string_view payload) const;
  // Print for a requester: a failure is also logged, with the queue, the job
  // (when one was made) and the cause.
  ActionResult Answer(std::string_view request) const;
  // The text, then Feed(1): two jobs.
  void Println(std::string_view text) const;
  void InitPrint() const;            // ESC @
  void Feed(int n) const;            // ESC d n, n from 0 to 9; nothing otherwise
  void SetFontSize(int size) const;  // GS ! 0x20 for 2, 0x30 for 3, 0x10 otherwise
  void CutPaper() const;             // LF, ESC i
  // The activation printout: ten jobs.
  void PrintActivationCode(std::string_view code) const;

 private:
  ActionResult PrintJob(std::string_view payload, int* job) const;
  void PrintHex(std::string_view hex) const;

  Peripheral peripheral_;
};

}  // namespace pelorix::peripheral

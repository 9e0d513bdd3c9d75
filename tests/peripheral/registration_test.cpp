// Registration of a peripheral with the core service.

#include <gtest/gtest.h>

#include "peripheral/peripheral.h"

namespace pelorix::peripheral {
namespace {

TEST(Registration, TypeSentForEachIndicator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cash_drawer", "CASH_DRAWER"},
      {"barcode_printer", "BARCODE_PRINTER"},
      {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"},
      {"", "unknown_type"},
      {"HID", "unknown_type"},
      {"LP", "unknown_type"},
      {"Cash_Drawer", "unknown_type"},
      {"receipt_printer ", "unknown_type"},
      {"CASH_DRAWER", "unknown_type"},
  };
  for (const auto& [indicator, type] : cases) EXPECT_EQ(getPeripheralType(indicator), type) << indicator;
}

}  // namespace
}  // namespace pelorix::peripheral

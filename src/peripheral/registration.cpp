#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

std::string getPeripheralType(std::string_view typeIndicator) {
  if (typeIndicator == "cash_drawer") return "CASH_DRAWER";
  if (typeIndicator == "barcode_printer") return "BARCODE_PRINTER";
  if (typeIndicator == "receipt_printer") return "RECEIPT_PRINTER";
  if (typeIndicator == "regular_printer") return "REGULAR_PRINTER";
  return "unknown_type";
}

PeripheralRegistration Peripheral::RegistrationBody() const {
  return PeripheralRegistration{GetQueue(), Name, getPeripheralType(TypeIndicator)};
}

}  // namespace pelorix::peripheral

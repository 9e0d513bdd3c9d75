#pragma once

// A peripheral's registration with the core service and its entry in the
// configuration record.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "core/client.h"
#include "core/records.h"
#include "peripheral/peripheral.h"

namespace pelorix::peripheral {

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

// What a registration sends: identifier GetQueue(), the Name (also when
// empty) and getPeripheralType(TypeIndicator).
core::PostPelorixesPeripheralsJSONRequestBody RegistrationBody(const Peripheral& p);

// POST "/pelorixes/<config.PelorixId>/peripherals" to config.CoreApiUrl with
// config.Token. Any HTTP status whose body decodes is a registration.
RegisterDeviceResult RegisterDevice(const Peripheral& p, const config::Config& config);

// `config` with p.ConfigEntry() appended to its peripheral list (not looked
// for first: callers test IsRegistered). The caller writes it.
config::Config AddPeripheralToConfig(const Peripheral& p, config::Config config);

}  // namespace pelorix::peripheral

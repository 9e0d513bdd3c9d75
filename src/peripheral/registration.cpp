/*
 * Turns a peripheral record into a registration request, posts it with a client built for that one
 * call, and decodes the reply. Adding the peripheral to the configuration is a separate step that
 * RegisterDevice neither performs nor checks.
 */
#include "peripheral/registration.h"

namespace pelorix::peripheral {

std::string getPeripheralType(std::string_view typeIndicator) {
  if (typeIndicator == "cash_drawer") return "CASH_DRAWER";
  if (typeIndicator == "barcode_printer") return "BARCODE_PRINTER";
  if (typeIndicator == "receipt_printer") return "RECEIPT_PRINTER";
  if (typeIndicator == "regular_printer") return "REGULAR_PRINTER";
  return "unknown_type";
}

Expected<core::Client> NewClient(const std::string& baseUrl, const std::string& token) {
  return core::NewClient(baseUrl, {core::WithRequestEditorFn(core::BearerTokenEditor(token))});
}

core::PostPelorixesPeripheralsJSONRequestBody RegistrationBody(const Peripheral& p) {
  // An unlisted indicator does not stop the registration: "Cash_Drawer", for example, goes out as
  // "unknown_type".
  return {.Identifier = p.GetQueue(), .Name = p.Name, .Type = getPeripheralType(p.TypeIndicator)};
}

RegisterDeviceResult RegisterDevice(const Peripheral& p, const config::Config& config) {
  auto client = NewClient(config.CoreApiUrl, config.Token);
  if (!client) return {{}, client.error()};
  auto response = client->PostPelorixesPeripherals(core::CallContext{}, config.PelorixId, RegistrationBody(p));
  if (!response) return {{}, response.error()};
  // Decoding writes straight into this result, so response and error can both be set; callers must
  // test error first.
  RegisterDeviceResult result;
  // The status is not judged: a body that decodes is the answer.
  if (auto decoded = core::DecodeJSON(response->body, result.response); !decoded) result.error = decoded.error();
  return result;
}

config::Config AddPeripheralToConfig(const Peripheral& p, config::Config config) {
  // Changes only the by-value copy, so the caller's record stays as it was until it takes the
  // returned one.
  config.Peripherals.push_back(p.ConfigEntry());
  return config;
}

}  // namespace pelorix::peripheral

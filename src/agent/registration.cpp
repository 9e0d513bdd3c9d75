/*
 * Forwards both calls to the peripheral's own methods, keeping no state.
 */
#include "agent/registration.h"

namespace pelorix::agent {

Status RegisterDevice(const peripheral::Peripheral& p, const config::Config& config) {
  peripheral::RegisterDeviceResult result = p.RegisterDevice(config);
  // Only the error is passed on; anything else in the result is dropped.
  if (result.error) return Fail(*result.error);
  return {};
}

Status AddPeripheralToConfig(const std::filesystem::path& dir, const peripheral::Peripheral& p,
                             const config::Config& config) {
  // `config` is const here, so the caller's copy does not gain the new entry.
  return p.AddPeripheralToConfig(dir, config);
}

}  // namespace pelorix::agent

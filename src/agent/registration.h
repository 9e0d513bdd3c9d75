#pragma once

// Registration of a peripheral with the core service and its record in the
// configuration file, as the agent uses them: only the error counts.

#include <filesystem>

#include "base/error.h"
#include "config/config.h"
#include "peripheral/peripheral.h"

namespace pelorix::agent {

// Registers `p` with the core service (POST "/pelorixes/<id>/peripherals" with
// the bearer token of `config`). Any answer whose body decodes counts as done.
Status RegisterDevice(const peripheral::Peripheral& p, const config::Config& config);

// Rewrites "pelorix.conf" in `dir` with `config`'s values and its peripheral
// list followed by the peripheral's entry.
Status AddPeripheralToConfig(const std::filesystem::path& dir, const peripheral::Peripheral& p,
                             const config::Config& config);

}  // namespace pelorix::agent

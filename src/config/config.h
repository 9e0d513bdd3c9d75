#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorix::config {

struct Config {
  std::string ConnectionString;
  std::int64_t PelorixId = 0;
  std::string Identifier;
  std::string ActivationCode;
  std::vector<std::string> Peripherals;
  std::string Token;
  std::string CoreApiUrl;
};

}  // namespace pelorix::config

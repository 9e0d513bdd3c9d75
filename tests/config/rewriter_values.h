#pragma once

// The two configurations the rewriter helper writes in turn.

#include <string>
#include <vector>

#include "config/config.h"

namespace pelorix::config::testvalues {

struct Values {
  std::string identifier, activationCode, pelorixId, connectionString;
  std::vector<std::string> peripherals;
  std::string token;
};

inline const Values& Short() {
  static const Values v{"dev-1", "AC", "7", "", {}, "t"};
  return v;
}

// Longer than the short one, with values the writer has to quote.
inline const Values& Long() {
  static const Values v{"dev-2-with-a-longer-identifier",
                        "ZZ #9",
                        "1234567890",
                        "amqps://user:p$ss@broker.example:5671/vhost",
                        {"0fe6811e", "0dd4023b", "04b83202"},
                        std::string(20000, 'k') + " \"end\" "};
  return v;
}

inline Config AsConfig(const Values& v) {
  Config c;
  c.Identifier = v.identifier;
  c.ActivationCode = v.activationCode;
  c.PelorixId = std::stoll(v.pelorixId);
  c.ConnectionString = v.connectionString;
  c.Peripherals = v.peripherals;
  c.Token = v.token;
  return c;
}

}  // namespace pelorix::config::testvalues

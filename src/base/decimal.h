#pragma once

// Whole numbers written in decimal, as settings and AMQP properties hold them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorix {

// The value of `text` when it is 1 to `max_digits` decimal digits and nothing
// else (no sign, no blank); nothing otherwise. `max_digits` is at most 19, so
// the value always fits.
inline std::optional<std::uint64_t> DecimalDigits(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace pelorix

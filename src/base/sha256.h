#pragma once

// SHA-256 (FIPS 180-4): a digest that tells two texts apart even when one of
// them was made to look like the other.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix {

class Sha256 {
 public:
  Sha256();
  // Adds `bytes` to what is digested.
  void Update(std::string_view bytes);
  // The digest of everything added; the object is spent afterwards.
  std::array<std::uint8_t, 32> Final();

 private:
  void Block(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes added
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pelorix

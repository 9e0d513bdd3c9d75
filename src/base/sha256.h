#pragma once

// SHA-256: a digest that tells two texts apart even when one of them was made
// to look like the other. Computed by the system's crypto library.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelorix {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Adds `bytes` to what is digested.
  void Update(std::string_view bytes);
  // The digest of everything added; the object is spent afterwards.
  std::array<std::uint8_t, 32> Final();
  // The same, as 64 lower-case hexadecimal digits appended to `out`.
  void FinalHex(std::string& out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pelorix

// Fuzz target of the KEY=VALUE reader. Besides not crashing, every value the
// reader yields must survive the configuration writer: written into a
// "pelorix.conf" content and read back, it comes out unchanged (or the writer
// refuses it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pelorix::config::ParseEnv(text);
  if (!parsed) return 0;
  for (const auto& [key, value] : *parsed) {
    if (key.empty()) std::abort();
    pelorix::config::Config record;
    record.Identifier = value;
    record.ConnectionString = value;
    record.Token = key;
    auto content = pelorix::config::RenderConfig(record);
    if (!content) continue;
    auto back = pelorix::config::ParseEnv(*content);
    if (!back) std::abort();
    if (back->at("PELORIX_IDENTIFIER") != value || back->at("PELORIX_CONNECTION_STRING") != value ||
        back->at("PELORIX_TOKEN") != key || back->size() != 6) {
      std::abort();
    }
  }
  return 0;
}

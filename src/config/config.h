#pragma once

// The agent's configuration: its record, the file "pelorix.conf" that keeps it,
// and the loading of ".env" and "pelorix.conf" into the record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorix::config {

// The box id assigned by the core service; 0 until the box is registered.
using PelorixId = std::int64_t;

// The configuration record. Every field is required in the environment.
struct Config {
  std::string ConnectionString;          // PELORIX_CONNECTION_STRING
  std::int64_t PelorixId = 0;            // PELORIX_PELORIX_ID (type config::PelorixId)
  std::string Identifier;                // PELORIX_IDENTIFIER
  std::string ActivationCode;            // PELORIX_ACTIVATION_CODE
  std::vector<std::string> Peripherals;  // PELORIX_PERIPHERALS, entries joined with ","
  std::string Token;                     // PELORIX_TOKEN
  std::string CoreApiUrl;                // PELORIX_CORE_API_URL (never written by the agent)

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kConfigFileName = "pelorix.conf";
inline constexpr const char* kEnvFileName = ".env";

// The path of "pelorix.conf" in `dir` ("pelorix.conf" itself for the working directory).
std::filesystem::path ConfigPath(const std::filesystem::path& dir);

// The content of a new "pelorix.conf": six keys with empty values and id 0 (129 bytes).
std::string InitialContent();

// Creates "pelorix.conf" in `dir` with the initial content and permission bits 0600.
// The file appears complete or not at all: an error (logged, and returned) leaves
// no file behind, and an existing file is never replaced.
Status CreateConfig(const std::filesystem::path& dir);

// The six lines of "pelorix.conf" for the record's values (CoreApiUrl is not
// written; the id in decimal). A value that would not read back unchanged as it
// is (a "#" or "$", enclosing quotes, outer blanks, a line break) is written in
// single or double quotes; a value that cannot be written so that it reads back
// unchanged (a NUL byte, a line over the length limit) is an error.
Expected<std::string> RenderConfig(const Config& config);

// Replaces the content of the existing "pelorix.conf" in `dir` with the six lines
// of RenderConfig(config). The new content is written to a temporary file beside
// it, with the file's owner and owner bits (group and other bits are dropped,
// logged once by the rewrite that drops them), synced, and renamed over it, so
// the file always holds either the old or the new content in full. A missing
// file is an error (it is not created here); every error is logged and
// returned, and leaves the old file as it was.
Status WriteConfig(const std::filesystem::path& dir, const Config& config);

}  // namespace pelorix::config

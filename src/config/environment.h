#pragma once

// The environment the configuration is read from: the process's own
// environment, overlaid by the values loaded from ".env" and "pelorix.conf".
//
// Loaded values live in a private overlay, never in the real environment: other
// threads start child processes at any time, and changing the environment while
// they do is unsafe.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "config/env_file.h"

namespace pelorix::config {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

  // Over the process's real environment.
  Environment();
  // Over another starting environment (tests).
  explicit Environment(Lookup base);

  // The loaded value of `key` if there is one, else the starting environment's.
  std::optional<std::string> Get(const std::string& key) const;
  // Sets every key of `values`, replacing what the key held. Keys are never
  // removed: a key that a later file no longer holds keeps its value.
  void Set(const EnvMap& values);

 private:
  Lookup base_;
  mutable Mutex mu_;
  EnvMap overlay_ GUARDED_BY(mu_);
};

// The process-wide environment the agent loads its configuration into.
Environment& ProcessEnvironment();

// Loads ".env", then "pelorix.conf" from `dir` into `env`. Each file is parsed
// whole before any of it is applied. Loading stops, silently, at the first file
// that cannot be read or parsed: without a readable ".env", "pelorix.conf" is
// not loaded.
void LoadEnvFiles(Environment& env, const std::filesystem::path& dir);

// Fills the record from `env`, field by field in record order; the first field
// that fails ends it. Errors: "required key PELORIX_X missing value", or a
// conversion failure naming the key, field, value, type and cause.
Expected<Config> ConfigFromEnvironment(const Environment& env);

// LoadEnvFiles, then ConfigFromEnvironment.
Expected<Config> LoadConfig(Environment& env, const std::filesystem::path& dir);

// The environment key of a record field: "PELORIX_" and the field name cut into
// words, joined with "_", in upper case ("CoreApiUrl" -> "PELORIX_CORE_API_URL").
std::string EnvKey(std::string_view fieldName);

// Reads a box id in integer-literal notation: optional sign, then decimal digits,
// or hexadecimal after 0x, octal after 0o or a leading 0, binary after 0b, with
// "_" between digits. Errors: "invalid syntax", "value out of range".
Expected<PelorixId> ParsePelorixId(std::string_view text);

}  // namespace pelorix::config

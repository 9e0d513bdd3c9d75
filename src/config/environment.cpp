/*
 * Fills the configuration record from environment keys whose names are derived from the record's
 * field names. Values parsed from the files go into a mutex-guarded overlay, and a lookup tries
 * that overlay before the starting environment. Loading must therefore come before filling the
 * record, and a loaded value wins over one the process was started with. A change to a field name
 * passed to EnvKey also changes the key users must set.
 */
#include "config/environment.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "config/text.h"

namespace pelorix::config {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<std::string> RealEnvironment(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // A variable that is set but empty gives an empty string, which Get's callers can tell from an
  // unset one.
  return std::string(v);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base in use, so the caller's single comparison with the base rejects it. The same
  // test rejects "8" in octal and "g" in hexadecimal.
  return 99;
}

// Text fields and the conversion of the others, with the failure text naming
// key, field, value, type and cause.
Error ConversionError(std::string_view key, std::string_view field, std::string_view value, std::string_view type,
                      std::string_view cause) {
  return Error(fmt::format("assigning {} to {}: converting '{}' to type {}: {}", key, field, value, type, cause));
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> out;
  // Without this a blank value would give one entry instead of an empty list, and RenderConfig
  // writes an empty list as an empty value.
  if (text::TrimSpace(value).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      // The text after the last comma is an entry even when empty. Entries are not trimmed: "a,,b"
      // gives three, the middle one empty, and "a," gives two.
      out.push_back(value.substr(start));
      break;
    }
    out.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Environment::Environment() : base_(RealEnvironment) {}

Environment::Environment(Lookup base) : base_(std::move(base)) {}

std::optional<std::string> Environment::Get(const std::string& key) const {
  {
    MutexLock lock(mu_);
    const auto it = overlay_.find(key);
    if (it != overlay_.end()) return it->second;
  }
  // Runs after the lock is released, so the lookup function never executes under mu_. An empty
  // function counts as an environment without keys; calling it would throw.
  return base_ ? base_(key) : std::nullopt;
}

void Environment::Set(const EnvMap& values) {
  // Held for the whole map, so no Get falls between two keys of one file.
  MutexLock lock(mu_);
  for (const auto& [k, v] : values) overlay_[k] = v;
}

Environment& ProcessEnvironment() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race.
  static Environment env;
  return env;
}

void LoadEnvFiles(Environment& env, const std::filesystem::path& dir) {
  // The order sets precedence: pelorix.conf comes second and overrides keys from .env. If it
  // fails, the values of .env stay applied.
  for (const char* name : {kEnvFileName, kConfigFileName}) {
    auto values = ReadEnvFile(dir / name);
    if (!values) return;
    env.Set(*values);
  }
}

std::string EnvKey(std::string_view field) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  const std::size_t n = field.size();
  while (i < n) {
    std::size_t j = i;
    if (!IsUpper(field[i])) {
      while (j < n && !IsUpper(field[j])) ++j;
    } else {
      while (j < n && IsUpper(field[j])) ++j;
      // "APIUrl" first gives the run "APIU"; stepping back one leaves "API", and the next round
      // reads "Url". A run that ends the name stays whole, so "BoxID" gives "Box" and "ID".
      if (j - i > 1 && j < n) {
        // A run of capitals followed by a word: the last capital starts that word.
        --j;
      } else if (j - i == 1) {
        while (j < n && !IsUpper(field[j])) ++j;
      }
    }
    words.push_back(field.substr(i, j - i));
    i = j;
  }
  std::string key = "PELORIX";
  for (std::string_view w : words) {
    key.push_back('_');
    for (char c : w) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return key;
}

Expected<PelorixId> ParsePelorixId(std::string_view s) {
  const Error syntax("invalid syntax");
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(syntax);
  int base = 10;
  bool prefixed = false;  // a base prefix counts as a digit for the "_" rule
  // A lone "0" stays decimal. "010" is read as octal and gives 8, while "08" fails because 8 is no
  // octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    if (p == 'o' || p == 'O') base = 8, prefixed = true;
    if (p == 'b' || p == 'B') base = 2, prefixed = true;
    if (prefixed) {
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading 0: octal, the 0 itself being a digit
    }
  }
  // "_" only between digits (or between the base prefix and a digit).
  bool previous_digit = prefixed;
  bool any_digit = false;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  bool overflow = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Rejects "_1" and "1__2", whereas "0x_1" passes because the prefix counts as a digit.
      if (!previous_digit) return Fail(syntax);
      previous_digit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Fail(syntax);
    previous_digit = true;
    any_digit = true;
    const auto ubase = static_cast<std::uint64_t>(base);
    const auto udigit = static_cast<std::uint64_t>(d);
    // Compares before multiplying, so the 64-bit magnitude cannot wrap. The loop runs on after an
    // overflow so that a bad character further along is still reported as invalid syntax.
    if (!overflow && magnitude > (kLimit - udigit) / ubase) overflow = true;
    if (!overflow) magnitude = magnitude * ubase + udigit;
  }
  // Catches a prefix with nothing after it, such as "0x", and a trailing "_".
  if (!any_digit || !previous_digit) return Fail(syntax);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1)) return Fail(Error("value out of range"));
  // The minimum is returned directly because its magnitude has no positive int64 to negate.
  if (negative)
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Expected<Config> ConfigFromEnvironment(const Environment& env) {
  Config c;
  auto get = [&](std::string_view field) -> Expected<std::pair<std::string, std::string>> {
    std::string key = EnvKey(field);
    auto v = env.Get(key);
    // Only an absent key fails here. An empty text field is accepted, but an empty id is not a
    // number, which is why InitialContent writes 0 for it.
    if (!v) return Fail(fmt::format("required key {} missing value", key));
    return std::pair{std::move(key), std::move(*v)};
  };
  auto text_field = [&](std::string_view field, std::string& out) -> Status {
    auto kv = get(field);
    if (!kv) return Fail(kv.error());
    out = std::move(kv->second);
    return {};
  };

  if (auto s = text_field("ConnectionString", c.ConnectionString); !s) return Fail(s.error());
  {
    auto kv = get("PelorixId");
    if (!kv) return Fail(kv.error());
    auto id = ParsePelorixId(kv->second);
    if (!id) return Fail(ConversionError(kv->first, "PelorixId", kv->second, "PelorixId (int64)", id.error().Text()));
    c.PelorixId = *id;
  }
  if (auto s = text_field("Identifier", c.Identifier); !s) return Fail(s.error());
  if (auto s = text_field("ActivationCode", c.ActivationCode); !s) return Fail(s.error());
  {
    auto kv = get("Peripherals");
    if (!kv) return Fail(kv.error());
    c.Peripherals = SplitList(kv->second);
  }
  if (auto s = text_field("Token", c.Token); !s) return Fail(s.error());
  // RenderConfig leaves this key out, so a value kept in pelorix.conf is lost at the next
  // WriteConfig; it has to come from .env or the starting environment.
  if (auto s = text_field("CoreApiUrl", c.CoreApiUrl); !s) return Fail(s.error());
  return c;
}

// A file that fails to load is not reported as such; it shows only as a missing key, and only if
// no other source holds that key.
Expected<Config> LoadConfig(Environment& env, const std::filesystem::path& dir) {
  LoadEnvFiles(env, dir);
  return ConfigFromEnvironment(env);
}

}  // namespace pelorix::config

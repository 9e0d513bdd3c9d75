/*
 * Turns KEY=VALUE text into a map in one pass over its lines. Each line loses its comments, is
 * split at its separator, and has its key trimmed and its value decoded. The map filled so far is
 * passed to the value step, which is how a line can refer to earlier ones but not to later ones.
 * The first bad line fails the whole text, so a caller gets a complete map or an error and nothing
 * in between.
 */
#include "config/env_file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/text.h"

namespace pelorix::config {
namespace {

// Lower case is not part of a name: "$HOMEdir" looks up HOME and then keeps "dir".
bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Drops comments: cuts at every "#" and keeps the pieces that stand inside quotes.
std::string StripComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string out;
  bool open = false;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hash = line.find('#', start);
    const std::string_view piece =
        line.substr(start, hash == std::string_view::npos ? line.size() - start : hash - start);
    std::size_t doubles = 0;
    std::size_t singles = 0;
    for (char c : piece) {
      if (c == '"') ++doubles;
      if (c == '\'') ++singles;
    }
    // Two quotes of one kind within a piece cancel out. In A="x#y" the piece A="x holds one quote
    // and opens, y" holds one and closes, so both stay and the "#" is put back. In A=x # note
    // nothing is open at the "#", so " note" is dropped.
    const bool toggles = doubles == 1 || singles == 1;
    const bool was_open = open;
    if (toggles) open = !open;
    if (first) {
      out.append(piece);
    } else if (was_open || toggles) {
      out.push_back('#');
      out.append(piece);
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return out;
}

// Escapes inside a double-quoted value: \n, \r, and a backslash dropped before
// any other character except "$" (kept for the expansion step).
std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as text.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char next = v[i + 1];
    switch (next) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '$':
        // The backslash must survive here, or Expand would take the dollar for the start of a
        // reference.
        out += "\\$";
        break;
      default:
        out.push_back(next);
    }
    // Steps over the escaped character too, so that \\n gives a backslash and an "n", not a line
    // feed.
    ++i;
  }
  return out;
}

// $NAME and ${NAME} from earlier lines; \$ is a literal dollar.
std::string Expand(std::string_view v, const EnvMap& earlier) {
  std::string out;
  out.reserve(v.size());
  // The value found goes straight to the output and is not scanned again, so a "$" inside it stays
  // literal.
  auto lookup = [&](std::string_view name) {
    const auto it = earlier.find(std::string(name));
    if (it != earlier.end()) out += it->second;
  };
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A "$": a name, a name in braces, or a literal dollar.
    std::size_t j = i + 1;
    if (j < v.size() && v[j] == '{') {
      std::size_t k = j + 1;
      while (k < v.size() && IsNameChar(v[k])) ++k;
      // Needs at least one name character and the closing brace. Otherwise, as in ${} or ${a}, the
      // dollar is copied as it is and the scan goes on at the brace.
      if (k > j + 1 && k < v.size() && v[k] == '}') {
        lookup(v.substr(j + 1, k - j - 1));
        i = k + 1;
        continue;
      }
    } else {
      while (j < v.size() && IsNameChar(v[j])) ++j;
      if (j > i + 1) {
        lookup(v.substr(i + 1, j - i - 1));
        i = j;
        continue;
      }
    }
    out.push_back('$');
    ++i;
  }
  return out;
}

std::string ParseValue(std::string_view v, const EnvMap& earlier) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // A lone quote is both first and last character; without this check it would count as an
  // enclosing pair and vanish.
  if (v.size() < 2) return Expand(v, earlier);
  if (v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  // Unescape has to run before Expand, which resolves the \$ that Unescape leaves.
  if (v.front() == '"' && v.back() == '"') return Expand(Unescape(v.substr(1, v.size() - 2)), earlier);
  return Expand(v, earlier);
}

std::string_view ParseKey(std::string_view k) {
  k = text::TrimSpace(k);
  constexpr std::string_view kExport = "export";
  // The white space is required, so a key such as "exporter" keeps its full name.
  if (k.starts_with(kExport) && text::SpaceAt(k.substr(kExport.size())) > 0) {
    k = text::TrimLeftSpace(k.substr(kExport.size()));
  }
  return k;
}

}  // namespace

Expected<EnvMap> ParseEnv(std::string_view content) {
  EnvMap values;
  std::size_t pos = 0;
  int number = 0;
  while (pos < content.size()) {
    ++number;
    const std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // With its line end the line may have kMaxLineBytes bytes; without one, one less.
    if (line.size() >= kMaxLineBytes) return Fail(fmt::format("line {}: line too long", number));
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Tested before comments are cut: a line of comment alone would become empty and then fail for
    // want of a separator.
    const std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    // Has to outlive the rest of the loop body, since rest and key are views into it.
    const std::string kept = StripComment(line);
    const std::string_view rest(kept);
    const std::size_t eq = rest.find('=');
    const std::size_t colon = rest.find(':');
    std::size_t sep = eq;
    // "A:b=c" gives key A with value "b=c"; "A=b:c" gives key A with value "b:c".
    if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) sep = colon;
    if (sep == std::string_view::npos) return Fail(fmt::format("line {}: can't separate key from value", number));

    const std::string_view key = ParseKey(rest.substr(0, sep));
    if (key.empty()) return Fail(fmt::format("line {}: empty key", number));
    // The key's own entry is not yet replaced here, so A=1 followed by A=${A}2 ends with A as
    // "12".
    std::string value = ParseValue(rest.substr(sep + 1), values);
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string::npos) {
      return Fail(fmt::format("line {}: NUL byte in key or value", number));
    }
    values[std::string(key)] = std::move(value);
  }
  return values;
}

Expected<EnvMap> ReadEnvFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), text::ErrnoText(errno)));
  std::string content;
  char buf[16384];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 means the end of the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path.string(), text::ErrnoText(err)));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseEnv(content);
}

}  // namespace pelorix::config

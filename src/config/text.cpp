/*
 * Recognises a white-space character at either end of a UTF-8 string, trims by repeating that
 * test, and turns an errno value into a description. Trimming cuts one character at a time until
 * the test answers 0, which it also does for an empty view. The trimmed results are views into the
 * caller's bytes, so those bytes must outlive them.
 */
#include "config/text.h"

#include <array>

namespace pelorix::config::text {
namespace {

// White space beyond ASCII, as UTF-8: NEL, NBSP, OGHAM SPACE MARK, EN QUAD ..
// HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP, MEDIUM MATHEMATICAL SPACE,
// IDEOGRAPHIC SPACE.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    if (s.starts_with(u)) return u.size();
  }
  return 0;
}

std::size_t SpaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    // Each entry starts with a lead byte, which cannot occur inside another character, so in valid
    // UTF-8 a matching suffix is a whole character.
    if (s.ends_with(u)) return u.size();
  }
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (std::size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

}  // namespace pelorix::config::text

#include <cstring>

namespace pelorix::config::text {

std::string ErrnoText(int err) {
  // Null means an unknown number, which then reads like "errno 9999".
  const char* d = strerrordesc_np(err);
  std::string s = d != nullptr ? d : "errno " + std::to_string(err);
  // "Permission denied" becomes "permission denied", but a second capital marks an acronym and
  // leaves the text alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace pelorix::config::text

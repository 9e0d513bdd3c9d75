/*
 * Turns arbitrary bytes into printable UTF-8 for log lines. Escape walks the input: DecodeUtf8
 * yields a code point and its length, or 0 for a malformed sequence, and IsPrintable then decides
 * between copying the original bytes and writing an escape.
 */
#include "base/quote.h"

#include <fmt/format.h>
#include <cstdint>

namespace pelorix {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length or 0 when invalid.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of a continuation byte, or -1 past the end or for any other byte, so a
  // truncated sequence is invalid rather than read beyond the view.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0. C3 A9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0;
    cp = static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// A small approximation of "printable": controls, the C1 range, separators
// other than the blank, and a few format characters are escaped.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // The last two code points of each plane are noncharacters: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return '"' + Escape(s) + '"'; }

std::string EscapeShortened(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return Escape(s);
  // The cut counts bytes and may split a character: a lone C3 at the end is shown as \xc3.
  return fmt::format("{}... [{} bytes]", Escape(s.substr(0, limit)), s.size());
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips one byte only, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          // ESC gives \x1b; bytes of malformed input are 0x80 or above, so the two uses of \x
          // never collide.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  return out;
}

}  // namespace pelorix

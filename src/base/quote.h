#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorix {

// Double-quoted text with quotes, backslashes and non-printing characters
// escaped (\a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8,
// \uNNNN / \UNNNNNNNN for non-printing code points). Single quotes stay as they are.
std::string Quote(std::string_view text);

// The same escapes without the surrounding quotes: outside data made safe for
// one log line (no line break, no terminal control, valid UTF-8).
std::string Escape(std::string_view text);

// Escape() of at most the first `limit` bytes of `text`; a longer text ends in
// "... [N bytes]" with its whole length.
std::string EscapeShortened(std::string_view text, std::size_t limit);

}  // namespace pelorix

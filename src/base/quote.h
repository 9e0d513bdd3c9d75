#pragma once

#include <string>
#include <string_view>

namespace pelorix {

// Double-quoted text with quotes, backslashes and non-printing characters
// escaped (\a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8,
// \uNNNN / \UNNNNNNNN for non-printing code points). Single quotes stay as they are.
std::string Quote(std::string_view text);

}  // namespace pelorix

#pragma once

// Small text helpers shared by the configuration reader and loader.

#include <cstddef>
#include <string_view>

namespace pelorix::config::text {

// Length of the white-space character (ASCII or Unicode, UTF-8 encoded) that
// starts `s`, or 0 when `s` does not start with one.
std::size_t SpaceAt(std::string_view s);
// Length of the white-space character that ends `s`, or 0.
std::size_t SpaceBefore(std::string_view s);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);

}  // namespace pelorix::config::text

#include <string>

namespace pelorix::config::text {

// The description of an errno value, first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace pelorix::config::text

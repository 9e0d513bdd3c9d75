#include "base/error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace pelorix {

Error Error::Coded(int code, std::string reason) {
  Error e(std::move(reason));
  e.code_ = code;
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.Text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  if (code_) return fmt::format("Exception ({}) Reason: {}", *code_, Quote(text_));
  return text_;
}

}  // namespace pelorix

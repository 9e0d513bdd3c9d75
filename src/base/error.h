#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelorix {

// An error value: a text, an optional numeric code and an optional cause.
//
// Text() is what log lines show. An error made by Wrap() carries the full text
// ("prefix" + cause text, the way "...: {}" reads with the cause) and keeps the cause attached.
// A coded error (broker errors) renders as "Exception (code) Reason: \"reason\"".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "Exception ({}) Reason: {}" with the reason quoted
  static Error Coded(int code, std::string reason);
  // prefix + cause.Text(), with cause attached: Wrap("unable to x: ", e).
  static Error Wrap(std::string_view prefix, Error cause);

  // Full text as a log line shows it.
  std::string Text() const;
  // The text without the code rendering (the reason for coded errors).
  const std::string& Message() const { return text_; }
  std::optional<int> Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  bool operator==(const Error& other) const { return Text() == other.Text(); }

 private:
  std::string text_;
  std::optional<int> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Expected<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace pelorix

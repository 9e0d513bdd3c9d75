#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

template <>
struct fmt::formatter<pelorix::Error> : fmt::formatter<std::string> {
  auto format(const pelorix::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};

namespace pelorix::log {

// Where finished log lines go. A line handed to Write() is complete: it starts
// with the date and time and ends with one line feed. Write() must deliver it
// whole and at once (no buffering that outlives the call).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) to a file descriptor (1 or 2).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Replaces the process-wide destination (standard error until set).
void SetSink(std::shared_ptr<Sink> sink);

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string Timestamp();

// Logs one message: timestamp, the message, a line feed when it lacks one.
void Line(std::string_view message);

// Several values joined with single blanks, like a print-line call.
template <class... Args>
void Println(const Args&... args) {
  std::string msg;
  bool first = true;
  ((msg += (first ? "" : " "), msg += fmt::format("{}", args), first = false), ...);
  Line(msg);
}

// A formatted message (fmt syntax); a line feed is added when missing.
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pelorix::log

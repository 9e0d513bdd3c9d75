#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The rule for a failure line: its message (without the date and time)
// starts with "Failed", "Unable", "unable", "Error", "Refused", "Broker
// connection lost" or "No internet connection". Those are the lines the agent
// writes when something it tried did not work or a link went down.
bool IsFailureLine(std::string_view message);

// How many failure lines are kept for RecentFailures.
inline constexpr std::size_t kRecentFailures = 20;

// The last kRecentFailures failure lines logged, oldest first, each with its
// date and time and without the line feed.
std::vector<std::string> RecentFailures();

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

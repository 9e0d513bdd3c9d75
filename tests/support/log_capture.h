#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pelorix::testing {

// Takes every log line for the life of the object (nothing reaches standard
// error meanwhile). Captures nest: the innermost one receives the lines, and
// ending it hands them back to the one around it.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as written: "YYYY/MM/DD hh:mm:ss " stamp, message, line feed.
  std::string Text() const;
  // The messages: each line without its stamp and line feed.
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& line) const;
  int Count(const std::string& line) const;
  // Waits up to `timeout` for a message equal to `line`.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelorix::testing

#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace pelorix::testing {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::SetSink(sink_); }
  ~LogCapture() { log::SetSink(std::make_shared<log::FdSink>(2)); }
  std::string Text() const {
    std::lock_guard<std::mutex> l(sink_->mu);
    return sink_->text;
  }
  // The lines without their "YYYY/MM/DD hh:mm:ss " stamp and line feed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start + 20 > nl ? nl : start + 20, nl - std::min(start + 20, nl)));
    }
    return lines;
  }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }

 private:
  struct Sink : log::Sink {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> l(mu);
      text.append(line);
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelorix::testing

#pragma once

#include <memory>
#include <mutex>
#include <string>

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

#include "log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"

namespace pelorix::testing {

class LogCapture::Sink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    {
      MutexLock lock(mu_);
      text_.append(line);
      // "YYYY/MM/DD hh:mm:ss " then the message and a line feed.
      std::string_view message = line.substr(std::min<std::size_t>(20, line.size()));
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      lines_.emplace_back(message);
    }
    cv_.notify_all();
  }
  std::string Text() const {
    MutexLock lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  // One waiter at a time (the test's own thread).
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout) const {
    MutexLock lock(mu_);
    wanted_ = line;
    return mu_.AwaitFor(cv_, this, &Sink::Seen, timeout);
  }

 private:
  bool Seen() const REQUIRES(mu_) { return std::find(lines_.begin(), lines_.end(), wanted_) != lines_.end(); }

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  mutable std::string wanted_ GUARDED_BY(mu_);
};

namespace {
std::mutex& CaptureMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<log::Sink>>& CaptureStack() {
  static std::vector<std::shared_ptr<log::Sink>> stack;
  return stack;
}
}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  CaptureStack().push_back(sink_);
  log::SetSink(sink_);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  auto& stack = CaptureStack();
  stack.erase(std::find(stack.begin(), stack.end(), sink_));
  log::SetSink(stack.empty() ? std::make_shared<log::FdSink>(2) : stack.back());
}

std::string LogCapture::Text() const { return sink_->Text(); }
std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }
bool LogCapture::Contains(const std::string& line) const { return Count(line) > 0; }
int LogCapture::Count(const std::string& line) const {
  const auto lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
bool LogCapture::WaitFor(const std::string& line, std::chrono::milliseconds timeout) const {
  return sink_->WaitFor(line, timeout);
}

}  // namespace pelorix::testing

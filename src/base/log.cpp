#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace pelorix::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<FdSink>(2);
  return sink;
}

}  // namespace

void FdSink::Write(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Line(std::string_view message) {
  std::string line = Timestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(SinkMutex());
  CurrentSink()->Write(line);
}

}  // namespace pelorix::log

/*
 * Builds one timestamped line per message and hands it to a process-wide sink, keeping a short
 * history of the lines that report failures. Line does the formatting before it takes the mutex;
 * the write and the history update then happen under one lock, so the history follows the order of
 * writing. Swapping the sink and copying the history take the same lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <deque>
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

// Guarded by SinkMutex(): kept in the order the lines were written.
std::deque<std::string>& Failures() {
  static std::deque<std::string> lines;
  return lines;
}

}  // namespace

bool IsFailureLine(std::string_view message) {
  static constexpr std::array<std::string_view, 7> kStarts = {
      "Failed", "Unable", "unable", "Error", "Refused", "Broker connection lost", "No internet connection"};
  for (std::string_view start : kStarts) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

std::vector<std::string> RecentFailures() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return {Failures().begin(), Failures().end()};
}

void FdSink::Write(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is dropped, and the caller is not told.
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
  // Runs with the mutex held, so a sink that logs through Line itself would deadlock.
  CurrentSink()->Write(line);
  // Tests the message, since the line starts with the date.
  if (IsFailureLine(message)) {
    std::deque<std::string>& failures = Failures();
    failures.emplace_back(line, 0, line.size() - 1);
    if (failures.size() > kRecentFailures) failures.pop_front();
  }
}

}  // namespace pelorix::log

#pragma once

// A network receipt printer on 127.0.0.1 for the scheduler's socket backend:
// one that prints (reads every byte until the sender closes, then closes), or
// one that is stalled (accepts and never reads).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

class PrinterEmulator {
 public:
  enum class Mode { kPrinting, kStalled };

  // Listens on `port` (0: one the system picks).
  explicit PrinterEmulator(Mode mode, int port = 0);
  ~PrinterEmulator();
  PrinterEmulator(const PrinterEmulator&) = delete;
  PrinterEmulator& operator=(const PrinterEmulator&) = delete;

  int port() const { return port_; }
  // The bytes of every connection that has ended, in order.
  std::vector<std::string> Received() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void Run();

  Mode mode_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<int> held_;  // stalled connections, kept open
  std::thread thread_;
};

}  // namespace pelorix::testing

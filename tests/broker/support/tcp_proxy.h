#pragma once

// A loopback TCP proxy between a client and the broker, to break the link in
// the ways a shop's network does: cut it, or stall it (stop forwarding without
// closing anything).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace pelorix::testing {

class TcpProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Closes every link forwarded so far (both ends).
  void Cut();
  // Stops forwarding on every link forwarded so far; their sockets stay open
  // and are no longer read. Links made later are forwarded normally.
  void Stall();
  // Stops passing anything from clients to the target on every link forwarded
  // so far; the other direction goes on (a peer that stopped reading).
  void StallUplink();
  // Stops passing anything from the target to clients on every link forwarded
  // so far; the other direction goes on (answers held up on the way back).
  void StallDownlink();
  // New connections are accepted and closed at once while refusing.
  void SetRefusing(bool refusing);
  // Links open right now (stalled ones included).
  std::size_t Links() const { return links_.load(); }
  // Bytes passed on from clients to the target so far, every link together.
  std::uint64_t BytesToTarget() const { return to_target_.load(); }
  // Passes at most `bytes_per_second` from clients to the target from now on
  // (0: as fast as they come), as a slow uplink does.
  void SetUplinkRate(std::size_t bytes_per_second) { uplink_rate_ = bytes_per_second; }

 private:
  void Run();
  void Command(char c);

  int listen_fd_ = -1;
  int wake_fd_ = -1;       // commands are written here ...
  int wake_read_fd_ = -1;  // ... and read by the proxy thread
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::uint64_t issued_ = 0;   // guarded by done_mu_
  std::uint64_t handled_ = 0;  // guarded by done_mu_
  int port_ = 0;
  int target_port_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> links_{0};
  std::atomic<std::uint64_t> to_target_{0};
  std::atomic<std::size_t> uplink_rate_{0};
  std::thread thread_;
};

}  // namespace pelorix::testing

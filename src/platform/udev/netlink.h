#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"

namespace pelorix::platform::udev {

// Multicast group masks of the kernel's device-event netlink family.
inline constexpr std::uint32_t kKernelEvents = 1;  // the kernel's own events
inline constexpr std::uint32_t kUdevEvents = 2;    // events re-sent by udev after processing

// An open netlink socket, closed when the last holder lets it go.
class UeventSocket {
 public:
  explicit UeventSocket(int fd) : fd_(fd) {}
  ~UeventSocket();
  UeventSocket(const UeventSocket&) = delete;
  UeventSocket& operator=(const UeventSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The monitor's connection to the kernel's device-event netlink socket
// (NETLINK_KOBJECT_UEVENT). Created unconnected; safe to use from several
// threads.
class UeventConnection {
 public:
  UeventConnection() = default;
  UeventConnection(const UeventConnection&) = delete;
  UeventConnection& operator=(const UeventConnection&) = delete;

  // Opens the socket and binds it with port id 0 (assigned by the kernel) to
  // the multicast group mask `mode` (kUdevEvents for udev-processed events).
  // Sender credentials are requested on every message. On failure nothing
  // stays open and the error says which step failed.
  Status Connect(std::uint32_t mode);

  // Releases the connection's socket. A monitor started on it keeps its own
  // hold and reads on until it is stopped, so its descriptor can never be
  // closed under it and reused for another file.
  Status Close();

  bool Connected() const;
  // The socket's descriptor, or -1 when not connected.
  int fd() const;
  // The socket itself (null when not connected), for the monitor.
  std::shared_ptr<const UeventSocket> Socket() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<const UeventSocket> socket_ GUARDED_BY(mu_);
};

}  // namespace pelorix::platform::udev

#pragma once

// A network namespace of its own for one agent under test. Device events sent
// inside it reach only the listeners inside it, so agents of tests that run
// at the same time never see each other's hot-plug events (nor those of other
// test suites). The namespace has its own loopback; chosen ports of the test's
// loopback (the core service, the broker) are forwarded into it, so the agent
// reaches them at the same 127.0.0.1:PORT addresses.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

class IsolatedNet {
 public:
  // A new namespace with its loopback up; null (and `why` set) when the system
  // does not allow one (no CAP_SYS_ADMIN).
  static std::unique_ptr<IsolatedNet> Create(std::string* why);
  ~IsolatedNet();
  IsolatedNet(const IsolatedNet&) = delete;
  IsolatedNet& operator=(const IsolatedNet&) = delete;

  // The namespace, for setns(2) in a child before it runs the agent.
  int fd() const { return fd_; }

  // From now on TCP connections to 127.0.0.1:`port` inside reach
  // 127.0.0.1:`port` outside. False when the port cannot be bound inside.
  bool Forward(int port);

  // Runs `fn` on a thread inside the namespace and waits for it.
  void RunInside(const std::function<void()>& fn) const;

 private:
  class Forwarder;
  explicit IsolatedNet(int fd);
  int fd_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
};

}  // namespace pelorix::testing

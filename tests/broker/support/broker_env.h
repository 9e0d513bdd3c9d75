#pragma once

// What broker tests need from the private node that scripts/rabbitmq-node
// starts: its URLs, a virtual host per test, the management API, rabbitmqctl,
// a log sink that keeps lines, and a thread counter.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "eventually.h"
#include "log_capture.h"

namespace pelorix::testing {

struct BrokerEnv {
  std::string url;  // amqp://guest:guest@127.0.0.1:PORT/
  int port = 0;
  int amqps_port = 0;    // 0 when the node has no TLS listener
  std::string tls_ca;    // the test CA (PEM)
  std::string ctl;       // rabbitmqctl wrapper
  std::string mgmt_url;  // http://127.0.0.1:MPORT/

  // nullopt when PELORIX_TEST_AMQP_URL is not set.
  static std::optional<BrokerEnv> Get();
};

// Skips the current test when no broker is configured.
#define PELORIX_REQUIRE_BROKER(env_var)                                   \
  auto env_var##_opt = ::pelorix::testing::BrokerEnv::Get();              \
  if (!env_var##_opt) GTEST_SKIP() << "PELORIX_TEST_AMQP_URL is not set"; \
  const ::pelorix::testing::BrokerEnv& env_var = *env_var##_opt

// Management HTTP API (JSON).
Expected<nlohmann::json> MgmtGet(const BrokerEnv& env, const std::string& path);
Status MgmtPut(const BrokerEnv& env, const std::string& path, const std::string& body);
Status MgmtDelete(const BrokerEnv& env, const std::string& path);

// rabbitmqctl against the node; the standard output.
Expected<std::string> Ctl(const BrokerEnv& env, const std::vector<std::string>& args);

// A virtual host of its own (guest has every permission), deleted on destruction.
class TestVhost {
 public:
  explicit TestVhost(const BrokerEnv& env);
  // A vhost whose queues are of `default_queue_type` ("quorum", "classic")
  // unless their declaration names a type.
  TestVhost(const BrokerEnv& env, const std::string& default_queue_type);
  ~TestVhost();
  TestVhost(const TestVhost&) = delete;
  TestVhost& operator=(const TestVhost&) = delete;

  const std::string& name() const { return name_; }
  // amqp://guest:guest@127.0.0.1:PORT/NAME, or through another port (a proxy).
  std::string Url() const;
  std::string Url(int port) const;
  // The type of `queue` ("classic", "quorum") as the broker lists it.
  Expected<std::string> QueueType(const std::string& queue) const;
  // Channels the broker lists for this vhost (management API, refreshed every second).
  int Channels() const;
  // Connections the broker lists for this vhost.
  int Connections() const;
  // Closes every connection of this vhost from the broker's side; only those
  // announcing `product` when that is not empty.
  Status CloseConnections(const std::string& reason = "closed by test", const std::string& product = "") const;
  // One queue's {ready, unacknowledged, consumers} as the management API shows
  // them (refreshed every second: poll for an expected state).
  Expected<std::vector<int>> QueueCounts(const std::string& queue) const;
  // Waits until `queue` holds nothing ready and nothing unacknowledged: every
  // request delivered was answered and its reply confirmed. A fault that comes
  // between a reply and its confirm rightly has that request answered again;
  // tests that count replies exactly wait for this before they break a link.
  bool WaitSettled(const std::string& queue, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  const BrokerEnv env_;
  std::string name_;
};

// Threads of this process right now.
int ThreadCount();

}  // namespace pelorix::testing

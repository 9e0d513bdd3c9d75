#pragma once

// The broker, a virtual host of the test's own, a core service on 127.0.0.1
// and the agent under test, wired together; and the test's own presence
// checks on that virtual host.

#include <chrono>
#include <memory>
#include <string>

#include "agent_run.h"
#include "base/log.h"
#include "broker/broker.h"
#include "fake_core.h"
#include "support/broker_env.h"

namespace pelorix::testing {

struct Rig {
  // The presence checks of missing queues would fill the test's output.
  LogCapture quiet;
  BrokerEnv env;
  TestVhost vhost{env};
  FakeCore core;
  AgentRun run;
  // The test's own view of the broker: presence checks.
  std::shared_ptr<broker::Connection> watcher;

  explicit Rig(BrokerEnv e) : env(std::move(e)) {
    run.ReachCore(core);
    run.Forward(env.port);
    auto dialed = broker::Connection::Dial(vhost.Url(), broker::Options{});
    EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().Text());
    if (dialed) watcher = *dialed;
  }
  ~Rig() {
    if (watcher) (void)watcher->Close();
  }

  bool Served(const std::string& queue) { return watcher && broker::IsConnectedToMessageQueue(*watcher, queue); }
  bool WaitServed(const std::string& queue, std::chrono::milliseconds limit) {
    return Eventually([&] { return Served(queue); }, limit, std::chrono::milliseconds(20));
  }
  // Starts the agent; true once it serves its main queue, `pelorixId`-main.
  bool StartServingMain(const std::string& pelorixId) {
    run.Start();
    return WaitServed(pelorixId + "-main", kPassLimit);
  }
  // A complete configuration: the agent only has to connect.
  void Enrolled(const std::string& pelorixId, const std::string& peripherals) {
    run.tmp().Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", pelorixId, vhost.Url(), peripherals, "tok-1"));
  }
};

}  // namespace pelorix::testing

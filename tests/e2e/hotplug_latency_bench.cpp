// How long a hot-plugged receipt printer waits for its queue to be served:
// from the udev event to the queue's consumer on the broker, with the real
// agent binary, the real broker and a core service on 127.0.0.1.
//
//   eval "$(scripts/rabbitmq-node start /tmp/rmq)"
//   build/tests/e2e/hotplug_latency_bench
//
// Each iteration plugs in a printer with ids of its own.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include "broker_rig.h"

namespace pelorix::testing {
namespace {

using Clock = std::chrono::steady_clock;

void BM_HotplugToServed(benchmark::State& state) {
  auto env = BrokerEnv::Get();
  if (!env) {
    state.SkipWithError("PELORIX_TEST_AMQP_URL is not set");
    return;
  }
  Rig rig(*env);
  rig.Enrolled("77", "");
  rig.run.Start();
  if (!rig.WaitServed("77-main", kPassLimit)) {
    state.SkipWithError("the agent did not serve its main queue");
    return;
  }
  int n = 0;
  double worst = 0;
  for (auto _ : state) {
    const std::string pid = fmt::format("{:04x}", ++n);
    const auto plugged = Clock::now();
    rig.run.SendEvent("add", {{"DEVICETYPE", "LP"},
                              {"VENDORID", "beef"},
                              {"PRODUCTID", pid},
                              {"MANUFACTURER", "Bench"},
                              {"PRODUCT", "Printer"}});
    const bool served = Eventually([&] { return rig.Served("77-beef-" + pid); }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - plugged).count();
    if (!served) {
      state.SkipWithError("a hot-plugged printer was not served within 10 s");
      break;
    }
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
  rig.run.Stop(SIGTERM, std::chrono::seconds(5));
}
BENCHMARK(BM_HotplugToServed)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelorix::testing

BENCHMARK_MAIN();

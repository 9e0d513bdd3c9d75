// What one request costs the request record on this machine's disk: Begin
// (start record appended and synced) plus Finish (answer record appended and
// synced), timed together, on a record already holding `held` answered
// requests so that the log's occasional rewrite is part of the figure.
//
//   request_record_bench [DIR] [ROUNDS] [HELD]    DIR defaults to the current directory

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/request_record.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int held = argc > 3 ? std::atoi(argv[3]) : 10000;
  const fs::path file = dir / "bench-requests.rec";
  fs::remove(file);
  pelorix::broker::RequestRecord record(file);
  for (int i = 0; i < held; ++i) {
    const std::string key =
        pelorix::broker::RequestKey("1-0fe6-811e", fmt::format("held-{}", i), std::nullopt, "receipt", "replies")
            .value();
    (void)record.Begin(key);
    (void)record.Finish(key, "OK");
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const std::string key =
        pelorix::broker::RequestKey("1-0fe6-811e", fmt::format("req-{}", i), std::nullopt, "receipt", "replies")
            .value();
    const auto t0 = std::chrono::steady_clock::now();
    const auto begun = record.Begin(key);
    const auto finished = record.Finish(key, "OK");
    const auto t1 = std::chrono::steady_clock::now();
    if (begun.error || !finished) {
      fmt::print(stderr, "write failed\n");
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
  fmt::print(
      "{} Begin+Finish pairs on {} ({} held): mean {:.0f} us, p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us; file {} "
      "bytes\n",
      rounds, dir.string(), record.Size(), sum / static_cast<double>(us.size()), at(0.5), at(0.99), sorted.back(),
      fs::file_size(file));
  fs::remove(file);
  return 0;
}

// The yardstick for the broker's cost of an idle box: a bare rabbitmq-c client
// that holds one connection (10 s heartbeat) with one exclusive consumer
// (prefetch 1) per queue, each on a channel of its own, and otherwise only
// keeps the heartbeats going. Nothing is opened or closed while it idles.
//
//   idle_consumer URL PREFIX [QUEUES]    serves PREFIX-1 .. PREFIX-QUEUES (default 5)
//
// Prints "consuming" once every subscription stands; ends on SIGTERM/SIGINT.

#include <amqp.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "raw_amqp.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "idle_consumer: {}\n", what);
  std::exit(1);
}

void Check(amqp_rpc_reply_t r, const std::string& what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) Die(fmt::format("{} failed ({})", what, static_cast<int>(r.reply_type)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: idle_consumer URL PREFIX [QUEUES]");
  const std::string url_text = argv[1];
  const std::string prefix = argv[2];
  const int queues = argc > 3 ? std::atoi(argv[3]) : 5;
  if (queues < 1 || queues > 100) Die("QUEUES must lie between 1 and 100");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::string error;
  amqp_connection_state_t conn = pelorix::testing::raw::OpenPlain(url_text, 10, error);
  if (conn == nullptr) Die(error);

  for (int i = 1; i <= queues; ++i) {
    const auto channel = static_cast<amqp_channel_t>(i);
    const std::string queue = fmt::format("{}-{}", prefix, i);
    const amqp_bytes_t name = amqp_cstring_bytes(queue.c_str());
    amqp_channel_open(conn, channel);
    Check(amqp_get_rpc_reply(conn), "channel.open");
    amqp_basic_qos(conn, channel, 0, 1, 0);
    Check(amqp_get_rpc_reply(conn), "basic.qos");
    amqp_queue_declare(conn, channel, name, 0, 1, 0, 0, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn), "queue.declare");
    const std::string tag = "consumer-" + queue;
    amqp_basic_consume(conn, channel, name, amqp_cstring_bytes(tag.c_str()), 0, 0, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn), "basic.consume");
  }
  std::printf("consuming\n");
  std::fflush(stdout);

  // rabbitmq-c sends its heartbeats from inside the frame wait, and fails it
  // when the broker's stay away.
  while (!g_stop) {
    amqp_frame_t frame;
    timeval limit{1, 0};
    const int rc = amqp_simple_wait_frame_noblock(conn, &frame, &limit);
    if (rc == AMQP_STATUS_OK || rc == AMQP_STATUS_TIMEOUT) continue;
    if (g_stop) break;
    Die(fmt::format("connection lost: {}", amqp_error_string2(rc)));
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}

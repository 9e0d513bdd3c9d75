// Round-trip latency of the "version" request: the agent's queue server against
// a bare rabbitmq-c loop (consume -> publish -> ack on one thread) on the same
// broker. The requester is a bare rabbitmq-c client for both, so that only the
// serving side differs. Prints p50 / p99 of both and their ratio.
//
//   broker_roundtrip [URL] [ROUNDS]     URL defaults to $PELORIX_TEST_AMQP_URL

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/box_action.h"
#include "base/log.h"
#include "broker/broker.h"
#include "platform/amqp/amqp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process from whichever thread calls it. A setup failure in the bare server's
// thread therefore stops the run, instead of leaving main polling for a ready flag that would
// never be set.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "broker_roundtrip: {}\n", what);
  std::exit(1);
}

// The rabbitmq-c calls for synchronous methods don't return the reason for a failure, so each
// setup call is followed by amqp_get_rpc_reply, whose result is judged here.
void Check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) Die(fmt::format("{} failed ({})", what, static_cast<int>(r.reply_type)));
}

// A plain blocking rabbitmq-c connection, the way the library is usually used.
amqp_connection_state_t Open(const pelorix::platform::amqp::URI& u) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, u.host.c_str(), u.port) != AMQP_STATUS_OK) Die("connect");
  // Channel maximum 0 sets no limit from this side, 131072 is the largest frame in bytes, and
  // heartbeat 0 turns heartbeats off, so no heartbeat traffic mixes with the measured requests.
  Check(amqp_login(c, u.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, u.username.value_or("guest").c_str(),
                   u.password.value_or("guest").c_str()),
        "login");
  amqp_channel_open(c, 1);
  Check(amqp_get_rpc_reply(c), "channel.open");
  return c;
}

void Close(amqp_connection_state_t c) {
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// Copies by length, because amqp_bytes_t is not NUL-terminated and its memory belongs to the
// library, which may release or reuse it later.
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The bare server: prefetch 1, exclusive consumer, reply then ack, one thread.
void BareServer(const pelorix::platform::amqp::URI& u, const std::string& queue, std::atomic<bool>& ready,
                std::atomic<bool>& stop) {
  amqp_connection_state_t c = Open(u);
  // Not exclusive, since main deletes the queue from another connection; auto-delete, so it goes
  // once its consumer is gone.
  amqp_queue_declare(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_empty_table);
  Check(amqp_get_rpc_reply(c), "queue.declare");
  amqp_basic_qos(c, 1, 0, 1, 0);
  Check(amqp_get_rpc_reply(c), "basic.qos");
  amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("bare"), 0, 0, 1, amqp_empty_table);
  Check(amqp_get_rpc_reply(c), "basic.consume");
  // Set only after the broker has confirmed the subscription. Main sends nothing before this, as a
  // request published to a queue that does not exist yet would be dropped silently.
  ready = true;
  while (!stop) {
    amqp_envelope_t env;
    // The wait ends after 200 ms without a message, so that the loop gets to look at stop again.
    timeval tv{0, 200000};
    amqp_maybe_release_buffers(c);
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;
    const std::string body = Str(env.message.body);
    const std::string reply = body == "version" ? std::string(pelorix::agent::kVersionReply) : "unknown action";
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    p.content_type = amqp_cstring_bytes("text/plain");
    // Borrowed from the envelope, not copied: the envelope must outlive the publish below.
    p.correlation_id = env.message.properties.correlation_id;
    // The empty exchange name is the default exchange, which routes by queue name, so reply_to
    // serves directly as the routing key.
    amqp_basic_publish(c, 1, amqp_empty_bytes, env.message.properties.reply_to, 0, 0, &p,
                       amqp_bytes_t{reply.size(), const_cast<char*>(reply.data())});
    amqp_basic_ack(c, 1, env.delivery_tag, 0);
    amqp_destroy_envelope(&env);
  }
  Close(c);
}

// The requester: publishes "version" and waits for the reply with its id.
class Requester {
 public:
  explicit Requester(const pelorix::platform::amqp::URI& u) : c_(Open(u)) {
    // The empty name makes the broker choose one; exclusive and auto-delete tie the queue to this
    // connection and its consumer.
    amqp_queue_declare_ok_t* q = amqp_queue_declare(c_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c_), "reply queue");
    // Kept as a copy because RoundTrip lets the library release the buffers that q points into.
    reply_to_ = Str(q->queue);
    // Consumes with no_ack, so the requester spends no acknowledgement on a reply.
    amqp_basic_consume(c_, 1, q->queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    Check(amqp_get_rpc_reply(c_), "reply consume");
  }
  ~Requester() { Close(c_); }

  // Sends one request and blocks until its own reply is in, so at most one request is under way at
  // a time. Replies with another id are dropped and the wait goes on.
  Clock::duration RoundTrip(const std::string& queue) {
    const std::string id = std::to_string(++n_);
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    p.reply_to = amqp_bytes_t{reply_to_.size(), reply_to_.data()};
    p.correlation_id = amqp_bytes_t{id.size(), const_cast<char*>(id.data())};
    const auto start = Clock::now();
    amqp_basic_publish(c_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &p,
                       amqp_cstring_bytes("version"));
    for (;;) {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(c_);
      timeval tv{10, 0};
      amqp_rpc_reply_t r = amqp_consume_message(c_, &env, &tv, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) Die("no reply within 10 s");
      // Both comparisons are made before the envelope, which owns the bytes, is destroyed.
      const bool mine = Str(env.message.properties.correlation_id) == id;
      const bool right = Str(env.message.body) == pelorix::agent::kVersionReply;
      amqp_destroy_envelope(&env);
      if (mine) {
        if (!right) Die("wrong reply");
        return Clock::now() - start;
      }
    }
  }

 private:
  amqp_connection_state_t c_;
  std::string reply_to_;
  // One counter for both queues: their replies share a reply queue, so an id must not occur twice.
  std::uint64_t n_ = 0;
};

// Keeps the fraction: 1500 ns gives 1.5.
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  // All in microseconds.
  double p50, p99, mean;
};

// Takes a copy because it sorts; v must hold at least one value.
Stats Summarize(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (auto d : v) sum += Us(d);
  // Rounds the rank down, without interpolation: with 5000 values, p50 is index 2499 (from 2499.5)
  // and p99 is index 4949 (from 4949.01).
  auto at = [&](double q) { return Us(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]); };
  return {at(0.50), at(0.99), sum / static_cast<double>(v.size())};
}

}  // namespace

int main(int argc, char** argv) {
  std::string url =
      argc > 1 ? argv[1] : (std::getenv("PELORIX_TEST_AMQP_URL") ? std::getenv("PELORIX_TEST_AMQP_URL") : "");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (url.empty()) Die("no broker: pass a URL or set PELORIX_TEST_AMQP_URL");
  auto uri = pelorix::platform::amqp::ParseURI(url);
  if (!uri) Die(uri.error().Text());
  // The server logs every request: keep that cost, lose the output.
  pelorix::log::SetSink(std::make_shared<pelorix::log::FdSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC)));

  std::random_device rd;
  // A random suffix keeps the queues of concurrent runs apart.
  const std::string tag = fmt::format("{:08x}", rd());
  const std::string bare_q = "bench-bare-" + tag;
  const std::string ours_q = "bench-ours-" + tag;

  std::atomic<bool> bare_ready{false}, stop{false};
  std::thread bare([&] { BareServer(*uri, bare_q, bare_ready, stop); });

  // An unset variable gives nullopt, while one set to nothing gives an empty string.
  const auto options = pelorix::broker::Options::FromSettings([](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  auto conn = pelorix::broker::Connection::Dial(url, options);
  if (!conn) Die(conn.error().Text());
  std::thread ours([&] { (*conn)->Serve(ours_q, pelorix::agent::BoxActionHandler()); });
  while (!bare_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Requester req(*uri);
  // Our server subscribes asynchronously: wait for its first answer.
  for (int i = 0; i < 200; ++i) {
    // These 200 pairs are not recorded, which keeps start-up effects out of the figures.
    req.RoundTrip(bare_q);
    req.RoundTrip(ours_q);
  }
  std::vector<Clock::duration> bare_t, ours_t;
  bare_t.reserve(static_cast<std::size_t>(rounds));
  ours_t.reserve(static_cast<std::size_t>(rounds));
  // Interleaved request by request, so that both see the same broker and
  // machine load; the ratio is also taken per block of rounds, whose median is
  // less sensitive to load that comes and goes.
  constexpr int kBlocks = 10;
  std::vector<double> block_ratios;
  for (int b = 0; b < kBlocks; ++b) {
    std::vector<Clock::duration> bb, ob;
    // Integer division: 5000 rounds make 500 per block, and 5009 also make 500, which is why the
    // count printed below comes from the samples.
    for (int i = 0; i < rounds / kBlocks; ++i) {
      bb.push_back(req.RoundTrip(bare_q));
      ob.push_back(req.RoundTrip(ours_q));
    }
    // Above 1 means the queue server's median was slower in this block.
    block_ratios.push_back(Summarize(ob).p50 / Summarize(bb).p50);
    bare_t.insert(bare_t.end(), bb.begin(), bb.end());
    ours_t.insert(ours_t.end(), ob.begin(), ob.end());
  }
  // Sorted for the median: with ten blocks, the mean of elements 4 and 5.
  std::sort(block_ratios.begin(), block_ratios.end());
  const Stats b = Summarize(bare_t);
  const Stats o = Summarize(ours_t);
  fmt::print("round trips: {} each\n", bare_t.size());
  fmt::print("bare rabbitmq-c loop: p50 {:8.1f} us  p99 {:8.1f} us  mean {:8.1f} us\n", b.p50, b.p99, b.mean);
  fmt::print("queue server:         p50 {:8.1f} us  p99 {:8.1f} us  mean {:8.1f} us\n", o.p50, o.p99, o.mean);
  fmt::print("ratio (ours / bare):  p50 {:8.3f}     p99 {:8.3f}     median of {} block p50 ratios {:.3f}\n",
             o.p50 / b.p50, o.p99 / b.p99, kBlocks, (block_ratios[kBlocks / 2 - 1] + block_ratios[kBlocks / 2]) / 2);

  // The bare server notices this within about one 200 ms wait, then closes its own connection.
  stop = true;
  bare.join();
  (void)(*conn)->Close();
  ours.join();
  // Leave nothing behind on the broker.
  amqp_connection_state_t c = Open(*uri);
  amqp_queue_delete(c, 1, amqp_cstring_bytes(bare_q.c_str()), 0, 0);
  amqp_queue_delete(c, 1, amqp_cstring_bytes(ours_q.c_str()), 0, 0);
  Close(c);
  return 0;
}

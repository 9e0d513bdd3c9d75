// The back-office side of the fleet failover benchmark (bench/run-fleet-bench):
// one rabbitmq-c connection that sends every box a "version" request at a
// steady rate, each persistent and `mandatory` on a channel in confirm mode,
// and records when each reply arrives.
//
//   fleet_requester URL INTERVAL_MS OUT_DIR QUEUE...
//
// Each QUEUE (a box's main queue, one per box) gets one request every
// INTERVAL_MS, the boxes' sends spread evenly over the interval. The replies
// come to an exclusive classic queue on the node of URL: the script points
// the requester at a node it never stops, so that the side that sends shares
// no fault with the boxes under test.
//
// OUT_DIR/replies.tsv grows as replies arrive, one line per reply (doubles
// included): "AT_MS BOX SEQ SENT_MS" (wall-clock milliseconds; BOX is the
// QUEUE's index from 0), so the script can see while it runs which boxes are
// served. On SIGTERM or SIGINT it stops sending, waits up to 30 s for the
// replies of every confirmed request and 2 s more for late doubles, writes
// OUT_DIR/requests.tsv ("BOX SEQ SENT_MS VERDICT REPLIES", VERDICT one of
// ack, nack, returned, none) and prints a summary line. Exit status 1 when
// its own link failed (its figures then say nothing about the boxes).

#include <amqp.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "raw_amqp.h"

namespace {

using pelorix::testing::raw::Bytes;
using pelorix::testing::raw::RpcOk;
using pelorix::testing::raw::String;
using pelorix::testing::raw::Timeval;

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "fleet_requester: {}\n", what);
  std::exit(1);
}

// Wall-clock milliseconds: the script stamps the node's stop with `date`.
std::int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Request {
  std::size_t box = 0;
  int seq = 0;
  std::int64_t sent_ms = 0;
  enum class Verdict { kNone, kAck, kNack, kReturned } verdict = Verdict::kNone;
  bool returned = false;  // basic.return seen; its ack follows
  int replies = 0;
};

const char* VerdictName(Request::Verdict v) {
  switch (v) {
    case Request::Verdict::kAck:
      return "ack";
    case Request::Verdict::kNack:
      return "nack";
    case Request::Verdict::kReturned:
      return "returned";
    case Request::Verdict::kNone:
      break;
  }
  return "none";
}

// Correlation ids are "BOX-SEQ"; the request's index in `all` is kept by id.
std::string Id(std::size_t box, int seq) { return fmt::format("{}-{}", box, seq); }

class Requester {
 public:
  Requester(amqp_connection_state_t conn, std::vector<std::string> queues, std::string reply_queue, FILE* replies)
      : conn_(conn), queues_(std::move(queues)), reply_queue_(std::move(reply_queue)), replies_(replies) {
    seqs_.assign(queues_.size(), 0);
  }

  // Sends one request to box `box`; false when the link failed.
  bool Send(std::size_t box) {
    const int seq = ++seqs_[box];
    const std::string id = Id(box, seq);
    all_.push_back(Request{.box = box, .seq = seq, .sent_ms = WallMs()});
    by_id_[id] = all_.size() - 1;
    if (!pelorix::testing::raw::PublishRequest(conn_, queues_[box], "version", id, reply_queue_)) return false;
    waiting_.emplace_back(next_tag_++, all_.size() - 1);
    return true;
  }

  // Handles the next frame, waiting at most `wait`; false when the link failed.
  bool Poll(milliseconds wait) {
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t f;
    timeval tv = Timeval(wait);
    const int r = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
    if (r == AMQP_STATUS_TIMEOUT) return true;
    if (r != AMQP_STATUS_OK || f.frame_type != AMQP_FRAME_METHOD) return r == AMQP_STATUS_OK;
    switch (f.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        std::string id;
        if (!pelorix::testing::raw::ReadContent(conn_, id)) return false;
        Replied(id);
        return true;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        std::string id;
        if (!pelorix::testing::raw::ReadContent(conn_, id)) return false;
        if (auto it = by_id_.find(id); it != by_id_.end()) all_[it->second].returned = true;
        return true;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_ack_t*>(f.payload.method.decoded);
        Settle(a->delivery_tag, a->multiple != 0, true);
        return true;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_nack_t*>(f.payload.method.decoded);
        Settle(a->delivery_tag, a->multiple != 0, false);
        return true;
      }
      case AMQP_CONNECTION_CLOSE_METHOD:
      case AMQP_CHANNEL_CLOSE_METHOD:
        return false;
      default:
        return true;
    }
  }

  // Confirmed requests without a reply yet, or requests still unconfirmed.
  bool Outstanding() const {
    if (!waiting_.empty()) return true;
    return std::any_of(all_.begin(), all_.end(),
                       [](const Request& r) { return r.verdict == Request::Verdict::kAck && r.replies == 0; });
  }

  const std::vector<Request>& All() const { return all_; }
  int Stray() const { return stray_; }

 private:
  void Replied(const std::string& id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) {
      ++stray_;
      return;
    }
    Request& r = all_[it->second];
    ++r.replies;
    fmt::print(replies_, "{} {} {} {}\n", WallMs(), r.box, r.seq, r.sent_ms);
    std::fflush(replies_);
  }

  void Settle(std::uint64_t tag, bool multiple, bool ok) {
    const auto verdict = [&](std::size_t index) {
      Request& r = all_[index];
      r.verdict = r.returned ? Request::Verdict::kReturned : ok ? Request::Verdict::kAck : Request::Verdict::kNack;
    };
    if (multiple) {
      while (!waiting_.empty() && waiting_.front().first <= tag) {
        verdict(waiting_.front().second);
        waiting_.pop_front();
      }
      return;
    }
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == tag; });
    if (it == waiting_.end()) return;
    verdict(it->second);
    waiting_.erase(it);
  }

  amqp_connection_state_t conn_;
  const std::vector<std::string> queues_;
  const std::string reply_queue_;
  FILE* replies_;
  std::vector<int> seqs_;
  std::vector<Request> all_;
  std::map<std::string, std::size_t> by_id_;
  // Published, not confirmed yet: delivery tag, index in all_.
  std::deque<std::pair<std::uint64_t, std::size_t>> waiting_;
  std::uint64_t next_tag_ = 1;
  int stray_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) Die("usage: fleet_requester URL INTERVAL_MS OUT_DIR QUEUE...");
  const std::string url = argv[1];
  const int interval_ms = std::atoi(argv[2]);
  const std::string out_dir = argv[3];
  const std::vector<std::string> queues(argv + 4, argv + argc);
  if (interval_ms < 1) Die("INTERVAL_MS must be at least 1");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::string error;
  amqp_connection_state_t conn = pelorix::testing::raw::OpenPlain(url, 0, error);
  if (conn == nullptr) Die(error);
  amqp_channel_open(conn, 1);
  if (!RpcOk(conn)) Die("channel.open");
  amqp_confirm_select(conn, 1);
  if (!RpcOk(conn)) Die("confirm.select");
  // Classic, exclusive, on the node the requester is connected to: the
  // vhost's default type (quorum) would put its leader wherever, maybe on
  // the node that stops.
  amqp_table_entry_t type{.key = amqp_cstring_bytes("x-queue-type"),
                          .value = {.kind = AMQP_FIELD_KIND_UTF8, .value = {.bytes = amqp_cstring_bytes("classic")}}};
  const amqp_table_t args{.num_entries = 1, .entries = &type};
  const amqp_queue_declare_ok_t* declared = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, args);
  if (!RpcOk(conn) || declared == nullptr) Die("queue.declare of the reply queue");
  const std::string reply_queue = String(declared->queue);
  amqp_basic_consume(conn, 1, Bytes(reply_queue), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (!RpcOk(conn)) Die("basic.consume");

  FILE* replies = std::fopen((out_dir + "/replies.tsv").c_str(), "w");
  if (replies == nullptr) Die("cannot write " + out_dir + "/replies.tsv");
  Requester req(conn, queues, reply_queue, replies);
  fmt::print("sending\n");
  std::fflush(stdout);

  // One send every INTERVAL_MS / boxes, round the boxes: each box's requests
  // come every INTERVAL_MS, and the boxes' are spread over the interval.
  const auto step =
      std::chrono::duration_cast<Steady::duration>(milliseconds(interval_ms)) / static_cast<Steady::rep>(queues.size());
  auto next_send = Steady::now();
  std::size_t next_box = 0;
  bool link_ok = true;
  while (link_ok && g_stop == 0) {
    const auto now = Steady::now();
    if (now >= next_send) {
      link_ok = req.Send(next_box);
      next_box = (next_box + 1) % queues.size();
      // A stall (the publish waited) is not made up with a burst.
      next_send = std::max(next_send + step, now);
      continue;
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(next_send - now);
    link_ok = req.Poll(std::clamp(wait, milliseconds(0), milliseconds(10)));
  }
  // Drain: the replies of confirmed requests, then late doubles.
  const auto drain_until = Steady::now() + std::chrono::seconds(30);
  while (link_ok && req.Outstanding() && Steady::now() < drain_until) link_ok = req.Poll(milliseconds(50));
  const auto quiet_until = Steady::now() + std::chrono::seconds(2);
  while (link_ok && Steady::now() < quiet_until) link_ok = req.Poll(milliseconds(50));
  std::fclose(replies);

  FILE* out = std::fopen((out_dir + "/requests.tsv").c_str(), "w");
  if (out == nullptr) Die("cannot write " + out_dir + "/requests.tsv");
  int acked = 0, nacked = 0, returned = 0, none = 0, lost = 0, doubled = 0;
  for (const Request& r : req.All()) {
    fmt::print(out, "{} {} {} {} {}\n", r.box, r.seq, r.sent_ms, VerdictName(r.verdict), r.replies);
    acked += r.verdict == Request::Verdict::kAck ? 1 : 0;
    nacked += r.verdict == Request::Verdict::kNack ? 1 : 0;
    returned += r.verdict == Request::Verdict::kReturned ? 1 : 0;
    none += r.verdict == Request::Verdict::kNone ? 1 : 0;
    lost += r.verdict == Request::Verdict::kAck && r.replies == 0 ? 1 : 0;
    doubled += r.replies > 1 ? 1 : 0;
  }
  std::fclose(out);
  fmt::print("sent {} confirmed {} refused {} returned {} unconfirmed {} lost {} doubled {} stray {}{}\n",
             req.All().size(), acked, nacked, returned, none, lost, doubled, req.Stray(),
             link_ok ? "" : " (the requester's own link failed)");
  if (link_ok) {
    (void)amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    (void)amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn);
  return link_ok ? 0 : 1;
}

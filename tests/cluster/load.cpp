/*
 * Keeps a queue under steady load from one background thread and works out what became of each
 * request. Start opens a link to the first broker that accepts one and launches Run, whose loop
 * resends, sends on schedule or reads a single frame per pass. Confirms are matched to requests by
 * sequence number, replies by correlation id. Finish ends the sending and joins the thread, which
 * is why the plain counts need no lock. Answered, lost and doubled are worked out only after the
 * loop has ended.
 */
#include "load.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "base/clock.h"
#include "eventually.h"
#include "platform/amqp/amqp.h"
#include "raw_amqp.h"

namespace pelorix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using raw::Bytes;
using raw::RpcOk;
using raw::String;
using raw::Timeval;

}  // namespace

std::string LoadFigures::Summary() const {
  std::string s = fmt::format(
      "published {}, confirmed {}, returned {}, refused {}, unconfirmed at a link failure {}, answered {}, lost {}, "
      "doubled {}, wrong replies {}, requester link failures {}, longest gap between replies {} ms",
      published, confirmed, returned, refused, unconfirmed, answered, lost, doubled, wrong, link_failures,
      max_gap.count());
  if (!lost_ids.empty()) s += fmt::format("; lost: {}", fmt::join(lost_ids, " "));
  if (!doubled_ids.empty()) s += fmt::format("; doubled: {}", fmt::join(doubled_ids, " "));
  return s;
}

// One connection to one broker, with its channel 1 in confirm mode and
// subscribed to the reply queue. Every method runs on the load's thread.
class Load::Link {
 public:
  // This also cleans up after the early returns of Open: the unique_ptr deletes the half-opened
  // link, and destroying the connection state frees its socket.
  ~Link() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
  }

  static std::unique_ptr<Link> Open(const std::string& url, const std::string& reply_queue) {
    auto uri = platform::amqp::ParseURI(url);
    if (!uri) return nullptr;
    std::unique_ptr<Link> link(new Link);
    link->conn_ = amqp_new_connection();
    amqp_connection_state_t c = link->conn_;
    amqp_socket_t* socket = amqp_tcp_socket_new(c);
    timeval connect = Timeval(milliseconds(2000));
    if (socket == nullptr || amqp_socket_open_noblock(socket, uri->host.c_str(), uri->port, &connect) != 0) {
      return nullptr;
    }
    // A node that stops half-way through the handshake or a request does
    // not hold the requester.
    timeval limit = Timeval(milliseconds(5000));
    amqp_set_handshake_timeout(c, &limit);
    amqp_set_rpc_timeout(c, &limit);
    // The 0 after the frame size turns heartbeats off, so Run does not have to send any between
    // requests.
    if (amqp_login(c, uri->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, uri->username.value_or("guest").c_str(),
                   uri->password.value_or("guest").c_str())
            .reply_type != AMQP_RESPONSE_NORMAL) {
      return nullptr;
    }
    amqp_channel_open(c, 1);
    if (!RpcOk(c)) return nullptr;
    // Confirm mode has to be on before the first publish: the broker then numbers publishes from
    // 1, which is where next_seq_ starts.
    amqp_confirm_select(c, 1);
    if (!RpcOk(c)) return nullptr;
    // Durable and named: on a quorum vhost a quorum queue, which keeps the
    // replies while the requester moves to another node.
    amqp_queue_declare(c, 1, Bytes(reply_queue), 0, 1, 0, 0, amqp_empty_table);
    if (!RpcOk(c)) return nullptr;
    // Set before the consumer exists, because the limit of 100 unacknowledged replies applies to
    // consumers started afterwards.
    amqp_basic_qos(c, 1, 0, 100, 0);
    if (!RpcOk(c)) return nullptr;
    // Replies need an explicit ack, so one that was not acknowledged when the link died comes
    // again on the next link, marked redelivered.
    amqp_basic_consume(c, 1, Bytes(reply_queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!RpcOk(c)) return nullptr;
    return link;
  }

  // Publishes one request; its confirm sequence number, or nullopt when the
  // link failed.
  std::optional<std::uint64_t> Publish(const std::string& queue, const std::string& body, const std::string& id,
                                       const std::string& reply_queue) {
    if (!raw::PublishRequest(conn_, queue, body, id, reply_queue)) return std::nullopt;
    // The number goes up only after a successful publish; after a failed one the link is dropped,
    // so the count never has to be repaired.
    return next_seq_++;
  }

  // What one frame (or a method with its content) said.
  struct Event {
    enum Kind { kNone, kReply, kReturned, kConfirm, kFailed } kind = kNone;
    std::string correlation_id;
    std::string body;
    bool redelivered = false;
    // The sequence number and the two flags below carry meaning for kConfirm only; with `multiple`
    // the verdict covers every open publish up to `seq`.
    std::uint64_t seq = 0;
    bool multiple = false;
    bool ok = false;
  };

  // Waits at most `wait` for the next frame.
  Event Next(milliseconds wait) {
    // Memory of earlier frames may be reused from here on, which is fine because an Event holds
    // its own copies of id and body.
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t f;
    timeval tv = Timeval(wait);
    const int r = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
    if (r == AMQP_STATUS_TIMEOUT) return {};
    if (r != AMQP_STATUS_OK) return Event{.kind = Event::kFailed};
    if (f.frame_type != AMQP_FRAME_METHOD) return {};
    switch (f.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        const auto* d = static_cast<const amqp_basic_deliver_t*>(f.payload.method.decoded);
        // Taken out of the decoded method before ReadContent reads on, so the ack below does not
        // depend on that memory.
        const std::uint64_t tag = d->delivery_tag;
        Event e{.kind = Event::kReply, .redelivered = d->redelivered != 0};
        if (!raw::ReadContent(conn_, e.correlation_id, &e.body)) return Event{.kind = Event::kFailed};
        // Acknowledged once the content is complete. If the ack fails, this reply is dropped here
        // uncounted; when it comes again it is marked redelivered but has no count yet, so Run
        // still counts it.
        if (amqp_basic_ack(conn_, 1, tag, 0) != AMQP_STATUS_OK) return Event{.kind = Event::kFailed};
        return e;
      }
      // The content has to be read even though Run uses only the id: its frames follow the method
      // on the same channel.
      case AMQP_BASIC_RETURN_METHOD: {
        Event e{.kind = Event::kReturned};
        if (!raw::ReadContent(conn_, e.correlation_id, &e.body)) return Event{.kind = Event::kFailed};
        return e;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_ack_t*>(f.payload.method.decoded);
        return Event{.kind = Event::kConfirm, .seq = a->delivery_tag, .multiple = a->multiple != 0, .ok = true};
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_nack_t*>(f.payload.method.decoded);
        return Event{.kind = Event::kConfirm, .seq = a->delivery_tag, .multiple = a->multiple != 0, .ok = false};
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return Event{.kind = Event::kFailed};
      }
      // Confirm mode and the subscription end with the channel, so a closed channel counts as a
      // failed link.
      case AMQP_CHANNEL_CLOSE_METHOD:
        return Event{.kind = Event::kFailed};
      default:
        return {};
    }
  }

  // The requester's own close at the end.
  void Close() {
    (void)amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }

 private:
  Link() = default;

  amqp_connection_state_t conn_ = nullptr;
  std::uint64_t next_seq_ = 1;
};

Load::Load(std::vector<std::string> urls, std::string queue, std::string body, std::string reply,
           std::string reply_queue, milliseconds interval)
    : urls_(std::move(urls)),
      queue_(std::move(queue)),
      body_(std::move(body)),
      reply_(std::move(reply)),
      reply_queue_(std::move(reply_queue)),
      interval_(interval) {}

Load::~Load() {
  // For a test that ends without Finish: the loop leaves at its next check without draining. After
  // Finish the thread is already joined and nothing is left to do.
  stop_ = true;
  sending_ = false;
  if (thread_.joinable()) thread_.join();
}

bool Load::Start() {
  for (const auto& url : urls_) {
    link_ = Link::Open(url, reply_queue_);
    if (link_) break;
  }
  if (!link_) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool Load::WaitReplies(int n, milliseconds limit) const {
  // Fixed at the time of the call: with 12 replies so far and n = 5, it waits for the 17th.
  const int target = replies_.load() + n;
  return Eventually([&] { return replies_.load() >= target; }, limit, milliseconds(10));
}

// Everything below runs on the load's thread, which owns the link and the
// counts until Finish joins it.
void Load::Run() {
  std::size_t url_index = 0;
  int next_id = 0;
  // Published on the current link, not confirmed yet: sequence number, id.
  std::deque<std::pair<std::uint64_t, std::string>> waiting;
  // Returned on the current link, their confirm still to come.
  std::set<std::string> returned;
  // To send before any new request: ids of requests sent again.
  std::deque<std::string> resend;
  std::set<std::string> confirmed;
  std::map<std::string, int> replies;
  std::optional<Clock::time_point> last_reply;
  auto next_send = Clock::now();
  // Both are empty until their stage begins: sending, then draining up to drain_until, then
  // listening for late replies up to quiet_until.
  std::optional<Clock::time_point> drain_until;
  std::optional<Clock::time_point> quiet_until;

  const auto new_id = [&] { return fmt::format("load-{}", ++next_id); };
  const auto link_failed = [&] {
    ++figures_.link_failures;
    link_.reset();
    for (auto& [seq, id] : waiting) {
      // The broker has already given such a request back as unroutable, so it is not sent again.
      if (returned.contains(id)) continue;
      ++figures_.unconfirmed;
      resend.push_back(new_id());
    }
    waiting.clear();
    returned.clear();
    url_index = (url_index + 1) % urls_.size();
  };
  const auto send = [&](const std::string& id) {
    ++figures_.published;
    auto seq = link_->Publish(queue_, body_, id, reply_queue_);
    if (!seq) {
      // Queued with 0, which no real publish has, so that link_failed treats this request like the
      // others still waiting.
      waiting.emplace_back(0, id);
      link_failed();
      return;
    }
    waiting.emplace_back(*seq, id);
  };
  const auto settle = [&](const std::string& id, bool ok) {
    // Checked before `ok`, because the broker also acks a message it has returned; such an ack
    // must not count as confirmed.
    if (returned.erase(id) > 0) {
      ++figures_.returned;
    } else if (ok) {
      ++figures_.confirmed;
      confirmed.insert(id);
    } else {
      ++figures_.refused;
      resend.push_back(new_id());
    }
  };
  const auto confirm = [&](std::uint64_t seq, bool multiple, bool ok) {
    if (multiple) {
      // `waiting` is in ascending order because send appends. With 4, 5, 6 and 7 open, a multiple
      // confirm of 6 settles the first three and leaves 7.
      while (!waiting.empty() && waiting.front().first <= seq) {
        settle(waiting.front().second, ok);
        waiting.pop_front();
      }
      return;
    }
    const auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == seq; });
    if (it == waiting.end()) return;
    // settle does not touch `waiting`, so the iterator is still valid for the erase.
    settle(it->second, ok);
    waiting.erase(it);
  };
  const auto outstanding = [&] {
    if (!waiting.empty() || !resend.empty()) return true;
    return std::any_of(confirmed.begin(), confirmed.end(),
                       [&](const std::string& id) { return !replies.contains(id); });
  };

  while (!stop_) {
    const auto now = Clock::now();
    if (!sending_ && !drain_until) drain_until = now + drain_;
    // The drain ends early once nothing is outstanding: with a drain of 30 s and a quiet of 2 s, a
    // last reply after 3 s ends the loop at about 5 s.
    if (drain_until && !quiet_until && (now >= *drain_until || !outstanding())) quiet_until = now + quiet_;
    if (quiet_until && now >= *quiet_until) break;

    if (!link_) {
      // One round over the list at most; then the loop starts over, so the stop flag and the
      // deadlines are checked between rounds.
      for (std::size_t n = 0; n < urls_.size() && !link_; ++n) {
        link_ = Link::Open(urls_[url_index], reply_queue_);
        if (!link_) url_index = (url_index + 1) % urls_.size();
      }
      if (!link_) StopSignal().WaitFor(milliseconds(100));
      continue;
    }
    if (!resend.empty()) {
      const std::string id = resend.front();
      // Removed before sending, because a failed send appends new ids to the same queue.
      resend.pop_front();
      send(id);
      continue;
    }
    if (sending_ && now >= next_send) {
      send(new_id());
      // A stall (the publish waited) is not made up with a burst.
      next_send = std::max(next_send + interval_, now);
      continue;
    }
    const auto wait = sending_ ? std::chrono::duration_cast<milliseconds>(next_send - now) : milliseconds(20);
    // Capped at 20 ms so that the flags and deadlines are looked at often; the lower bound covers
    // a send time that has already passed.
    const Link::Event e = link_->Next(std::clamp(wait, milliseconds(0), milliseconds(20)));
    switch (e.kind) {
      case Link::Event::kNone:
        break;
      case Link::Event::kFailed:
        link_failed();
        break;
      case Link::Event::kReturned:
        // Only remembered here; it is counted when its confirm arrives, which the broker sends
        // after the return.
        returned.insert(e.correlation_id);
        break;
      case Link::Event::kConfirm:
        confirm(e.seq, e.multiple, e.ok);
        break;
      case Link::Event::kReply: {
        // A new entry starts at 0 and always reaches at least 1 below, so an id found in `replies`
        // has had a reply.
        int& n = replies[e.correlation_id];
        // Delivered again to this requester, whose link failed before it
        // acknowledged the reply: the same reply, not a second one.
        if (e.redelivered && n > 0) break;
        ++n;
        ++replies_;
        if (e.body != reply_) ++figures_.wrong;
        // Gaps run between first replies only, so a double cannot shorten one.
        if (n == 1) {
          const auto at = Clock::now();
          if (last_reply)
            figures_.max_gap = std::max(figures_.max_gap, std::chrono::duration_cast<milliseconds>(at - *last_reply));
          last_reply = at;
        }
        break;
      }
    }
  }
  if (link_) link_->Close();
  link_.reset();

  for (const auto& id : confirmed) {
    const auto it = replies.find(id);
    if (it == replies.end()) {
      ++figures_.lost;
      figures_.lost_ids.push_back(id);
    } else {
      ++figures_.answered;
    }
  }
  for (const auto& [id, n] : replies) {
    if (n > 1) {
      ++figures_.doubled;
      figures_.doubled_ids.push_back(fmt::format("{} ({} replies)", id, n));
    }
  }
}

LoadFigures Load::Finish(milliseconds drain, milliseconds quiet) {
  drain_ = drain;
  quiet_ = quiet;
  // Cleared after both durations are set: Run reads drain_ and quiet_ once it sees the flag down.
  sending_ = false;
  if (thread_.joinable()) thread_.join();
  return figures_;
}

}  // namespace pelorix::testing

// The AMQP client against a real RabbitMQ node: handshake, errors, channel
// bookkeeping, content framing, closes, liveness and TLS.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "platform/amqp/amqp.h"
#include "support/broker_env.h"
#include "support/tcp_proxy.h"

namespace pelorix::platform::amqp {
namespace {

using namespace std::chrono_literals;
using pelorix::testing::BrokerEnv;
using pelorix::testing::Eventually;
using pelorix::testing::TcpProxy;
using pelorix::testing::TestVhost;
using std::chrono::steady_clock;

DialSettings Fast() {
  DialSettings s;
  s.heartbeat = 10s;
  return s;
}

std::shared_ptr<ClientConnection> MustDial(const std::string& url, const DialSettings& s = Fast()) {
  auto c = ClientConnection::Dial(url, s);
  if (!c) ADD_FAILURE() << "dial: " << c.error().Text();
  return c ? *c : nullptr;
}

std::shared_ptr<ClientChannel> MustOpen(ClientConnection& c) {
  auto ch = c.OpenChannel();
  if (!ch) ADD_FAILURE() << "open channel: " << ch.error().Text();
  return ch ? *ch : nullptr;
}

// A connection with one channel open: where most cases start. Either is null,
// and the failure recorded, when its step failed.
struct Link {
  std::shared_ptr<ClientConnection> conn;
  std::shared_ptr<ClientChannel> ch;
};

Link MustLink(const std::string& url, const DialSettings& s = Fast()) {
  Link l{.conn = MustDial(url, s)};
  if (l.conn) l.ch = MustOpen(*l.conn);
  return l;
}

template <class T>
Status ValueDropped(Expected<T> e) {
  if (!e) return std::unexpected(e.error());
  return {};
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(Negotiation, HeartbeatAndChannelMax) {
  struct Case {
    int proposed, offered, want;
  };
  for (const Case& c : std::vector<Case>{{10, 60, 10}, {10, 0, 10}, {10, 5, 5}, {0, 60, 60}, {0, 0, 0}}) {
    EXPECT_EQ(NegotiateHeartbeat(c.proposed, c.offered), c.want) << c.proposed << " vs " << c.offered;
  }
  EXPECT_EQ(NegotiateChannelMax(0), 2047);
  EXPECT_EQ(NegotiateChannelMax(100), 100);
  EXPECT_EQ(NegotiateChannelMax(65535), 65535);
}

// A "broker" on loopback that reads the protocol header, sends `script` and,
// when `hang_up` is set, closes after reading whatever comes next.
class FakeBroker {
 public:
  FakeBroker(std::string script, bool hang_up) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script), hang_up] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char header[8];
      if (::recv(fd, header, sizeof header, MSG_WAITALL) == 8 && !script.empty()) {
        (void)::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
      }
      char buf[4096];
      if (hang_up) {
        (void)::recv(fd, buf, sizeof buf, 0);
      } else {
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  ~FakeBroker() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string Frame(std::uint8_t type, const std::string& payload, char end = '\xce') {
  std::string f(1, static_cast<char>(type));
  f += std::string(2, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f + payload + end;
}

std::string LongString(const std::string& s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + s;
}

// connection.start offering `mechanisms`.
std::string ConnectionStart(const std::string& mechanisms) {
  std::string p("\x00\x0a\x00\x0a\x00\x09", 6);  // class 10, method 10, version 0-9
  p += std::string(4, '\0');                     // no server properties
  return Frame(1, p + LongString(mechanisms) + LongString("en_US"));
}

TEST(ClientConnection, HandshakeFailuresFromAMisbehavingPeer) {
  struct Case {
    std::string name;
    std::string script;
    bool hang_up;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"garbage frame", Frame(1, "abcd", '\x00'), false, "Exception (501) Reason: \"frame could not be parsed\""},
      {"no PLAIN", ConnectionStart("AMQPLAIN EXTERNAL"), false,
       "Exception (403) Reason: \"SASL could not negotiate a shared mechanism\""},
      {"hangs up after start-ok", ConnectionStart("AMQPLAIN PLAIN"), true,
       "Exception (403) Reason: \"username or password not allowed\""},
      {"silent", "", false, "Exception (501) Reason: \"request timed out\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker peer(c.script, c.hang_up);
    DialSettings s;
    s.handshake_timeout = 500ms;
    const auto start = steady_clock::now();
    auto conn = ClientConnection::Dial(fmt::format("amqp://guest:guest@127.0.0.1:{}/", peer.port()), s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.error);
    EXPECT_LT(steady_clock::now() - start, 5s);
  }
}

TEST(ClientConnection, HandshakeAnnouncesCapabilitiesAndTakesBrokerLimits) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto conn = MustDial(vh.Url());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->IsOpen());
  EXPECT_EQ(conn->Heartbeat(), 10s);    // proposed 10 against the broker's 60
  EXPECT_EQ(conn->ChannelMax(), 2047);  // the broker's value
  EXPECT_EQ(conn->FrameMax(), 131072);  // the broker's value

  nlohmann::json info;
  ASSERT_TRUE(Eventually(
      [&] {
        auto j = pelorix::testing::MgmtGet(env, "vhosts/" + vh.name() + "/connections");
        if (!j || j->empty()) return false;
        info = (*j)[0];
        return info.contains("client_properties");
      },
      10s));
  const auto& props = info["client_properties"];
  EXPECT_EQ(props["product"], "Pelorix");
  EXPECT_EQ(props["version"], "0.2.0");
  EXPECT_EQ(props["capabilities"]["connection.blocked"], true);
  EXPECT_EQ(props["capabilities"]["consumer_cancel_notify"], true);
  EXPECT_EQ(info["timeout"], 10);
  EXPECT_EQ(info["auth_mechanism"], "PLAIN");
  EXPECT_EQ(info["user"], "guest");
}

TEST(ClientConnection, DialFailuresNameTheStepAndNeverTheSecret) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  const std::string secret = "s3cr3t-Pa55";
  // A port nothing listens on.
  const int closed_port = [] {
    TcpProxy p(1);
    return p.port();
  }();
  struct Case {
    std::string url;
    std::string default_password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fmt::format("amqp://guest:{}@127.0.0.1:{}/{}", secret, env.port, vh.name()), "guest",
       "Exception (403) Reason: \"username or password not allowed\""},
      {fmt::format("amqp://nobody:{}@127.0.0.1:{}/", secret, env.port), "guest",
       "Exception (403) Reason: \"username or password not allowed\""},
      // Without a password in the string the setting supplies it.
      {fmt::format("amqp://guest@127.0.0.1:{}/{}", env.port, vh.name()), secret,
       "Exception (403) Reason: \"username or password not allowed\""},
      {fmt::format("amqp://127.0.0.1:{}/{}", env.port, vh.name()), secret,
       "Exception (403) Reason: \"username or password not allowed\""},
      {fmt::format("amqp://guest:guest@127.0.0.1:{}/no-such-vhost-{}", env.port, secret), "guest",
       "Exception (403) Reason: \"no access to this vhost\""},
      {fmt::format("amqp://guest:{}@127.0.0.1:{}/", secret, closed_port), "guest",
       fmt::format("connect 127.0.0.1:{}: Connection refused", closed_port)},
      {fmt::format("amqp://guest:{}@no-such-host.invalid/", secret), "guest", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DialSettings s = Fast();
    s.default_password = c.default_password;
    auto conn = ClientConnection::Dial(c.url, s);
    ASSERT_FALSE(conn.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(conn.error().Text(), c.error);
    } else {
      EXPECT_EQ(conn.error().Text().rfind("lookup no-such-host.invalid: ", 0), 0u) << conn.error().Text();
    }
    EXPECT_EQ(conn.error().Text().find(secret), std::string::npos) << conn.error().Text();
  }
  // The default credentials really are used: the right ones get in.
  DialSettings s = Fast();
  s.default_user = "guest";
  s.default_password = "guest";
  auto ok = ClientConnection::Dial(fmt::format("amqp://127.0.0.1:{}/{}", env.port, vh.name()), s);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
}

TEST(ClientConnection, ChannelNumbersLowestFreeFirstAndExhaustion) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto conn = MustDial(vh.Url());
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<ClientChannel>> chans;
  for (int i = 0; i < 3; ++i) chans.push_back(MustOpen(*conn));
  ASSERT_EQ(chans[0]->Number(), 1);
  ASSERT_EQ(chans[2]->Number(), 3);
  ASSERT_TRUE(chans[1]->Close().has_value());
  auto again = MustOpen(*conn);
  EXPECT_EQ(again->Number(), 2);
  EXPECT_EQ(conn->ChannelsInUse(), 3u);

  // Every number up to the channel maximum, then the library-side refusal.
  while (static_cast<int>(conn->ChannelsInUse()) < conn->ChannelMax()) chans.push_back(MustOpen(*conn));
  auto none = conn->OpenChannel();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Exception (504) Reason: \"channel id space exhausted\"");
  // Dropping a handle gives its number back.
  const std::uint16_t freed = chans[10]->Number();
  chans[10].reset();
  ASSERT_TRUE(Eventually([&] { return static_cast<int>(conn->ChannelsInUse()) < conn->ChannelMax(); }, 5s));
  auto reused = MustOpen(*conn);
  EXPECT_EQ(reused->Number(), freed);
}

TEST(ClientChannel, AckOfAnEarlierIncarnationIsDroppedNotSentToItsSuccessor) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, a] = MustLink(vh.Url());
  ASSERT_TRUE(conn && a);
  ASSERT_TRUE(a->QueueDeclare("q", {}).has_value());
  ASSERT_TRUE(a->Publish("", "q", false, false, {}, "hello").has_value());
  auto sub = a->Consume("q", "c1", {});
  ASSERT_TRUE(sub.has_value());
  auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(a->Close().has_value());

  auto b = MustOpen(*conn);
  ASSERT_EQ(b->Number(), a->Number());  // the same number, a new incarnation
  auto acked = d->channel->Ack(d->delivery_tag);
  ASSERT_FALSE(acked.has_value());
  EXPECT_EQ(acked.error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  // Had the ack reached the broker on the new channel, it would have closed it
  // (unknown delivery tag). The message is still there, unacknowledged by nobody.
  auto info = b->QueueDeclare("q", {});
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(b->IsOpen());
  EXPECT_EQ(info->messages, 1u);
}

TEST(ClientChannel, BrokerCloseAnsweredAndReported) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  QueueFlags passive;
  passive.passive = true;
  auto r = ch->QueueDeclare("missing", passive);
  ASSERT_FALSE(r.has_value());
  const std::string want =
      fmt::format("Exception (404) Reason: \"NOT_FOUND - no queue 'missing' in vhost '{}'\"", vh.name());
  EXPECT_EQ(r.error().Text(), want);
  auto reason = ch->WaitClosedUntil(steady_clock::now() + 5s);
  ASSERT_TRUE(reason.has_value());
  ASSERT_TRUE(reason->has_value());
  EXPECT_EQ((*reason)->Text(), want);
  EXPECT_FALSE(ch->IsOpen());
  EXPECT_EQ(ch->QueueDeclare("q", {}).error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(ch->Close().error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  // The connection is fine and the number is free again.
  EXPECT_TRUE(conn->IsOpen());
  EXPECT_EQ(conn->ChannelsInUse(), 0u);
  auto next = MustOpen(*conn);
  EXPECT_EQ(next->Number(), 1);
}

TEST(ClientChannel, CloseTwiceSendsNothingTheSecondTime) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(ch->Close().has_value());
  auto reason = ch->WaitClosedUntil(steady_clock::now() + 1s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->has_value());  // a normal close
  EXPECT_EQ(ch->Close().error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(conn->IsOpen());
}

TEST(ClientChannel, BodiesAndPropertiesSurviveTheRoundTrip) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(ch->QueueDeclare("q", {}).has_value());
  auto sub = ch->Consume("q", "", {});
  ASSERT_TRUE(sub.has_value());
  const std::vector<std::string> bodies = {
      "",
      std::string("a\0b\xff\xfe\n\r", 7),
      RandomBytes(131072 - 8),  // exactly one frame of payload
      RandomBytes(131072 - 7),  // one byte into a second frame
      RandomBytes(1 << 20),     // 1 MiB, many frames
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Properties p;
    p.content_type = "text/plain";
    p.correlation_id = std::string("id\0", 3) + std::to_string(i);
    p.reply_to = "replies";
    p.delivery_mode = 2;
    p.message_id = "m" + std::to_string(i);
    ASSERT_TRUE(ch->Publish("", "q", false, false, p, bodies[i]).has_value());
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(d->body.size(), bodies[i].size()) << i;
    EXPECT_TRUE(d->body == bodies[i]) << i;
    EXPECT_EQ(d->properties.content_type, "text/plain");
    EXPECT_EQ(d->properties.correlation_id, std::string("id\0", 3) + std::to_string(i));
    EXPECT_EQ(d->properties.reply_to, "replies");
    EXPECT_EQ(d->properties.delivery_mode, 2);
    EXPECT_EQ(d->properties.message_id, "m" + std::to_string(i));
    EXPECT_FALSE(d->properties.expiration.has_value());
    EXPECT_EQ(d->routing_key, "q");
    EXPECT_TRUE(d->channel->Ack(d->delivery_tag).has_value());
  }
}

TEST(Subscription, BodiesOverTheConsumersLimitAreDroppedOnArrival) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(ch->QueueDeclare("q", {}).has_value());
  constexpr std::uint64_t kLimit = 300000;  // a few frames
  ConsumeFlags f;
  f.max_body = kLimit;
  auto sub = ch->Consume("q", "", f);
  ASSERT_TRUE(sub.has_value());
  struct Case {
    std::size_t size;
    bool dropped;
  };
  const Case cases[] = {{0, false}, {kLimit, false}, {kLimit + 1, true}, {3 * kLimit, true}, {10, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Properties p;
    p.correlation_id = "id" + std::to_string(i);
    ASSERT_TRUE(ch->Publish("", "q", false, false, p, std::string(cases[i].size, 'r')).has_value());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].size);
    auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
    ASSERT_TRUE(d.has_value());
    // The frames after a dropped body still line up: the next delivery is whole.
    EXPECT_EQ(d->properties.correlation_id, "id" + std::to_string(i));
    EXPECT_EQ(d->body_size, cases[i].size);
    EXPECT_EQ(d->body_dropped, cases[i].dropped);
    EXPECT_EQ(d->body.size(), cases[i].dropped ? 0 : cases[i].size);
    EXPECT_TRUE(d->channel->Ack(d->delivery_tag).has_value());
  }
}

TEST(Subscription, BrokerCancelHandsOutWhatWasReceivedThenEnds) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(ch->QueueDeclare("q", {}).has_value());
  ASSERT_TRUE(ch->Publish("", "q", false, false, {}, "one").has_value());
  ASSERT_TRUE(ch->Publish("", "q", false, false, {}, "two").has_value());
  ConsumeFlags f;
  f.auto_ack = true;
  auto sub = ch->Consume("q", "c", f);
  ASSERT_TRUE(sub.has_value());
  // Let both arrive, then delete the queue under the consumer.
  auto other = MustOpen(*conn);
  ASSERT_TRUE(Eventually([&] { return other->QueueDeclare("q", {})->messages == 0; }, 5s));
  ASSERT_TRUE(other->QueueDelete("q").has_value());
  auto a = (*sub)->NextUntil(steady_clock::now() + 5s);
  auto b = (*sub)->NextUntil(steady_clock::now() + 5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "one");
  EXPECT_EQ(b->body, "two");
  EXPECT_FALSE((*sub)->NextUntil(steady_clock::now() + 5s).has_value());
  EXPECT_TRUE((*sub)->Finished());
  EXPECT_FALSE((*sub)->EndReason().has_value());
  EXPECT_TRUE(ch->IsOpen());  // a cancel does not close the channel
}

TEST(ClientConnection, AgentCloseIsNormalAndFinal) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(conn->Close().has_value());
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(conn->WaitClosed().has_value());
  auto reason = ch->WaitClosedUntil(steady_clock::now() + 1s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->has_value());
  EXPECT_EQ(conn->Close().error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(conn->OpenChannel().error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(ch->Publish("", "q", false, false, {}, "x").error().Text(),
            "Exception (504) Reason: \"channel/connection is not open\"");
}

TEST(ClientConnection, BrokerCloseReachesConnectionAndChannels) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, ch] = MustLink(vh.Url());
  ASSERT_TRUE(conn && ch);
  ASSERT_TRUE(Eventually([&] { return vh.Connections() == 1; }, 10s));
  ASSERT_TRUE(vh.CloseConnections("maintenance").has_value());
  auto reason = conn->WaitClosedUntil(steady_clock::now() + 10s);
  ASSERT_TRUE(reason.has_value());
  ASSERT_TRUE(reason->has_value());
  EXPECT_EQ((*reason)->Text(), "Exception (320) Reason: \"CONNECTION_FORCED - maintenance\"");
  auto ch_reason = ch->WaitClosedUntil(steady_clock::now() + 1s);
  ASSERT_TRUE(ch_reason && ch_reason->has_value());
  EXPECT_EQ((*ch_reason)->Text(), (*reason)->Text());
}

TEST(ClientConnection, IdleLinkCarriesHeartbeatsAtTheirPace) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  // One heartbeat frame is 8 bytes; an idle link carries nothing else.
  constexpr double kFrameBytes = 8;
  struct Case {
    std::chrono::seconds heartbeat;
    double min_per_s, max_per_s;
  };
  // A gap of max(interval - 1 s, interval / 2): 1 s -> 500 ms, 2 s -> 1 s.
  for (const Case& c : std::vector<Case>{{1s, 1.0, 3.5}, {2s, 0.5, 1.5}}) {
    TcpProxy proxy(env.port);
    DialSettings s;
    s.heartbeat = c.heartbeat;
    auto conn = MustDial(vh.Url(proxy.port()), s);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->Heartbeat(), c.heartbeat);
    // Let the handshake's last bytes through before counting.
    ASSERT_FALSE(conn->WaitClosedUntil(steady_clock::now() + 500ms).has_value());
    const std::uint64_t before = proxy.BytesToTarget();
    const auto start = steady_clock::now();
    EXPECT_FALSE(conn->WaitClosedUntil(start + 4s).has_value());
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    const double per_s = static_cast<double>(proxy.BytesToTarget() - before) / kFrameBytes / seconds;
    fmt::print("heartbeat {} s: {:.1f} frames/s\n", c.heartbeat.count(), per_s);
    EXPECT_GE(per_s, c.min_per_s) << c.heartbeat.count() << " s";
    EXPECT_LE(per_s, c.max_per_s) << c.heartbeat.count() << " s";
  }
}

TEST(ClientConnection, SilentBrokerIsDeclaredLost) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  DialSettings s;
  s.heartbeat = 1s;  // three silent intervals: 3 s
  auto conn = MustDial(vh.Url(proxy.port()), s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Heartbeat(), 1s);
  // Heartbeats keep an idle connection alive.
  EXPECT_FALSE(conn->WaitClosedUntil(steady_clock::now() + 4s).has_value());
  const auto stalled = steady_clock::now();
  proxy.Stall();
  auto reason = conn->WaitClosedUntil(steady_clock::now() + 15s);
  ASSERT_TRUE(reason.has_value());
  const auto took = steady_clock::now() - stalled;
  ASSERT_TRUE(reason->has_value());
  // The silence itself ends it: three intervals after the last byte heard.
  EXPECT_EQ((*reason)->Text(), "Exception (501) Reason: \"heartbeat timeout, connection closed\"");
  fmt::print("silent broker declared lost after {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_GE(took, 1s);
  EXPECT_LE(took, 4500ms);
}

TEST(ClientConnection, StuckSendIsBrokenOff) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  auto [conn, ch] = MustLink(vh.Url(proxy.port()), {.heartbeat = 1s});
  ASSERT_TRUE(conn && ch);
  proxy.Stall();
  // Far more than the socket buffers on both sides of the proxy can take.
  const auto start = steady_clock::now();
  Status st = ch->Publish("", "q", false, false, {}, std::string(64u << 20, 'x'));
  EXPECT_FALSE(st.has_value());
  EXPECT_LE(steady_clock::now() - start, 15s);
  auto reason = conn->WaitClosedUntil(steady_clock::now() + 10s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(reason->has_value());
}

TEST(ClientConnection, LongSendIsNotTakenForSilence) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  auto [conn, ch] = MustLink(vh.Url(proxy.port()), {.heartbeat = 1s});  // liveness: 3 s
  ASSERT_TRUE(conn && ch);
  // A slow uplink: the send keeps making progress but takes well over the
  // liveness period, while the broker's heartbeats keep arriving.
  constexpr std::size_t kRate = 6u << 20;
  proxy.SetUplinkRate(kRate);
  const auto start = steady_clock::now();
  ASSERT_TRUE(ch->Publish("", "nowhere", false, false, {}, std::string(8 * kRate, 'x')).has_value());
  const auto took = steady_clock::now() - start;
  ASSERT_GE(took, 4s) << "the send did not outlast the liveness period; nothing was shown";
  proxy.SetUplinkRate(0);
  EXPECT_FALSE(conn->WaitClosedUntil(steady_clock::now() + 2s).has_value());
  EXPECT_TRUE(ch->QueueDeclare("", {.exclusive = true}).has_value());
}

TEST(ClientConnection, RequestsWithoutAnAnswerFailAtTheirDeadline) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  // Liveness 30 s: only the deadlines can end the waits below.
  auto [conn, ch] = MustLink(vh.Url(proxy.port()), {.heartbeat = 10s, .close_timeout = 1000ms, .rpc_timeout = 1000ms});
  ASSERT_TRUE(conn && ch);
  proxy.Stall();  // requests go out, no answer comes back
  const std::string want = "no answer from the broker within 1000 ms";
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const std::vector<Case> cases = {
      {"channel.open", [&] { return ValueDropped(conn->OpenChannel()); }},
      {"queue.declare", [&] { return ValueDropped(ch->QueueDeclare("q", {})); }},
      {"queue.delete", [&] { return ValueDropped(ch->QueueDelete("q")); }},
      {"basic.qos", [&] { return ch->Qos(0, 1, false); }},
      {"basic.consume", [&] { return ValueDropped(ch->Consume("q", "c", {})); }},
      {"channel.close", [&] { return ch->Close(); }},
  };
  for (const Case& c : cases) {
    const auto start = steady_clock::now();
    Status st = c.call();
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), want) << c.name;
    EXPECT_GE(took, 1000ms) << c.name;
    EXPECT_LE(took, 2500ms) << c.name;
  }
  EXPECT_TRUE(conn->IsOpen());  // a late answer is no reason to drop the connection
}

TEST(ClientConnection, ReadingGoesOnWhileALongSendIsInFlight) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  // Heartbeats flow both ways during the send; the liveness period leaves a
  // loaded (sanitized) run's proxy room to fall behind for seconds.
  auto [conn, consumer] = MustLink(vh.Url(proxy.port()), {.heartbeat = 2s, .liveness = 8000ms});
  ASSERT_TRUE(conn && consumer);
  auto sender = MustOpen(*conn);
  ASSERT_TRUE(sender);
  auto q = consumer->QueueDeclare("", {.exclusive = true});
  ASSERT_TRUE(q.has_value());
  auto sub = consumer->Consume(q->name, "", {.auto_ack = true});
  ASSERT_TRUE(sub.has_value());
  auto [other, other_ch] = MustLink(vh.Url());
  ASSERT_TRUE(other && other_ch);

  constexpr std::size_t kRate = 6u << 20;
  proxy.SetUplinkRate(kRate);
  auto big = std::async(std::launch::async,
                        [&] { return sender->Publish("", "nowhere", false, false, {}, std::string(8 * kRate, 'x')); });
  ASSERT_EQ(big.wait_for(1s), std::future_status::timeout);
  // A delivery that arrives meanwhile is handed out while the send goes on,
  // not after it. The send needs 8 s at the proxy's rate (more on a starved
  // machine, never less), so the delivery has a few seconds of the
  // scheduler's and the broker's delays to come in, and the check after it
  // tells that the send was still under way when it came.
  ASSERT_TRUE(other_ch->Publish("", q->name, false, false, {}, "ping").has_value());
  auto d = (*sub)->NextUntil(steady_clock::now() + 5s);
  ASSERT_TRUE(d.has_value()) << "the delivery waited for the send";
  EXPECT_EQ(d->body, "ping");
  EXPECT_EQ(big.wait_for(0s), std::future_status::timeout) << "the delivery came only once the send had ended";
  proxy.SetUplinkRate(0);
  Status sent = big.get();
  EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_TRUE(conn->IsOpen());
}

TEST(ClientConnection, SendWithoutProgressEndsTheConnection) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  TcpProxy proxy(env.port);
  // The broker's heartbeats keep coming: only the send is stuck. The liveness
  // period is more than their interval, and well under the 10 to 15 s after
  // which the broker, which hears nothing from this side any more, closes
  // the connection itself.
  auto [conn, ch] = MustLink(vh.Url(proxy.port()), {.heartbeat = 5s, .liveness = 6000ms});
  ASSERT_TRUE(conn && ch);
  proxy.StallUplink();  // the broker no longer reads, but still talks
  const auto start = steady_clock::now();
  Status st = ch->Publish("", "q", false, false, {}, std::string(64u << 20, 'x'));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Exception (501) Reason: \"a socket error occurred\"");
  EXPECT_GE(took, 5500ms);
  fmt::print("send without progress ended after {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // Without the liveness rule the broker's heartbeats would keep the send
  // waiting for good; the margin is for a slow (sanitized) build copying 64 MB.
  EXPECT_LE(took, 20s);
  auto reason = conn->WaitClosedUntil(steady_clock::now() + 1s);
  ASSERT_TRUE(reason.has_value() && reason->has_value());
  EXPECT_EQ((*reason)->Text(), "Exception (501) Reason: \"a socket error occurred\"");
  EXPECT_EQ(conn->LossCause(), "a send made no progress for 6000 ms");
}

// ---------------------------------------------------------------------------
// Publisher confirms: a request is acknowledged once the broker confirmed its reply

const std::string kRefused = "the broker refused the message";

// "requests", "replies", and "full", which refuses every message (the broker
// answers each publish to it with basic.nack).
void DeclareServingQueues(ClientChannel& ch) {
  for (const char* q : {"requests", "replies"}) ASSERT_TRUE(ch.QueueDeclare(q, {}).has_value()) << q;
  auto full =
      ch.QueueDeclare("full", {}, {{"x-max-length", std::int32_t{0}}, {"x-overflow", std::string("reject-publish")}});
  ASSERT_TRUE(full.has_value()) << full.error().Text();
}

std::future<Status> AnswerOnConfirm(ClientChannel& ch, const std::string& reply_to, const Delivery& d) {
  auto verdict = std::make_shared<std::promise<Status>>();
  std::future<Status> f = verdict->get_future();
  ch.PublishAndAckOnConfirm("", reply_to, {}, "reply to " + d.body, d,
                            [verdict](Status st) { verdict->set_value(std::move(st)); });
  return f;
}

Status Await(std::future<Status>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) return Fail("no verdict");
  return f.get();
}

// What is left of "requests" once every channel that held its messages has
// closed: the bodies, each of them delivered again. Taken off the queue.
std::vector<std::string> LeftUnacknowledged(ClientConnection& conn) {
  auto ch = MustOpen(conn);
  if (!ch) return {};
  ConsumeFlags f;
  f.auto_ack = true;
  auto sub = ch->Consume("requests", "", f);
  EXPECT_TRUE(sub.has_value());
  std::vector<std::string> left;
  // Requeueing on a closed channel takes milliseconds: a second shows it.
  while (auto d = (*sub)->NextUntil(steady_clock::now() + 1s)) {
    EXPECT_TRUE(d->redelivered) << d->body;
    left.push_back(d->body);
  }
  (void)ch->Close();
  std::sort(left.begin(), left.end());
  return left;
}

TEST(Confirms, TheVerdictDecidesWhetherTheRequestIsAcknowledged) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  struct Transport {
    std::string url;
    DialSettings settings;
  };
  std::vector<Transport> transports = {{vh.Url(), Fast()}};
  if (env.amqps_port != 0 && !env.tls_ca.empty()) {
    DialSettings tls = Fast();
    tls.tls_ca_file = env.tls_ca;
    transports.push_back({fmt::format("amqps://guest:guest@localhost:{}/{}", env.amqps_port, vh.name()), tls});
  }
  struct Case {
    std::string name;
    bool confirm_mode;
    std::string reply_to;
    std::string want_error;  // empty: confirmed, and the request acknowledged
  };
  const Case cases[] = {
      {"reply queue", true, "replies", ""},
      // The broker confirms a message that no queue takes as soon as it has
      // routed it nowhere: a requester that is gone does not hold the request.
      {"no such queue", true, "nowhere", ""},
      {"refusing queue", true, "full", kRefused},
      {"channel not in confirm mode", false, "replies", "the channel is not in confirm mode"},
  };
  for (const Transport& t : transports) {
    auto [conn, admin] = MustLink(t.url, t.settings);
    ASSERT_TRUE(conn && admin);
    DeclareServingQueues(*admin);
    for (const Case& c : cases) {
      SCOPED_TRACE(t.url + ": " + c.name);
      ASSERT_TRUE(admin->Publish("", "requests", false, false, {}, c.name).has_value());
      auto server = MustOpen(*conn);
      if (c.confirm_mode) {
        ASSERT_TRUE(server->ConfirmSelect().has_value());
      }
      auto sub = server->Consume("requests", "", {});
      ASSERT_TRUE(sub.has_value());
      auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
      ASSERT_TRUE(d.has_value());
      EXPECT_FALSE(d->redelivered);
      auto verdict = AnswerOnConfirm(*server, c.reply_to, *d);
      Status st = Await(verdict);
      EXPECT_EQ(st ? "" : st.error().Text(), c.want_error);
      // The waiting form gets the same verdict.
      Status direct = server->PublishConfirmed("", c.reply_to, {}, "direct");
      EXPECT_EQ(direct ? "" : direct.error().Text(), c.want_error);
      ASSERT_TRUE(server->Close().has_value());
      const std::vector<std::string> want_left =
          c.want_error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.name};
      EXPECT_EQ(LeftUnacknowledged(*conn), want_left);
    }
  }
}

TEST(Confirms, ReplyWhoseConfirmNeverArrivesLeavesTheRequestToBeDeliveredAgain) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [admin_conn, admin] = MustLink(vh.Url());
  ASSERT_TRUE(admin_conn && admin);
  DeclareServingQueues(*admin);
  struct Case {
    std::string name;
    bool close_channel;  // otherwise the link is cut
    std::string want_error;
  };
  const Case cases[] = {
      {"channel closed", true, "Exception (504) Reason: \"channel/connection is not open\""},
      {"link cut", false, "Exception (501) Reason: \"connection closed unexpectedly\""},
  };
  std::uint32_t replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(admin->Publish("", "requests", false, false, {}, c.name).has_value());
    TcpProxy proxy(env.port);
    DialSettings s = Fast();
    s.rpc_timeout = 1s;  // the close-ok is held up with the confirm
    auto [conn, server] = MustLink(vh.Url(proxy.port()), s);
    ASSERT_TRUE(conn && server);
    ASSERT_TRUE(server->ConfirmSelect().has_value());
    auto sub = server->Consume("requests", "", {});
    ASSERT_TRUE(sub.has_value());
    auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
    ASSERT_TRUE(d.has_value());

    proxy.StallDownlink();
    auto verdict = AnswerOnConfirm(*server, "replies", *d);
    // The reply is written at once and the broker takes it; its confirm is
    // held up on the way back, and so is the acknowledgement of the request.
    ++replies;
    ASSERT_TRUE(Eventually(
        [&] {
          QueueFlags passive;
          passive.passive = true;
          auto info = admin->QueueDeclare("replies", passive);
          return info.has_value() && info->messages == replies;
        },
        10s));
    EXPECT_EQ(verdict.wait_for(300ms), std::future_status::timeout);
    if (c.close_channel) {
      EXPECT_FALSE(server->Close().has_value());  // no close-ok comes back either
    } else {
      proxy.Cut();
    }
    Status st = Await(verdict);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want_error);
    proxy.Cut();
    ASSERT_TRUE(conn->WaitClosedUntil(steady_clock::now() + 10s).has_value());
    EXPECT_EQ(LeftUnacknowledged(*admin_conn), std::vector<std::string>{c.name});
  }
}

TEST(Confirms, EachVerdictReachesItsOwnPublish) {
  PELORIX_REQUIRE_BROKER(env);
  TestVhost vh(env);
  auto [conn, admin] = MustLink(vh.Url());
  ASSERT_TRUE(conn && admin);
  DeclareServingQueues(*admin);
  constexpr std::size_t kRequests = 60;
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(admin->Publish("", "requests", false, false, {}, fmt::format("{:02}", i)).has_value());
  }
  auto server = MustOpen(*conn);
  ASSERT_TRUE(server->ConfirmSelect().has_value());
  auto sub = server->Consume("requests", "", {});
  ASSERT_TRUE(sub.has_value());
  std::vector<Delivery> held;
  for (std::size_t i = 0; i < kRequests; ++i) {
    auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
    ASSERT_TRUE(d.has_value()) << i;
    held.push_back(std::move(*d));
  }
  // All in flight together, so that the broker confirms several with one
  // basic.ack (multiple); every third one is refused, one at a time, and
  // plain publishes in between take sequence numbers of their own.
  std::vector<std::future<Status>> verdicts;
  std::vector<std::string> want_left;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const bool refused = i % 3 == 2;
    if (refused) want_left.push_back(held[i].body);
    verdicts.push_back(AnswerOnConfirm(*server, refused ? "full" : "replies", held[i]));
    if (i % 5 == 0) {
      ASSERT_TRUE(server->Publish("", i % 2 == 0 ? "replies" : "full", false, false, {}, "plain").has_value());
      plain += i % 2 == 0 ? 1 : 0;
    }
  }
  for (std::size_t i = 0; i < kRequests; ++i) {
    Status st = Await(verdicts[i]);
    EXPECT_EQ(st ? "" : st.error().Text(), i % 3 == 2 ? kRefused : "") << i;
  }
  ASSERT_TRUE(server->Close().has_value());
  EXPECT_EQ(LeftUnacknowledged(*conn), want_left);
  QueueFlags passive;
  passive.passive = true;
  auto replies = admin->QueueDeclare("replies", passive);
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ(replies->messages, static_cast<std::uint32_t>(kRequests - kRequests / 3 + plain));
}

TEST(ClientConnection, TlsVerifiesCertificateAndHostName) {
  PELORIX_REQUIRE_BROKER(env);
  if (env.amqps_port == 0 || env.tls_ca.empty()) GTEST_SKIP() << "no TLS listener";
  TestVhost vh(env);
  struct Case {
    std::string host;
    bool with_ca;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"localhost", true, true},
                                         {"127.0.0.1", true, false},      // the certificate names localhost only
                                         {"localhost", false, false}}) {  // the system does not trust the test CA
    SCOPED_TRACE(c.host + (c.with_ca ? " with the test CA" : " with the system roots"));
    DialSettings s = Fast();
    if (c.with_ca) s.tls_ca_file = env.tls_ca;
    auto conn =
        ClientConnection::Dial(fmt::format("amqps://guest:guest@{}:{}/{}", c.host, env.amqps_port, vh.name()), s);
    ASSERT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().Text());
    if (c.ok) {
      auto ch = MustOpen(**conn);
      ASSERT_TRUE(ch->QueueDeclare("tls", {}).has_value());
      ASSERT_TRUE(ch->Publish("", "tls", false, false, {}, std::string(300000, 'z')).has_value());
      auto sub = ch->Consume("tls", "", {});
      auto d = (*sub)->NextUntil(steady_clock::now() + 10s);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->body.size(), 300000u);
    } else {
      EXPECT_EQ(conn.error().Text(),
                fmt::format("connect {}:{}: SSL peer cert verification failed", c.host, env.amqps_port));
    }
  }
}

}  // namespace
}  // namespace pelorix::platform::amqp

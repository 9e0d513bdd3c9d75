// The real agent on a three-node RabbitMQ cluster (scripts/rabbitmq-cluster)
// with quorum queues: the cluster's virtual host whose default queue type is
// quorum, a core service on 127.0.0.1, stub lsusb and lpr, and a requester
// (load.h) that keeps the box's main queue busy with "version" requests while
// nodes stop, restart and drop the box's link. Each test prints what it
// measured.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_run.h"
#include "base/log.h"
#include "base/version.h"
#include "broker/broker.h"
#include "cluster_env.h"
#include "fake_core.h"
#include "load.h"
#include "support/broker_env.h"
#include "support/test_client.h"

namespace pelorix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the box announces in its client properties.
constexpr char kBoxProduct[] = "Pelorix";
// One request every 20 ms: a gap of a second is fifty requests waiting.
constexpr milliseconds kInterval{20};

const std::string kVersionReply = "v" + std::string(kVersion) + "\n";

// The cluster's quorum virtual host, a core service and the agent under test,
// wired together; and the test's own presence checks. The tests run one at a
// time; each has queues of its own (its box id), deleted before and after it.
struct ClusterRig {
  // The presence checks of missing queues would fill the test's output.
  LogCapture quiet;
  const ClusterEnv& env;
  const std::vector<std::string> queues;
  FakeCore core;
  AgentRun run;
  // The test's own view of the broker, on any node that runs.
  std::shared_ptr<broker::Connection> watcher;

  ClusterRig(const ClusterEnv& e, std::vector<std::string> owned) : env(e), queues(std::move(owned)) {
    DeleteQueues();
    run.ReachCore(core);
    for (int port : env.ports) run.Forward(port);
    broker::Options options;
    options.pause = 200ms;
    options.dial.product = "pelorix-cluster-test";
    auto dialed = broker::Connection::Dial(Urls({0, 1, 2}), options);
    EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().Text());
    if (dialed) watcher = *dialed;
  }
  ~ClusterRig() {
    if (watcher) (void)watcher->Close();
    // Stopped first: a server would declare its queue again.
    if (run.Running()) run.Stop(SIGKILL, 5s);
    DeleteQueues();
  }

  // Those of a test that ended half-way too: a quorum queue keeps its
  // requests, and each costs the nodes some work while it exists.
  void DeleteQueues() { EXPECT_TRUE(Delete(queues)); }
  bool Delete(const std::vector<std::string>& names) {
    auto conn = platform::amqp::ClientConnection::Dial(env.urls.at(0) + env.vhost, {});
    if (!conn) {
      ADD_FAILURE() << "cannot delete queues: " << conn.error().Text();
      return false;
    }
    auto ch = (*conn)->OpenChannel();
    if (!ch) {
      ADD_FAILURE() << "cannot delete queues: " << ch.error().Text();
      return false;
    }
    bool all = true;
    for (const auto& q : names) {
      auto deleted = (*ch)->QueueDelete(q);
      EXPECT_TRUE(deleted.has_value()) << q << ": " << deleted.error().Text();
      all = all && deleted.has_value();
    }
    (void)(*conn)->Close();
    return all;
  }

  // The virtual host on node `node`.
  std::string Url(std::size_t node) const { return env.urls.at(node) + env.vhost; }
  // A connection string naming these nodes, in this order.
  std::string Urls(const std::vector<std::size_t>& nodes) const {
    std::string out;
    for (std::size_t n : nodes) out += (out.empty() ? "" : ",") + Url(n);
    return out;
  }
  std::vector<std::string> UrlList(const std::vector<std::size_t>& nodes) const {
    std::vector<std::string> out;
    for (std::size_t n : nodes) out.push_back(Url(n));
    return out;
  }

  // A complete configuration: the agent only has to connect.
  void Enrolled(const std::string& pelorixId, const std::string& conn, const std::string& peripherals) {
    run.tmp().Write("work/pelorix.conf", ConfFile("device-1", "AC-1234", pelorixId, conn, peripherals, "tok-1"));
  }
  bool Served(const std::string& queue) { return watcher && broker::IsConnectedToMessageQueue(*watcher, queue); }
  // Asked with a passive declare: in milliseconds, where a listing through
  // rabbitmqctl takes seconds on a busy machine.
  bool Exists(const std::string& queue) { return !watcher || watcher->QueueExists(queue); }
  bool WaitServed(const std::string& queue, milliseconds limit) {
    return Eventually([&] { return Served(queue); }, limit, 50ms);
  }

  // The queues of the test's virtual host, asked of node `node`.
  std::vector<QueueRow> Queues(std::size_t node) {
    auto rows = ListQueues(env, node, env.vhost);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
    return rows ? *rows : std::vector<QueueRow>{};
  }
  // The consumers of the test's virtual host by queue, as node `node` lists them.
  std::map<std::string, int> Consumers(std::size_t node) {
    auto by_queue = ConsumersByQueue(env, node, env.vhost);
    EXPECT_TRUE(by_queue.has_value()) << (by_queue ? "" : by_queue.error().Text());
    return by_queue ? *by_queue : std::map<std::string, int>{};
  }
  // The box's connections as node `node` lists them.
  std::vector<ConnectionRow> BoxConnections(std::size_t node) {
    std::vector<ConnectionRow> box;
    auto rows = ListConnections(env, node, env.vhost);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
    if (!rows) return box;
    for (const auto& r : *rows) {
      if (r.product == kBoxProduct) box.push_back(r);
    }
    return box;
  }
  // The node the box is connected to, when it has exactly one connection.
  std::optional<std::size_t> BoxNode(std::size_t ask) {
    const auto box = BoxConnections(ask);
    if (box.size() != 1) return std::nullopt;
    return env.IndexOf(box[0].node);
  }

  // The repairs the box logged: "Broker connection back after N ms".
  std::vector<std::string> Repairs() const {
    std::vector<std::string> out;
    for (const auto& line : run.Lines()) {
      if (line.starts_with("Broker connection lost: ") || line.starts_with("Broker connection back after ")) {
        out.push_back(line);
      }
    }
    return out;
  }
};

void Print(const char* test, const LoadFigures& f) { std::printf("%s: %s\n", test, f.Summary().c_str()); }

// Any node but those given.
std::size_t OtherNode(std::initializer_list<std::size_t> taken) {
  for (std::size_t n = 0; n < 3; ++n) {
    if (std::find(taken.begin(), taken.end(), n) == taken.end()) return n;
  }
  return 0;
}

// On a quorum virtual host, the box's queues (main and printer) are quorum
// queues with a member on every node, each with the box as its one consumer,
// and the main queue answers.
TEST(Cluster, BoxQueuesAreQuorumQueuesOnEveryNode) {
  PELORIX_REQUIRE_CLUSTER(env);
  ClusterRig s(env, {"31-main", "31-0fe6-811e", "replies-31"});
  s.Enrolled("31", s.Url(0), "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  s.run.Start();
  ASSERT_TRUE(s.WaitServed("31-main", kPassLimit)) << s.run.Log();
  ASSERT_TRUE(s.WaitServed("31-0fe6-811e", 2 * kPassLimit)) << s.run.Log();

  std::vector<std::string> nodes = env.nodes;
  std::sort(nodes.begin(), nodes.end());
  const auto rows = s.Queues(1);
  const auto consumers = s.Consumers(1);
  for (const std::string queue : {"31-main", "31-0fe6-811e"}) {
    SCOPED_TRACE(queue);
    const auto row = FindQueue(rows, queue);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->type, "quorum");
    std::vector<std::string> members = row->members;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, nodes);
    EXPECT_EQ(consumers.contains(queue) ? consumers.at(queue) : 0, 1);
    std::printf("%s: type %s, leader %s, %zu members\n", queue.c_str(), row->type.c_str(), row->leader.c_str(),
                row->members.size());
  }

  TestClient client(s.Url(2), "replies-31");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("31-main", "version", "v-1"));
  auto reply = client.NextReply(10s);
  ASSERT_TRUE(reply.has_value()) << s.run.Log();
  EXPECT_EQ(reply->properties.correlation_id, "v-1");
  EXPECT_EQ(reply->body, kVersionReply);
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The node that leads the box's main queue stops (and comes back) while a
// requester keeps sending: the box, connected to another node, keeps its
// subscription; a follower takes over at once.
TEST(Cluster, LeaderNodeStopsWithoutAGapOrALostRequest) {
  PELORIX_REQUIRE_CLUSTER(env);
  ClusterRig s(env, {"32-main", "replies-32", "replies-32-declarer"});
  const std::string queue = "32-main";
  // Declared first over node 2: a quorum queue's leader starts on the node
  // of the connection that declares it. The box comes to node 1.
  {
    TestClient declarer(s.Url(1), "replies-32-declarer");
    ASSERT_TRUE(declarer.ok());
    ASSERT_TRUE(declarer.Declare(queue, true, "").has_value());
  }
  const auto row = FindQueue(s.Queues(0), queue);
  ASSERT_TRUE(row.has_value());
  const auto leader = env.IndexOf(row->leader);
  ASSERT_TRUE(leader.has_value()) << row->leader;
  ASSERT_NE(*leader, 0u) << "the leader is on the box's node";
  s.Enrolled("32", s.Url(0), "");
  s.run.Start();
  ASSERT_TRUE(s.WaitServed(queue, kPassLimit)) << s.run.Log();

  const std::size_t requester = OtherNode({0, *leader});
  Load load(s.UrlList({requester}), queue, "version", kVersionReply, "replies-32", kInterval);
  ASSERT_TRUE(load.Start());
  ASSERT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();
  {
    StoppedNode stopped(env, *leader);
    // Served on while the node is down, and while it comes back.
    EXPECT_TRUE(load.WaitReplies(100, 10s)) << s.run.Log();
    EXPECT_TRUE(stopped.Restart());
  }
  EXPECT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();
  const LoadFigures f = load.Finish(15s, 1s);
  Print("leader node stopped", f);
  const auto after = FindQueue(s.Queues(0), queue);
  if (after) std::printf("leader before: %s, after: %s\n", row->leader.c_str(), after->leader.c_str());

  EXPECT_GT(f.confirmed, 100);
  EXPECT_EQ(f.lost, 0) << f.Summary();
  EXPECT_EQ(f.wrong, 0) << f.Summary();
  EXPECT_EQ(f.doubled, 0) << f.Summary();
  EXPECT_LT(f.max_gap, 1s) << f.Summary();
  EXPECT_TRUE(s.Repairs().empty()) << "the box's own link stays up\n" << s.run.Log();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The node the box is connected to stops: the box dials the next broker of
// its connection string after its re-dial pause and is served again there.
// A "version" whose reply went out but was not confirmed when the link
// died is answered again (counted; at most one, with prefetch 1).
TEST(Cluster, ConnectedNodeStopsAndTheBoxIsServedAgainOnAnother) {
  PELORIX_REQUIRE_CLUSTER(env);
  ClusterRig s(env, {"33-main", "replies-33"});
  const std::string queue = "33-main";
  s.Enrolled("33", s.Urls({0, 1, 2}), "");
  s.run.Start();
  ASSERT_TRUE(s.WaitServed(queue, kPassLimit)) << s.run.Log();
  const auto boxNode = s.BoxNode(1);
  ASSERT_TRUE(boxNode.has_value());

  Load load(s.UrlList({OtherNode({*boxNode})}), queue, "version", kVersionReply, "replies-33", kInterval);
  ASSERT_TRUE(load.Start());
  ASSERT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();
  StoppedNode stopped(env, *boxNode);
  const auto stoppedAt = Clock::now();
  ASSERT_TRUE(load.WaitReplies(1, 20s)) << s.run.Log();
  const auto servedAgain = Clock::now();
  EXPECT_TRUE(load.WaitReplies(50, 10s)) << s.run.Log();
  const LoadFigures f = load.Finish(15s, 1s);
  Print("connected node stopped", f);
  std::printf("first reply %lld ms after stop_app returned\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(servedAgain - stoppedAt).count()));
  for (const auto& line : s.Repairs()) std::printf("box: %s\n", line.c_str());

  EXPECT_EQ(f.lost, 0) << f.Summary();
  EXPECT_EQ(f.wrong, 0) << f.Summary();
  EXPECT_LE(f.doubled, 1) << f.Summary();
  EXPECT_LT(f.max_gap, 7s) << f.Summary();
  const auto now = s.BoxNode(OtherNode({*boxNode}));
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, *boxNode);
  EXPECT_TRUE(stopped.Restart());
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// Every node restarts in turn, each once the one before is back in every
// queue; the box and the requester follow the nodes that run. Nothing the
// broker confirmed goes unanswered.
TEST(Cluster, RollingRestartLosesNoRequest) {
  PELORIX_REQUIRE_CLUSTER(env);
  ClusterRig s(env, {"34-main", "replies-34"});
  const std::string queue = "34-main";
  s.Enrolled("34", s.Urls({0, 1, 2}), "");
  s.run.Start();
  ASSERT_TRUE(s.WaitServed(queue, kPassLimit)) << s.run.Log();

  Load load(s.UrlList({1, 2, 0}), queue, "version", kVersionReply, "replies-34", kInterval);
  ASSERT_TRUE(load.Start());
  ASSERT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();
  for (std::size_t node = 0; node < 3; ++node) {
    SCOPED_TRACE(node);
    {
      StoppedNode stopped(env, node);
      ASSERT_TRUE(stopped.Restart());
    }
    ASSERT_TRUE(WaitAllMembersOnline(env, node, env.vhost, 30s));
    ASSERT_TRUE(load.WaitReplies(20, 15s)) << s.run.Log();
  }
  const LoadFigures f = load.Finish(20s, 1s);
  Print("rolling restart", f);
  for (const auto& line : s.Repairs()) std::printf("box: %s\n", line.c_str());

  EXPECT_GT(f.confirmed, 100);
  EXPECT_EQ(f.lost, 0) << f.Summary();
  EXPECT_EQ(f.wrong, 0) << f.Summary();
  // A reply caught between its publish and its confirm by each lost link of
  // the box comes again.
  EXPECT_LE(f.doubled, static_cast<int>(s.Repairs().size())) << f.Summary();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

// The broker cancels the printer queue's subscription (the queue deleted),
// then closes the box's connection again and again, each time soon after the
// box is back: the box never holds two consumers on one queue, ends with one
// connection and one consumer per queue, and starts no second server.
TEST(Cluster, RepeatedLinkFaultsNeverLeaveTwoConsumersOnAQueue) {
  PELORIX_REQUIRE_CLUSTER(env);
  const std::vector<std::string> queues = {"35-main", "35-0fe6-811e"};
  ClusterRig s(env, {"35-main", "35-0fe6-811e", "replies-35"});
  s.Enrolled("35", s.Urls({0, 1, 2}), "0fe6811e");
  s.run.tools().SetPresent({"0fe6:811e"});
  s.run.Start();
  ASSERT_TRUE(s.WaitServed(queues[0], kPassLimit)) << s.run.Log();
  ASSERT_TRUE(s.WaitServed(queues[1], 2 * kPassLimit)) << s.run.Log();

  Load load(s.UrlList({2, 1, 0}), queues[0], "version", kVersionReply, "replies-35", kInterval);
  ASSERT_TRUE(load.Start());
  ASSERT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();

  // The subscriptions as the channels hold them, at once.
  int mostConsumers = 0;
  const auto sample = [&] {
    const auto consumers = s.Consumers(1);
    for (const auto& q : queues) {
      const int n = consumers.contains(q) ? consumers.at(q) : 0;
      mostConsumers = std::max(mostConsumers, n);
      EXPECT_LE(n, 1) << q;
    }
    return consumers;
  };
  // The printer queue deleted under the box: the broker cancels the
  // subscription on a link that stays up, and the server subscribes again
  // (declaring the queue) after its pause; the passes meanwhile start no
  // second server. RabbitMQ 3.10 sometimes sends no basic.cancel for a
  // deleted quorum queue (and keeps the consumer tag on its channel; seen
  // with a bare client too): the box, which learns of a cancel only from
  // the broker, then stays subscribed to nothing until its link is repaired
  // (the faults below). That is printed, not failed.
  // Its absence is seen through the broker's own protocol: the box declares
  // the queue again after its 5 s pause, and a listing that starts the
  // rabbitmqctl tool may take longer than that under load.
  ASSERT_TRUE(s.Delete({queues[1]}));
  ASSERT_TRUE(Eventually([&] { return !s.Exists(queues[1]); }, 2s, 20ms)) << s.run.Log();
  if (!Eventually([&] { return sample().contains(queues[1]); }, 12s, 100ms)) {
    std::printf("the printer queue is not back 12 s after its deletion: no cancel from the broker\n");
  }

  constexpr int kFaults = 2;
  for (int fault = 0; fault < kFaults; ++fault) {
    SCOPED_TRACE(fault);
    // Closed again soon after the box has connected again and subscribed.
    std::vector<ConnectionRow> box;
    ASSERT_TRUE(Eventually([&] { return !(box = s.BoxConnections(1)).empty(); }, 20s, 100ms)) << s.run.Log();
    EXPECT_EQ(box.size(), 1u);
    sample();
    for (const auto& c : box) ASSERT_TRUE(CloseConnection(env, 1, c.pid).has_value());
  }
  // Served again: one consumer per queue, one connection, and it stays so;
  // the queues' own statistics (made every few seconds) end up saying so too.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto consumers = sample();
        return std::all_of(queues.begin(), queues.end(), [&](const std::string& q) { return consumers.contains(q); });
      },
      20s, 200ms))
      << s.run.Log();
  sample();
  EXPECT_TRUE(Eventually(
      [&] {
        const auto rows = s.Queues(1);
        return std::all_of(queues.begin(), queues.end(), [&](const std::string& q) {
          const auto row = FindQueue(rows, q);
          return row && row->consumers == 1;
        });
      },
      15s, 500ms));
  EXPECT_EQ(s.BoxConnections(1).size(), 1u);
  ASSERT_TRUE(load.WaitReplies(20, 10s)) << s.run.Log();
  const LoadFigures f = load.Finish(15s, 1s);
  Print("repeated link faults", f);
  std::printf("most consumers seen on one queue: %d\n", mostConsumers);
  for (const auto& line : s.Repairs()) std::printf("box: %s\n", line.c_str());

  EXPECT_EQ(mostConsumers, 1);
  EXPECT_EQ(f.lost, 0) << f.Summary();
  EXPECT_EQ(f.wrong, 0) << f.Summary();
  EXPECT_LE(f.doubled, kFaults) << f.Summary();
  for (const auto& q : queues) EXPECT_EQ(s.run.Count("Open queue: " + q), 1) << q << "\n" << s.run.Log();
  EXPECT_EQ(s.run.Stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace pelorix::testing

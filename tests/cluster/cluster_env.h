#pragma once

// What cluster tests need from the three private nodes that
// scripts/rabbitmq-cluster starts: their URLs and names, rabbitmqctl against
// any of them, and the broker's own view of a virtual host's queues and
// connections.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorix::testing {

struct ClusterEnv {
  // amqp://guest:guest@127.0.0.1:PORT/ of each node.
  std::vector<std::string> urls;
  std::vector<int> ports;
  // Node names, in the order of `urls`.
  std::vector<std::string> nodes;
  // rabbitmqctl wrapper (against node 1 unless given -n).
  std::string ctl;
  // The virtual host the script made, its default queue type quorum (a name
  // that needs no escape in a URL).
  std::string vhost;

  // nullopt when PELORIX_TEST_CLUSTER_URLS is not set.
  static std::optional<ClusterEnv> Get();

  // The index of `name` in `nodes`; nullopt for another name.
  std::optional<std::size_t> IndexOf(const std::string& name) const;

  // rabbitmqctl -q against node `node`; its standard output.
  Expected<std::string> Ctl(std::size_t node, std::vector<std::string> args) const;
  // Stops / starts the broker application of node `node`: clients see a
  // broker restart; its Erlang VM stays up. Start returns once it accepts
  // connections again.
  Status StopApp(std::size_t node) const;
  Status StartApp(std::size_t node) const;
};

// Skips the current test when no cluster is configured.
#define PELORIX_REQUIRE_CLUSTER(env_var)                                      \
  auto env_var##_opt = ::pelorix::testing::ClusterEnv::Get();                 \
  if (!env_var##_opt) GTEST_SKIP() << "PELORIX_TEST_CLUSTER_URLS is not set"; \
  const ::pelorix::testing::ClusterEnv& env_var = *env_var##_opt

// One queue as the broker lists it.
struct QueueRow {
  std::string name;
  std::string type;
  std::string leader;                // quorum queues only
  std::vector<std::string> members;  // quorum queues only
  std::vector<std::string> online;   // members running, quorum queues only
  int consumers = 0;
  int ready = 0;
  int unacknowledged = 0;
};
// The queues of `vhost`, asked of node `node`.
Expected<std::vector<QueueRow>> ListQueues(const ClusterEnv& env, std::size_t node, const std::string& vhost);
std::optional<QueueRow> FindQueue(const std::vector<QueueRow>& rows, const std::string& name);

// One client connection as the broker lists it.
struct ConnectionRow {
  std::string pid;
  std::string node;     // the node it is connected to
  std::string product;  // what the client announced
};
Expected<std::vector<ConnectionRow>> ListConnections(const ClusterEnv& env, std::size_t node, const std::string& vhost);
// The consumers of `vhost` by queue, as node `node` lists the channels'
// subscriptions (list_consumers): at once, where list_queues shows a quorum
// queue's consumers from statistics made every few seconds.
Expected<std::map<std::string, int>> ConsumersByQueue(const ClusterEnv& env, std::size_t node,
                                                      const std::string& vhost);
// Closes the connection `pid` from the broker's side.
Status CloseConnection(const ClusterEnv& env, std::size_t node, const std::string& pid);

// A node whose broker application this test stopped: started again when
// this ends (also when the test failed half-way), so that the next test finds
// the whole cluster.
class StoppedNode {
 public:
  StoppedNode(const ClusterEnv& env, std::size_t node);
  ~StoppedNode();
  StoppedNode(const StoppedNode&) = delete;
  StoppedNode& operator=(const StoppedNode&) = delete;
  // Starts it now; false (with the failure recorded) when it did not start.
  bool Restart();

 private:
  const ClusterEnv& env_;
  const std::size_t node_;
  bool stopped_ = false;
};

// Waits until every queue of `vhost` has all three members online.
bool WaitAllMembersOnline(const ClusterEnv& env, std::size_t node, const std::string& vhost,
                          std::chrono::milliseconds limit);

}  // namespace pelorix::testing

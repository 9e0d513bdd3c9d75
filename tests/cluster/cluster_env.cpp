#include "cluster_env.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <sstream>

#include "eventually.h"
#include "platform/process/process.h"

namespace pelorix::testing {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The port of amqp://user:password@host:PORT/...
int PortOf(const std::string& url) {
  const std::string rest = url.substr(url.find('@') + 1);
  const auto colon = rest.find(':');
  return std::stoi(rest.substr(colon + 1, rest.find('/') - colon - 1));
}

std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return {};
  const auto& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

int Number(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) return 0;
  return j[key].get<int>();
}

std::vector<std::string> Names(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key]) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

Expected<nlohmann::json> CtlJson(const ClusterEnv& env, std::size_t node, std::vector<std::string> args) {
  args.insert(args.end(), {"--formatter", "json"});
  auto out = env.Ctl(node, std::move(args));
  if (!out) return std::unexpected(out.error());
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail("rabbitmqctl printed no JSON list: " + *out);
  return j;
}

}  // namespace

std::optional<ClusterEnv> ClusterEnv::Get() {
  ClusterEnv env;
  env.urls = Words(Getenv("PELORIX_TEST_CLUSTER_URLS"));
  if (env.urls.empty()) return std::nullopt;
  for (const auto& u : env.urls) env.ports.push_back(PortOf(u));
  env.nodes = Words(Getenv("PELORIX_TEST_CLUSTER_NODES"));
  env.ctl = Getenv("PELORIX_TEST_CLUSTER_RABBITMQCTL");
  env.vhost = Getenv("PELORIX_TEST_CLUSTER_VHOST");
  if (env.nodes.size() != env.urls.size() || env.ctl.empty() || env.vhost.empty()) {
    ADD_FAILURE() << "PELORIX_TEST_CLUSTER_URLS is set, but PELORIX_TEST_CLUSTER_NODES does not name a node for "
                     "each URL, or PELORIX_TEST_CLUSTER_RABBITMQCTL or PELORIX_TEST_CLUSTER_VHOST is not set";
    return std::nullopt;
  }
  return env;
}

std::optional<std::size_t> ClusterEnv::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] == name) return i;
  }
  return std::nullopt;
}

Expected<std::string> ClusterEnv::Ctl(std::size_t node, std::vector<std::string> args) const {
  std::vector<std::string> argv{ctl, "-n", nodes.at(node), "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.capture_stderr = true;
  opts.timeout = std::chrono::milliseconds(120000);
  auto r = platform::RunProcess(argv, opts);
  if (!r) return std::unexpected(r.error());
  if (!r->Success()) {
    return Fail(fmt::format("rabbitmqctl -n {} {}: {} {}", nodes.at(node), args.front(), r->StatusText(), r->err));
  }
  return r->out;
}

Status ClusterEnv::StopApp(std::size_t node) const {
  auto r = Ctl(node, {"stop_app"});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status ClusterEnv::StartApp(std::size_t node) const {
  auto r = Ctl(node, {"start_app"});
  if (r) r = Ctl(node, {"await_startup", "--timeout", "60"});
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<std::vector<QueueRow>> ListQueues(const ClusterEnv& env, std::size_t node, const std::string& vhost) {
  auto j = CtlJson(env, node,
                   {"list_queues", "-p", vhost, "name", "type", "leader", "members", "online", "consumers",
                    "messages_ready", "messages_unacknowledged"});
  if (!j) return std::unexpected(j.error());
  std::vector<QueueRow> rows;
  for (const auto& q : *j) {
    rows.push_back(QueueRow{.name = Text(q, "name"),
                            .type = Text(q, "type"),
                            .leader = Text(q, "leader"),
                            .members = Names(q, "members"),
                            .online = Names(q, "online"),
                            .consumers = Number(q, "consumers"),
                            .ready = Number(q, "messages_ready"),
                            .unacknowledged = Number(q, "messages_unacknowledged")});
  }
  return rows;
}

std::optional<QueueRow> FindQueue(const std::vector<QueueRow>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

Expected<std::vector<ConnectionRow>> ListConnections(const ClusterEnv& env, std::size_t node,
                                                     const std::string& vhost) {
  // The table: the JSON form of a pid is not one that close_connection takes.
  auto out = env.Ctl(node, {"--no-table-headers", "list_connections", "-p", vhost, "pid", "port", "client_properties"});
  if (!out) return std::unexpected(out.error());
  std::vector<ConnectionRow> rows;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    // <node.N.N.N> TAB port TAB [{"product","..."},...]
    const auto tab = line.find('\t');
    const auto tab2 = line.find('\t', tab + 1);
    if (tab == std::string::npos || tab2 == std::string::npos) continue;
    ConnectionRow row{.pid = line.substr(0, tab), .node = {}, .product = {}};
    // The listener's port tells the node.
    const std::string port = line.substr(tab + 1, tab2 - tab - 1);
    for (std::size_t i = 0; i < env.ports.size(); ++i) {
      if (port == std::to_string(env.ports[i])) row.node = env.nodes[i];
    }
    const std::string key = "{\"product\",\"";
    if (const auto at = line.find(key, tab2); at != std::string::npos) {
      const auto from = at + key.size();
      row.product = line.substr(from, line.find('"', from) - from);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The consumers of `vhost`, by queue, as the channels hold them (list_queues
// counts those of a quorum queue from statistics made every few seconds).
Expected<std::map<std::string, int>> ConsumersByQueue(const ClusterEnv& env, std::size_t node,
                                                      const std::string& vhost) {
  auto out = env.Ctl(node, {"--no-table-headers", "list_consumers", "-p", vhost, "queue_name", "channel_pid"});
  if (!out) return std::unexpected(out.error());
  std::map<std::string, int> by_queue;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) ++by_queue[line.substr(0, tab)];
  }
  return by_queue;
}

Status CloseConnection(const ClusterEnv& env, std::size_t node, const std::string& pid) {
  auto r = env.Ctl(node, {"close_connection", pid, "closed by the cluster test"});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoppedNode::StoppedNode(const ClusterEnv& env, std::size_t node) : env_(env), node_(node) {
  Status st = env_.StopApp(node_);
  if (!st) {
    ADD_FAILURE() << st.error().Text();
    // Whatever state it was left in, it is started again.
  }
  stopped_ = true;
}

StoppedNode::~StoppedNode() { (void)Restart(); }

bool StoppedNode::Restart() {
  if (!stopped_) return true;
  stopped_ = false;
  Status st = env_.StartApp(node_);
  if (!st) ADD_FAILURE() << st.error().Text();
  return st.has_value();
}

bool WaitAllMembersOnline(const ClusterEnv& env, std::size_t node, const std::string& vhost,
                          std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        auto rows = ListQueues(env, node, vhost);
        if (!rows) return false;
        for (const auto& r : *rows) {
          if (r.type == "quorum" && r.online.size() != env.nodes.size()) return false;
        }
        return true;
      },
      limit, std::chrono::milliseconds(200));
}

}  // namespace pelorix::testing

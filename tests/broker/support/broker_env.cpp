#include "support/broker_env.h"

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process/process.h"

namespace pelorix::testing {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// host and port of http://HOST:PORT/
std::pair<std::string, int> HostPort(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

httplib::Client Client(const BrokerEnv& env) {
  auto [host, port] = HostPort(env.mgmt_url);
  httplib::Client c(host, port);
  c.set_basic_auth("guest", "guest");
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  return c;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::optional<BrokerEnv> BrokerEnv::Get() {
  BrokerEnv env;
  env.url = Getenv("PELORIX_TEST_AMQP_URL");
  if (env.url.empty()) return std::nullopt;
  const std::string port = Getenv("PELORIX_TEST_AMQP_PORT");
  env.port = port.empty() ? 5672 : std::stoi(port);
  const std::string amqps = Getenv("PELORIX_TEST_AMQPS_PORT");
  env.amqps_port = amqps.empty() ? 0 : std::stoi(amqps);
  env.tls_ca = Getenv("PELORIX_TEST_TLS_CA");
  env.ctl = Getenv("PELORIX_TEST_RABBITMQCTL");
  env.mgmt_url = Getenv("PELORIX_TEST_RABBITMQ_MGMT_URL");
  return env;
}

Expected<nlohmann::json> MgmtGet(const BrokerEnv& env, const std::string& path) {
  auto c = Client(env);
  auto res = c.Get(("/api/" + path).c_str());
  if (!res) return Fail(fmt::format("GET {}: {}", path, httplib::to_string(res.error())));
  if (res->status != 200) return Fail(fmt::format("GET {}: HTTP {} {}", path, res->status, res->body));
  return nlohmann::json::parse(res->body);
}

Status MgmtPut(const BrokerEnv& env, const std::string& path, const std::string& body) {
  auto c = Client(env);
  auto res = c.Put(("/api/" + path).c_str(), body, "application/json");
  if (!res) return Fail(fmt::format("PUT {}: {}", path, httplib::to_string(res.error())));
  if (res->status / 100 != 2) return Fail(fmt::format("PUT {}: HTTP {} {}", path, res->status, res->body));
  return {};
}

Status MgmtDelete(const BrokerEnv& env, const std::string& path) {
  auto c = Client(env);
  auto res = c.Delete(("/api/" + path).c_str());
  if (!res) return Fail(fmt::format("DELETE {}: {}", path, httplib::to_string(res.error())));
  if (res->status / 100 != 2 && res->status != 404) {
    return Fail(fmt::format("DELETE {}: HTTP {} {}", path, res->status, res->body));
  }
  return {};
}

Expected<std::string> Ctl(const BrokerEnv& env, const std::vector<std::string>& args) {
  if (env.ctl.empty()) return Fail("PELORIX_TEST_RABBITMQCTL is not set");
  std::vector<std::string> argv{env.ctl};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.capture_stderr = true;
  opts.timeout = std::chrono::milliseconds(120000);
  auto r = platform::RunProcess(argv, opts);
  if (!r) return std::unexpected(r.error());
  if (!r->Success()) return Fail(fmt::format("rabbitmqctl {}: {} {}", args.front(), r->StatusText(), r->err));
  return r->out;
}

// ---------------------------------------------------------------------------

namespace {

// A vhost name of its own for the running test.
std::string VhostName() {
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info != nullptr ? std::string(info->name()) : "test";
  for (char& c : test) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return fmt::format("t-{}-{:08x}", test.substr(0, 40), rd());
}

}  // namespace

TestVhost::TestVhost(const BrokerEnv& env, const std::string& default_queue_type) : env_(env), name_(VhostName()) {
  // The management API of 3.10 takes no default queue type; rabbitmqctl does.
  auto r = Ctl(env_, {"-q", "add_vhost", name_, "--default-queue-type", default_queue_type});
  if (r) r = Ctl(env_, {"-q", "set_permissions", "-p", name_, "guest", ".*", ".*", ".*"});
  if (!r) ADD_FAILURE() << r.error().Text();
}

Expected<std::string> TestVhost::QueueType(const std::string& queue) const {
  if (!env_.mgmt_url.empty()) {
    auto q = MgmtGet(env_, fmt::format("queues/{}/{}", Escape(name_), Escape(queue)));
    if (!q) return std::unexpected(q.error());
    if (!q->contains("type") || !(*q)["type"].is_string()) return Fail("no type for queue " + queue);
    return (*q)["type"].get<std::string>();
  }
  auto r = Ctl(env_, {"-q", "--no-table-headers", "list_queues", "-p", name_, "name", "type"});
  if (!r) return std::unexpected(r.error());
  std::istringstream in(*r);
  std::string name, type;
  while (in >> name >> type) {
    if (name == queue) return type;
  }
  return Fail("no queue " + queue);
}

TestVhost::TestVhost(const BrokerEnv& env) : env_(env), name_(VhostName()) {
  if (!env_.mgmt_url.empty()) {
    Status st = MgmtPut(env_, "vhosts/" + Escape(name_), "{}");
    if (st) {
      st = MgmtPut(env_, fmt::format("permissions/{}/guest", Escape(name_)),
                   R"({"configure":".*","write":".*","read":".*"})");
    }
    if (!st) ADD_FAILURE() << st.error().Text();
    return;
  }
  auto r = Ctl(env_, {"-q", "add_vhost", name_});
  if (r) r = Ctl(env_, {"-q", "set_permissions", "-p", name_, "guest", ".*", ".*", ".*"});
  if (!r) ADD_FAILURE() << r.error().Text();
}

TestVhost::~TestVhost() {
  if (!env_.mgmt_url.empty()) {
    (void)MgmtDelete(env_, "vhosts/" + Escape(name_));
  } else {
    (void)Ctl(env_, {"-q", "delete_vhost", name_});
  }
}

std::string TestVhost::Url() const { return Url(env_.port); }

std::string TestVhost::Url(int port) const {
  return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", port, Escape(name_));
}

int TestVhost::Channels() const {
  auto j = MgmtGet(env_, fmt::format("vhosts/{}/channels", Escape(name_)));
  return j ? static_cast<int>(j->size()) : -1;
}

int TestVhost::Connections() const {
  auto j = MgmtGet(env_, fmt::format("vhosts/{}/connections", Escape(name_)));
  return j ? static_cast<int>(j->size()) : -1;
}

Status TestVhost::CloseConnections(const std::string& reason, const std::string& product) const {
  if (env_.mgmt_url.empty()) {
    if (!product.empty()) return Fail("closing connections by product needs the management API");
    auto r = Ctl(env_, {"-q", "close_all_connections", "-p", name_, reason});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto list = MgmtGet(env_, fmt::format("vhosts/{}/connections", Escape(name_)));
  if (!list) return std::unexpected(list.error());
  for (const auto& c : *list) {
    if (!product.empty() && c.value("client_properties", nlohmann::json::object()).value("product", "") != product) {
      continue;
    }
    auto client = Client(env_);
    httplib::Headers headers{{"X-Reason", reason}};
    auto res = client.Delete(("/api/connections/" + Escape(c["name"].get<std::string>())).c_str(), headers);
    if (!res || res->status / 100 != 2) return Fail("closing a connection failed");
  }
  return {};
}

bool TestVhost::WaitSettled(const std::string& queue, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        auto counts = QueueCounts(queue);
        return counts && (*counts)[0] == 0 && (*counts)[1] == 0;
      },
      timeout, std::chrono::milliseconds(100));
}

Expected<std::vector<int>> TestVhost::QueueCounts(const std::string& queue) const {
  if (env_.mgmt_url.empty()) {
    auto r = Ctl(env_, {"-q", "--no-table-headers", "list_queues", "-p", name_, "name", "messages_ready",
                        "messages_unacknowledged", "consumers"});
    if (!r) return std::unexpected(r.error());
    std::istringstream in(*r);
    std::string name;
    int ready = 0, unacked = 0, consumers = 0;
    while (in >> name >> ready >> unacked >> consumers) {
      if (name == queue) return std::vector<int>{ready, unacked, consumers};
    }
    return Fail("no queue " + queue);
  }
  auto q = MgmtGet(env_, fmt::format("queues/{}/{}", Escape(name_), Escape(queue)));
  if (!q) return std::unexpected(q.error());
  auto num = [&](const char* key) { return q->contains(key) ? (*q)[key].get<int>() : -1; };
  return std::vector<int>{num("messages_ready"), num("messages_unacknowledged"), num("consumers")};
}

// ---------------------------------------------------------------------------

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace pelorix::testing

#include "core_sim.h"

#include <httplib.h>

#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include <fmt/format.h>

namespace pelorix::tools {
namespace {

using nlohmann::json;

std::string RandomText(std::string_view alphabet, std::size_t length) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(rng)];
  return out;
}

std::string NewDeviceIdentifier() {
  constexpr std::string_view hex = "0123456789abcdef";
  return RandomText(hex, 8) + "-" + RandomText(hex, 4) + "-4" + RandomText(hex, 3) + "-" + RandomText("89ab", 1) +
         RandomText(hex, 3) + "-" + RandomText(hex, 12);
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool ParseId(const std::string& text, std::int64_t& id) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  return ec == std::errc() && ptr == end;
}

// "Bearer <token>" from the Authorization header, or "".
std::string BearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) return "";
  return value.substr(prefix.size());
}

json ParseObject(const std::string& body, bool& ok) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  ok = !j.is_discarded() && j.is_object();
  return j;
}

bool ParseInt(const std::string& text, long long min, long long max, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end && out >= min && out <= max;
}

}  // namespace

std::string CoreSimUsage(std::string_view program) {
  return fmt::format(
      "Usage: {} [options]\n"
      "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0; port 0 picks a free one)\n"
      "  --attach-after N     answer N token polls with authorization_pending, then attach (default 2)\n"
      "  --amqp-url URL       connection string handed to attached boxes\n"
      "                       (default amqp://guest:guest@127.0.0.1:5672/)\n"
      "  --token T            bearer token handed to every box (default: random per box)\n"
      "  --first-id N         id of the first box that registers (default 1)\n"
      "  --keep-alive S       keep an idle connection open S seconds, for up to 1000 requests\n"
      "                       (default: the HTTP library's 5 s and 5 requests)\n"
      "  -h, --help           this text\n",
      program);
}

Expected<CoreSimOptions> ParseCoreSimArgs(const std::vector<std::string>& args) {
  CoreSimOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return Fail("help");
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(v)) return Fail("--listen needs HOST:PORT");
      auto colon = v.rfind(':');
      long long port = 0;
      if (colon == std::string::npos || colon == 0 || !ParseInt(v.substr(colon + 1), 0, 65535, port)) {
        return Fail(fmt::format("--listen: {:?} is not HOST:PORT", v));
      }
      o.host = v.substr(0, colon);
      o.port = static_cast<int>(port);
    } else if (a == "--attach-after") {
      long long n = 0;
      if (!value(v) || !ParseInt(v, 0, 1'000'000'000, n)) return Fail("--attach-after needs a count >= 0");
      o.attach_after = static_cast<int>(n);
    } else if (a == "--amqp-url") {
      if (!value(v) || v.empty()) return Fail("--amqp-url needs a URL");
      o.amqp_url = v;
    } else if (a == "--token") {
      if (!value(v) || v.empty()) return Fail("--token needs a text");
      o.token = v;
    } else if (a == "--first-id") {
      long long n = 0;
      if (!value(v) || !ParseInt(v, 1, INT64_MAX, n)) return Fail("--first-id needs a positive number");
      o.first_id = n;
    } else if (a == "--keep-alive") {
      long long n = 0;
      if (!value(v) || !ParseInt(v, 1, 3600, n)) return Fail("--keep-alive needs seconds from 1 to 3600");
      o.keep_alive_seconds = static_cast<int>(n);
    } else {
      return Fail(fmt::format("unknown option {:?}", a));
    }
  }
  return o;
}

CoreSim::CoreSim(CoreSimOptions options, std::function<void(const std::string&)> log)
    : options_(std::move(options)), log_(std::move(log)), server_(std::make_unique<httplib::Server>()) {
  {
    MutexLock lock(mu_);
    next_id_ = options_.first_id;
  }
  // The library's default also sets SO_REUSEPORT, which lets a second
  // simulator share a port that is in use: keep plain SO_REUSEADDR only.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (options_.keep_alive_seconds > 0) {
    // Like a production front end (which keeps connections for a minute or
    // more), so that connection reuse by the boxes can be measured.
    server_->set_keep_alive_timeout(options_.keep_alive_seconds);
    server_->set_keep_alive_max_count(1000);
    // Each kept connection holds a worker of the library's pool: enough of
    // them for a fleet of boxes on one machine.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  }
  server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) { HandleProbe(req, res); });
  server_->Post("/pelorixes",
                [this](const httplib::Request& req, httplib::Response& res) { HandleRegister(req, res); });
  server_->Post(R"(/pelorixes/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { HandleToken(req, res); });
  server_->Post(R"(/pelorixes/([^/]+)/peripherals)",
                [this](const httplib::Request& req, httplib::Response& res) { HandlePeripherals(req, res); });
  server_->Get("/simulator/state",
               [this](const httplib::Request& req, httplib::Response& res) { HandleState(req, res); });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (log_) log_(fmt::format("{} {} -> {} {}", req.method, req.path, res.status, res.body));
  });
}

CoreSim::~CoreSim() { Stop(); }

Expected<int> CoreSim::Bind() {
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
    if (port < 0) return Fail(fmt::format("cannot listen on {}", options_.host));
  } else if (!server_->bind_to_port(options_.host, port)) {
    return Fail(fmt::format("cannot listen on {}:{}", options_.host, port));
  }
  return port;
}

void CoreSim::Serve() {
  {
    std::lock_guard lock(run_mu_);
    if (stopped_) return;
    serving_ = true;
  }
  server_->listen_after_bind();
  {
    std::lock_guard lock(run_mu_);
    serving_ = false;
  }
  run_cv_.notify_all();
}

void CoreSim::Stop() {
  std::unique_lock lock(run_mu_);
  stopped_ = true;
  // Serve() may have begun but not yet entered its accept loop, where a stop
  // request would be lost: wait until it runs or has returned.
  while (serving_ && !server_->is_running()) {
    run_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  lock.unlock();
  server_->stop();
}

std::vector<SimBox> CoreSim::Boxes() const {
  MutexLock lock(mu_);
  std::vector<SimBox> out;
  out.reserve(boxes_.size());
  for (const auto& [id, box] : boxes_) out.push_back(box);
  return out;
}

void CoreSim::HandleProbe(const httplib::Request&, httplib::Response& res) {
  Reply(res, 200, json{{"service", "core simulator"}});
}

void CoreSim::HandleRegister(const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  ParseObject(req.body, ok);
  if (!ok) return Reply(res, 400, json{{"error", "invalid_request"}});
  SimBox box;
  box.device_identifier = NewDeviceIdentifier();
  box.activation_code = RandomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
  box.token = options_.token.empty() ? RandomText("0123456789abcdef", 40) : options_.token;
  {
    MutexLock lock(mu_);
    box.id = next_id_++;
    boxes_[box.id] = box;
  }
  Reply(
      res, 200,
      json{
          {"activationCode", box.activation_code}, {"deviceIdentifier", box.device_identifier}, {"pelorixId", box.id}});
}

void CoreSim::HandleToken(const httplib::Request& req, httplib::Response& res) {
  std::int64_t id = 0;
  if (!ParseId(req.matches[1], id)) return Reply(res, 404, json{{"error", "not_found"}});
  bool ok = false;
  json body = ParseObject(req.body, ok);
  if (!ok || !body.contains("deviceIdentifier") || !body["deviceIdentifier"].is_string()) {
    return Reply(res, 400, json{{"error", "invalid_request"}});
  }
  const std::string device = body["deviceIdentifier"].get<std::string>();
  MutexLock lock(mu_);
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return Reply(res, 404, json{{"error", "not_found"}});
  SimBox& box = it->second;
  if (device != box.device_identifier) return Reply(res, 400, json{{"error", "access_denied"}});
  if (box.polls < options_.attach_after) {
    ++box.polls;
    return Reply(res, 400, json{{"error", "authorization_pending"}});
  }
  Reply(res, 200, json{{"connectionString", options_.amqp_url}, {"pelorixId", box.id}, {"pelorixToken", box.token}});
}

void CoreSim::HandlePeripherals(const httplib::Request& req, httplib::Response& res) {
  std::int64_t id = 0;
  if (!ParseId(req.matches[1], id)) return Reply(res, 404, json{{"error", "not_found"}});
  const std::string bearer = BearerToken(req);
  bool ok = false;
  json body = ParseObject(req.body, ok);
  MutexLock lock(mu_);
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return Reply(res, 404, json{{"error", "not_found"}});
  SimBox& box = it->second;
  if (bearer.empty() || bearer != box.token || box.polls < options_.attach_after) {
    return Reply(res, 401, json{{"message", "missing or invalid bearer token"}});
  }
  if (!ok || !body.contains("identifier") || !body["identifier"].is_string() ||
      (body.contains("name") && !body["name"].is_string()) || !body.contains("type") || !body["type"].is_string()) {
    return Reply(res, 400, json{{"message", "identifier and type are required texts"}});
  }
  const std::string identifier = body["identifier"].get<std::string>();
  SimPeripheral& p = box.peripherals[identifier];
  if (p.id == 0) p.id = next_peripheral_id_++;
  p.identifier = identifier;
  p.has_name = body.contains("name");
  p.name = p.has_name ? body["name"].get<std::string>() : "";
  p.type = body["type"].get<std::string>();
  Reply(res, 200,
        json{{"pelorixPeripheralId", p.id},
             {"identifier", p.identifier},
             {"name", p.name},
             {"status", "AVAILABLE"},
             {"type", p.type}});
}

void CoreSim::HandleState(const httplib::Request&, httplib::Response& res) {
  json boxes = json::array();
  for (const SimBox& box : Boxes()) {
    json peripherals = json::array();
    for (const auto& [identifier, p] : box.peripherals) {
      peripherals.push_back(
          json{{"pelorixPeripheralId", p.id}, {"identifier", p.identifier}, {"name", p.name}, {"type", p.type}});
    }
    boxes.push_back(json{{"pelorixId", box.id},
                         {"deviceIdentifier", box.device_identifier},
                         {"activationCode", box.activation_code},
                         {"polls", box.polls},
                         {"attached", box.polls >= options_.attach_after},
                         {"peripherals", peripherals}});
  }
  Reply(res, 200, json{{"boxes", boxes}});
}

}  // namespace pelorix::tools

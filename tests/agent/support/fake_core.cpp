/*
 * Runs an HTTP server on a thread of its own and routes GET and POST requests through Respond,
 * which records the request, runs the test's hook and then picks an answer from the current modes
 * and data. The test's thread changes that state through the setters and reads the record through
 * Requests, on which Count, PeripheralBodies and WaitFor build. mu_ guards the state shared by
 * both sides; cv_ frees hanging handlers when closing_ is set.
 */
#include "fake_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

namespace pelorix::testing {
namespace {

const char kHtml500[] =
    "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n"
    "<center><h1>500 Internal Server Error</h1></center>\r\n</body>\r\n</html>\r\n";

}  // namespace

// The port is bound here, before the thread starts, so port() and Url() are valid once the
// constructor returns.
FakeCore::FakeCore(int port) : server_(std::make_unique<httplib::Server>()) {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Answer> answer = Respond(req);
    if (!answer) return;  // the server is closing
    res.status = answer->status;
    res.set_content(answer->body, answer->type.c_str());
  };
  // Both patterns match every path, so the routing is Respond's job. Other HTTP methods do not
  // reach it and leave no record.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1, so the one check below covers both ways of binding.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake core service could not bind");
  // listen_after_bind blocks until stop() is called, hence the separate thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeCore::~FakeCore() {
  {
    // Setting closing_ under the lock keeps a handler from missing the wake-up between testing the
    // flag and going to sleep. The order matters: hanging handlers must be released first, or the
    // join would wait for them.
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeCore::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeCore::SetRegistration(std::string activationCode, std::string deviceIdentifier, std::int64_t pelorixId) {
  std::lock_guard<std::mutex> lock(mu_);
  activationCode_ = std::move(activationCode);
  deviceIdentifier_ = std::move(deviceIdentifier);
  pelorixId_ = pelorixId;
}

// Takes effect on a running server: a client that polls the token operation gets 400 until this
// call and the token on its next poll.
void FakeCore::Attach(std::string connectionString, std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  attached_ = {std::move(connectionString), std::move(token)};
}

void FakeCore::SetProbeMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  probe_ = m;
}
void FakeCore::SetRegistrationMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  registration_ = m;
}
void FakeCore::SetTokenMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = m;
}
void FakeCore::SetPeripheralMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  peripheral_ = m;
}
void FakeCore::SetHook(std::function<void(const Seen&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeCore::Seen> FakeCore::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

int FakeCore::Count(const std::string& method, const std::string& path) const {
  int n = 0;
  for (const Seen& s : Requests()) n += (s.method == method && s.path == path) ? 1 : 0;
  return n;
}

std::vector<std::string> FakeCore::PeripheralBodies() const {
  // regex_match needs the whole path to fit: "/pelorixes/42/peripherals" counts, "/pelorixes/42"
  // does not.
  static const std::regex peripherals("/pelorixes/-?[0-9]+/peripherals");
  std::vector<std::string> bodies;
  for (const Seen& s : Requests()) {
    if (s.method == "POST" && std::regex_match(s.path, peripherals)) bodies.push_back(s.body);
  }
  return bodies;
}

bool FakeCore::WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate gets a copy and runs without mu_, so it may call other methods of this object.
    // It is tested before the deadline, so a zero timeout still gives it one try.
    if (pred(Requests())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeCore::Hang() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closing_; });
}

std::optional<FakeCore::Answer> FakeCore::Respond(const httplib::Request& req) {
  static const std::regex token("/pelorixes/(-?[0-9]+)");
  static const std::regex peripherals("/pelorixes/(-?[0-9]+)/peripherals");
  Seen seen{req.method, req.path, req.get_header_value("Authorization"), req.body};
  std::function<void(const Seen&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before an answer is chosen, so requests that hang or get status 500 are counted
    // too.
    seen_.push_back(seen);
    // The hook is copied out and called without the lock; calling Requests() or Attach() from it
    // would otherwise deadlock on mu_.
    hook = hook_;
  }
  if (hook) hook(seen);

  // Locked again after the hook, so what the hook changes already shapes the answer to this same
  // request.
  std::unique_lock<std::mutex> lock(mu_);
  if (closing_) return std::nullopt;
  const auto answer = [&](Mode mode, Answer normal) -> std::optional<Answer> {
    switch (mode) {
      case Mode::kNormal:
        return normal;
      case Mode::kHtml500:
        return Answer{500, kHtml500, "text/html"};
      case Mode::kHang:
        // The wait gives up mu_ while it sleeps, so other requests and the setters go on as usual.
        cv_.wait(lock, [this] { return closing_; });
        return std::nullopt;
    }
    return std::nullopt;
  };
  std::smatch m;
  // A GET is taken as the probe whatever its path.
  if (req.method == "GET") return answer(probe_, Answer{200, "core service\n", "text/plain"});
  if (req.path == "/pelorixes") {
    nlohmann::json j = {
        {"activationCode", activationCode_}, {"deviceIdentifier", deviceIdentifier_}, {"pelorixId", pelorixId_}};
    return answer(registration_, Answer{201, j.dump(), "application/json"});
  }
  if (std::regex_match(req.path, m, peripherals)) {
    // With exceptions turned off, malformed JSON gives a value that is not an object, and the
    // answer then carries empty strings.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    // The number is used up before the mode is looked at: if the first registration gets status
    // 500, the next one that succeeds receives 2.
    nlohmann::json j = {{"pelorixPeripheralId", nextPeripheralId_++},
                        {"identifier", body.is_object() ? body.value("identifier", "") : ""},
                        {"name", body.is_object() ? body.value("name", "") : ""},
                        {"status", "AVAILABLE"},
                        {"type", body.is_object() ? body.value("type", "") : ""}};
    return answer(peripheral_, Answer{201, j.dump(), "application/json"});
  }
  if (std::regex_match(req.path, m, token)) {
    if (!attached_) return answer(token_, Answer{400, R"({"error":"authorization_pending"})", "application/json"});
    // The id comes from the request's path, not from pelorixId_.
    nlohmann::json j = {
        {"connectionString", attached_->first}, {"pelorixId", std::stoll(m[1])}, {"pelorixToken", attached_->second}};
    return answer(token_, Answer{200, j.dump(), "application/json"});
  }
  return Answer{404, R"({"error":"not found"})", "application/json"};
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is closed
  // without ever listening.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pelorix::testing

#pragma once

// A core service on 127.0.0.1 for the agent's tests: real HTTP, with the three
// operations and the reachability probe, scripted answers, and a record of
// every request.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::testing {

class FakeCore {
 public:
  // How an operation answers.
  enum class Mode {
    kNormal,   // its JSON answer
    kHtml500,  // status 500 with an HTML page (a proxy's error page)
    kHang,     // accepts the request and never answers (until destruction)
  };

  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
  };

  // Listens on 127.0.0.1, on `port` or one the system picks.
  explicit FakeCore(int port = 0);
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  int port() const { return port_; }
  // The base URL, "http://127.0.0.1:PORT/".
  std::string Url() const;

  // The registration answer (POST /pelorixes).
  void SetRegistration(std::string activationCode, std::string deviceIdentifier, std::int64_t pelorixId);
  // Until Attach the token operation answers 400 "authorization_pending";
  // then it hands out the connection string and the token.
  void Attach(std::string connectionString, std::string token);

  void SetProbeMode(Mode m);
  void SetRegistrationMode(Mode m);
  void SetTokenMode(Mode m);
  void SetPeripheralMode(Mode m);

  // Runs in the server's thread on every request before it is answered (tests
  // use it to look at the agent while it waits, or to hold an answer back).
  void SetHook(std::function<void(const Seen&)> hook);

  std::vector<Seen> Requests() const;
  // Requests with this method and path.
  int Count(const std::string& method, const std::string& path) const;
  // The bodies of the peripheral registrations, in order.
  std::vector<std::string> PeripheralBodies() const;
  // Waits until `pred(Requests())` holds (true) or `timeout` passes (false).
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::string type;
  };
  std::optional<Answer> Respond(const httplib::Request& req);
  void Hang();

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  std::string activationCode_ = "AC-1234";
  std::string deviceIdentifier_ = "device-1";
  std::int64_t pelorixId_ = 42;
  std::optional<std::pair<std::string, std::string>> attached_;
  Mode probe_ = Mode::kNormal;
  Mode registration_ = Mode::kNormal;
  Mode token_ = Mode::kNormal;
  Mode peripheral_ = Mode::kNormal;
  std::function<void(const Seen&)> hook_;
  std::vector<Seen> seen_;
  std::int64_t nextPeripheralId_ = 1;
};

// A port on 127.0.0.1 on which nothing listens.
int ClosedPort();

}  // namespace pelorix::testing

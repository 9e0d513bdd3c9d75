#pragma once

// A stand-in for the core REST service, for development, demos and tests.
// It speaks the same four calls as the real service:
//   GET  /                            reachability probe
//   POST /pelorixes                   auto-registration
//   POST /pelorixes/{id}              token and connection-string polling
//   POST /pelorixes/{id}/peripherals  peripheral registration (bearer token)
// plus GET /simulator/state, a JSON view of what it has recorded.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pelorix::tools {

struct CoreSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  // Token polls answered "authorization_pending" before the box counts as
  // attached to a store; poll number attach_after + 1 gets the answer.
  int attach_after = 2;
  // Connection string handed to attached boxes.
  std::string amqp_url = "amqp://guest:guest@127.0.0.1:5672/";
  // Bearer token handed to every box; a fresh random one per box when empty.
  std::string token;
  // Id given to the first box that registers; later boxes count up.
  std::int64_t first_id = 1;
  // How long an idle connection is kept open; 0: the HTTP library's default.
  int keep_alive_seconds = 0;
};

// Parses the command line (argv[0] is the program name). The error text is
// meant for standard error; "help" means usage was asked for.
Expected<CoreSimOptions> ParseCoreSimArgs(const std::vector<std::string>& args);
std::string CoreSimUsage(std::string_view program);

struct SimPeripheral {
  std::int64_t id = 0;
  std::string identifier;
  std::string name;
  bool has_name = false;
  std::string type;
};

struct SimBox {
  std::int64_t id = 0;
  std::string device_identifier;
  std::string activation_code;
  std::string token;
  int polls = 0;
  std::map<std::string, SimPeripheral> peripherals;  // by identifier
};

class CoreSim {
 public:
  // `log` receives one line per request (method, path, status, reply body).
  CoreSim(CoreSimOptions options, std::function<void(const std::string&)> log);
  ~CoreSim();
  CoreSim(const CoreSim&) = delete;
  CoreSim& operator=(const CoreSim&) = delete;

  // Binds the listening socket; returns the port.
  Expected<int> Bind();
  // Serves until Stop(); call after Bind(), typically on a thread of its own.
  void Serve();
  // Ends Serve(); safe from any thread, also before Serve() has started.
  void Stop();

  // Snapshot of the recorded boxes.
  std::vector<SimBox> Boxes() const;

 private:
  void HandleProbe(const httplib::Request& req, httplib::Response& res);
  void HandleRegister(const httplib::Request& req, httplib::Response& res);
  void HandleToken(const httplib::Request& req, httplib::Response& res);
  void HandlePeripherals(const httplib::Request& req, httplib::Response& res);
  void HandleState(const httplib::Request& req, httplib::Response& res);

  const CoreSimOptions options_;
  const std::function<void(const std::string&)> log_;
  std::unique_ptr<httplib::Server> server_;
  // Start/stop hand-shake between Serve() and Stop().
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopped_ = false;
  bool serving_ = false;
  mutable Mutex mu_;
  std::map<std::int64_t, SimBox> boxes_ GUARDED_BY(mu_);
  std::int64_t next_id_ GUARDED_BY(mu_);
  std::int64_t next_peripheral_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace pelorix::tools

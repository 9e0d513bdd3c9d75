#pragma once

// The agent: its process-wide state with the one lock that guards it, the
// reload of the configuration, the main loop that runs the supervision cycle
// every five seconds, and the cycle itself: enrolment with the core service,
// the broker connection, the box's main queue, the USB inventory and the
// peripherals' queues, and the handling of hot-plug events.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/status.h"
#include "base/action.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "config/environment.h"
#include "core/enrolment.h"
#include "peripheral/peripheral.h"
#include "platform/udev/uevent.h"

namespace pelorix::broker {
class RequestRecord;
}  // namespace pelorix::broker

namespace pelorix::agent {

class Hotplug;

// Ends the process at once with `status`, after flushing standard streams;
// other threads are not waited for.
[[noreturn]] void ExitProcess(int status);

using ExitFunction = std::function<void(int status)>;

// A queue being served (ConnectionHandle::StartServing).
class Serving {
 public:
  virtual ~Serving() = default;
  // Its start failed, its subscription was refused, or the connection was closed.
  virtual bool Ended() const = 0;
  virtual void Wait() = 0;
};

// The broker connection as the agent state holds it: set once by the connect
// step, never replaced (it repairs itself), closed by the shutdown task.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;
  // The connection's normal close; its result is ignored at shutdown. Every
  // server running on the connection returns.
  virtual void Close() = 0;
  // Whether `queue` has a consumer right now, asked on a channel of its own;
  // false when it has none, does not exist, or no channel could be opened.
  virtual bool IsConnectedToMessageQueue(const std::string& queue) = 0;
  // Serves `queue` with `action`. Blocks while it serves; returns after a
  // failed start (logged), a refused exclusive subscription, or Close().
  virtual void Serve(const std::string& queue, ActionHandler action) = 0;
  // Starts serving `queue` and returns at once; the serving ends as Serve
  // would return. Empty (this default): the caller runs Serve on a thread.
  virtual std::shared_ptr<Serving> StartServing(const std::string& /*queue*/, const ActionHandler& /*action*/) {
    return nullptr;
  }
  // The link's state for the status reply, read without waiting; empty when
  // the connection cannot tell.
  virtual std::optional<LinkStatus> Link() { return std::nullopt; }
};

// The box's main queue: "{}-main" with the configuration's box id.
std::string GetQueue(const config::Config& config);

using Dialer = std::function<Expected<std::shared_ptr<ConnectionHandle>>(const std::string& url)>;

// Dials the broker (the self-repairing connection). The default credentials
// for a connection string without them are settings of `env` (".env",
// "pelorix.conf" or the starting environment). `record`: the record of the
// requests with a side effect; none when empty.
Expected<std::shared_ptr<ConnectionHandle>> DialBroker(const std::string& url, const config::Environment& env,
                                                       std::shared_ptr<broker::RequestRecord> record = nullptr);

// The agent's dialer: DialBroker with `env` and the request record kept in
// `record_dir` (its file, kRequestRecordFile; empty: no record). The record
// is read at the first dial and shared by the later ones: the connect step
// dials again on every pass while the broker cannot be reached, and reading
// the file means rewriting it.
Dialer BrokerDialer(const config::Environment* env, const std::filesystem::path& record_dir);

// Shared by the main loop, the hot-plug task and the shutdown task. Rules: every
// read and write under `mu`; callers copy what they need and release `mu` before
// any call to the outside; a configuration rewrite and its reload are one hold;
// `mu` is the outermost lock of the program.
struct AgentState {
  Mutex mu;
  config::Config config GUARDED_BY(mu);
  std::shared_ptr<ConnectionHandle> conn GUARDED_BY(mu);
  // The box's own printer: a copy of the record of the latest receipt printer
  // plugged in while the agent runs; the empty record until then.
  peripheral::Peripheral lineprint GUARDED_BY(mu);
  bool activationCodePrinted GUARDED_BY(mu) = false;
  // The offline notice went to the box's printer during the current outage of
  // the core service; cleared when the service answers again.
  bool offlineNoticePrinted GUARDED_BY(mu) = false;
};

// The queue servers started by the agent. A server ends when its start fails,
// its subscription is refused, or the connection is closed; ended servers are
// dropped as new ones start, the rest waited for on destruction (after the
// connection was closed).
class Servers {
 public:
  Servers() = default;
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Starts conn->StartServing(queue, action) and returns at once.
  void Start(std::shared_ptr<ConnectionHandle> conn, std::string queue, ActionHandler action);
  // Servers that have not ended.
  int Running();
  // The queues of the servers that have not ended, in start order.
  std::vector<std::string> Queues();
  // Joins every server (each must end by itself: the connection was closed).
  void JoinAll();

 private:
  struct Server {
    std::shared_ptr<Serving> serving;
    std::string queue;
  };
  void Reap() REQUIRES(mu_);

  Mutex mu_;
  std::vector<Server> servers_ GUARDED_BY(mu_);
};

class Agent {
 public:
  static constexpr std::chrono::seconds kPassInterval{5};
  // The allow-list, in the working directory.
  static constexpr const char* kAllowListFile = "allowed_peripherals.txt";

  struct Options {
    // The working directory that holds "pelorix.conf", ".env" and "allowed_peripherals.txt".
    std::filesystem::path dir = ".";
    // Where the printer setup notes printers it refused a print queue.
    std::filesystem::path printerSetupDir = kPrinterSetupDir;
    const Clock* clock = &SystemClock();
    config::Environment* env = &config::ProcessEnvironment();
    // Replaces checkState as the pass of the main loop (tests).
    std::function<void(Agent&)> pass;
    // How the process ends on an unrecoverable failure (tests record it instead).
    ExitFunction exit = [](int status) { ExitProcess(status); };
    // Limits of the enrolment calls; their way to end the process is `exit`.
    core::EnrolmentOptions enrolment;
    // Connects to the broker (empty: BrokerDialer with `env` and `dir`).
    Dialer dial;
    // Called at the start of every iteration of the main loop (the service
    // manager's watchdog).
    std::function<void()> alive;
  };

  Agent();
  explicit Agent(Options options);
  // Closes the broker connection, if any, and joins the queue servers (tests;
  // the running agent ends through the shutdown task).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::filesystem::path& dir() const { return options_.dir; }
  Servers& servers() { return servers_; }

  // Loads ".env" and "pelorix.conf" and refreshes `config`. When the record
  // cannot be filled, logs "Failed to load environment variable: {}\n" and ends
  // the process with status 1.
  void loadEnvConfig() REQUIRES(state.mu);

  // Connects and starts the hot-plug side in one hold of the agent-state lock.
  // A shutdown that begins meanwhile waits for both and then closes what runs.
  // Were the lock let go between the two, the shutdown could close the new
  // connection, and the start would then fail and end the process with status 1
  // where the signal asked for 0. A failure is logged and ends the process with
  // status 1.
  void startHotplug(Hotplug& hotplug);

  // For ever (until `stop`): one pass, then a sleep of kPassInterval. Passes never
  // overlap; the sleep starts when a pass has ended.
  void RunMainLoop(const StopSignal& stop);

  // ---- Supervision cycle ----

  // The enrolment tests, each read at the moment it is made.
  bool isActivated();          // `Identifier` is set
  bool isConnected();          // `ConnectionString` is set
  bool isAuthed();             // `Token` is set
  bool hasBrokerConnection();  // `conn` is present
  // One pass: the USB inventory, the reachability probe, the missing enrolment
  // steps, then the main queue and the peripherals' queues.
  void checkState();
  // The reachability probe. When the core service does not answer: logs "No
  // internet connection", prints it on the box's own printer if there is one
  // and it was not printed yet in this outage, and answers false.
  bool isOnline();
  // Registers the box and records the answer. The activation code, or the error.
  Expected<std::string> activatePelorix();
  // The activation printout (once per printer), then one poll for the
  // connection string, recorded when it came.
  Status awaitConnection();
  // Fetches and records the bearer token (ends the process when it cannot).
  Status fetchToken();
  // Dials the broker and keeps the connection for good.
  Status connectMessageQueue();
  // The main queue has a consumer.
  bool isPelorixConnected();
  // Starts a server for the main queue.
  void addPelorix();

  // The answer to "status" on the main queue (see status.h): from snapshots
  // only, it never waits on the outside.
  std::string statusReply();

  // ---- USB inventory and peripherals ----

  static std::shared_ptr<peripheral::Peripheral> createPeripheral(std::int64_t pelorixId, std::string vendorId,
                                                                  std::string productId);
  // The devices of the USB listing, in listing order.
  std::vector<std::shared_ptr<peripheral::Peripheral>> listUSBDevices(const config::Config& config);
  // The allow-list admits the device (a missing or unreadable list admits all).
  bool isAllowedPeripheral(const peripheral::Peripheral& p) const;
  // The inventory half of a pass: list, admit, classify, register once a token exists.
  void takeInventory();
  // Serves every configured peripheral that is plugged in and not served.
  void addRegisteredPeripherals();
  // Registers the peripheral where needed and starts the server of its queue.
  void registeredPeripheral(std::shared_ptr<const peripheral::Peripheral> p);

  // ---- Hot-plug ----

  // One event of the hot-plug monitor.
  void handleDeviceEvent(const platform::udev::DeviceEvent& event);
  // One error of the hot-plug monitor.
  void handleMonitorError(const Error& error);

 private:
  // Rewrites the configuration with the enrolment values (each empty optional:
  // the current value) and reloads it, in one hold of the lock.
  Status rewriteConfig(const std::optional<std::string>& identifier, const std::optional<std::string>& activationCode,
                       const std::optional<std::int64_t>& pelorixId, const std::optional<std::string>& connectionString,
                       const std::optional<std::string>& token);
  // The one writer of "pelorix.conf": rewrites it with `next` and, when that
  // worked, reloads. An error has been logged by the rewrite.
  Status writeConfig(const config::Config& next) REQUIRES(state.mu);
  // Records the peripheral in the configuration unless it is there already,
  // and reloads, in one hold of the lock.
  void recordPeripheral(const peripheral::Peripheral& p);
  config::Config configCopy();
  void exit(int status) { options_.exit(status); }
  // Reads the state of every receipt printer's spooler queue for the status
  // reply (once per pass, with a short time limit).
  void refreshPrinterStates();

  Options options_;
  Servers servers_;
  const TimePoint started_;
  // The last reachability probe: -1 before the first, else 0 or 1.
  std::atomic<int> coreReachable_{-1};
  // Shared with the peripherals' action handlers, which record their jobs.
  const std::shared_ptr<PeripheralBoard> board_ = std::make_shared<PeripheralBoard>();

 public:
  // The process-wide agent state.
  AgentState state;
};

}  // namespace pelorix::agent

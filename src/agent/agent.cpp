/*
 * Brings a box step by step from unregistered to serving its queues, and keeps it there. Each pass
 * of the main loop takes the USB inventory, probes the core service and runs whichever steps are
 * still missing. The enrolment steps write their result to the configuration and reload it, so the
 * test before the next step sees it. The main loop and the queue handlers share `state` under one
 * lock, which is released before network, broker and printer calls. Queue servers are kept under a
 * separate lock and are joined after the connection is closed.
 */
#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "agent/box_action.h"
#include "base/log.h"
#include "base/version.h"
#include "broker/broker.h"
#include "peripheral/printer.h"

namespace pelorix::agent {

// `_exit` skips exit handlers and static destructors, so threads still running do not meet
// destroyed globals. It skips the stdio flush too, hence the explicit one.
void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// ---- Servers ----

namespace {

// Serve on a thread of its own, for connections that only offer the blocking call.
class ThreadServing final : public Serving {
 public:
  ThreadServing(std::shared_ptr<ConnectionHandle> conn, std::string queue, ActionHandler action)
      : thread_([this, conn = std::move(conn), queue = std::move(queue), action = std::move(action)] {
          conn->Serve(queue, action);
          // Stored last: once Ended() answers true, only the thread's own exit remains, so joining
          // it is brief.
          done_.store(true);
        }) {}
  ~ThreadServing() override { Wait(); }
  bool Ended() const override { return done_.load(); }
  // A second waiter blocks on `mu_` until the first has joined, then finds the thread no longer
  // joinable; a second join would throw.
  void Wait() override {
    MutexLock lock(mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  Mutex mu_;
  // Declared last because members are built in this order: the thread may store to `done_` as soon
  // as it starts.
  std::thread thread_;
};

}  // namespace

Servers::~Servers() { JoinAll(); }

// The list is swapped out so that `mu_` is free during the waits. A status request still being
// answered calls Queues(), which needs `mu_`; holding it here would leave the join and that
// handler waiting for each other.
void Servers::JoinAll() {
  std::vector<Server> all;
  {
    MutexLock lock(mu_);
    all.swap(servers_);
  }
  for (Server& s : all) s.serving->Wait();
}

void Servers::Start(std::shared_ptr<ConnectionHandle> conn, std::string queue, ActionHandler action) {
  MutexLock lock(mu_);
  Reap();
  std::shared_ptr<Serving> serving = conn->StartServing(queue, action);
  // A null serving means the connection offers only the blocking Serve. `queue` is copied here
  // because the record below still needs it.
  if (!serving) serving = std::make_shared<ThreadServing>(std::move(conn), queue, std::move(action));
  servers_.push_back(Server{std::move(serving), std::move(queue)});
}

int Servers::Running() {
  MutexLock lock(mu_);
  int n = 0;
  for (const Server& s : servers_) n += s.serving->Ended() ? 0 : 1;
  return n;
}

std::vector<std::string> Servers::Queues() {
  MutexLock lock(mu_);
  std::vector<std::string> queues;
  for (const Server& s : servers_) {
    if (!s.serving->Ended()) queues.push_back(s.queue);
  }
  return queues;
}

// Erasing a record may destroy its serving, and a ThreadServing joins in its destructor. Since
// only ended ones are erased, this does not hold `mu_` for the length of a serving.
void Servers::Reap() {
  std::erase_if(servers_, [](const Server& s) { return s.serving->Ended(); });
}

// ---- Agent ----

Agent::Agent() : Agent(Options{}) {}

// `options_` is declared before `started_`, so the clock is already in place when the start time
// is read. The clock and environment are held by pointer and must outlive the agent.
Agent::Agent(Options options) : options_(std::move(options)), started_(options_.clock->Now()) {
  if (!options_.dial) options_.dial = BrokerDialer(options_.env, options_.dir);
  if (!options_.enrolment.exit) options_.enrolment.exit = options_.exit;
}

// Closing comes before joining, since a working server returns only once its connection closes.
// The handle is copied out so that `state.mu` is free while handlers finish: statusReply() takes
// it.
Agent::~Agent() {
  std::shared_ptr<ConnectionHandle> conn;
  {
    MutexLock lock(state.mu);
    conn = state.conn;
  }
  if (conn) conn->Close();
  // The servers' handlers use this object: they end before it does.
  servers_.JoinAll();
}

void Agent::loadEnvConfig() {
  auto loaded = config::LoadConfig(*options_.env, options_.dir);
  if (!loaded) {
    log::Printf("Failed to load environment variable: {}\n", loaded.error().Text());
    // An exit function supplied through the options may return; the previous configuration then
    // stays in place.
    exit(1);
    return;
  }
  state.config = std::move(*loaded);
}

void Agent::RunMainLoop(const StopSignal& stop) {
  while (!stop.StopRequested()) {
    if (options_.alive) options_.alive();
    if (options_.pass) {
      options_.pass(*this);
    } else {
      checkState();
    }
    // The interval counts from the end of the pass: after a pass of 2 seconds the next one starts
    // 7 seconds after the previous start.
    if (!options_.clock->SleepFor(kPassInterval, stop)) return;
  }
}

config::Config Agent::configCopy() {
  MutexLock lock(state.mu);
  return state.config;
}

// The box's main queue: "<box id>-main".
std::string GetQueue(const config::Config& config) { return fmt::format("{}-main", config.PelorixId); }

// Each test reads the state afresh, so one pass can go through several steps, and a failed step is
// tried again on the next pass. A box that restarts with an identifier and connection string but
// no token resumes at fetchToken(). The inventory comes before the online check, so it runs during
// an outage too.
void Agent::checkState() {
  takeInventory();
  if (!isOnline()) return;

  if (!isActivated()) {
    if (auto activated = activatePelorix(); !activated) {
      log::Line(activated.error().Text());
      return;
    }
  }
  if (!isConnected()) {
    if (auto polled = awaitConnection(); !polled) {
      log::Line(polled.error().Text());
      return;
    }
  }
  if (!isAuthed()) {
    if (auto fetched = fetchToken(); !fetched) {
      log::Line(fetched.error().Text());
      return;
    }
  }
  if (!hasBrokerConnection()) {
    if (auto connected = connectMessageQueue(); !connected) {
      log::Line(connected.error().Text());
      return;
    }
  }
  if (!isPelorixConnected()) addPelorix();
  // At once, without waiting for a server just started: when it has not
  // subscribed yet, the peripherals are served from the next pass on.
  if (isPelorixConnected()) addRegisteredPeripherals();
}

bool Agent::isActivated() {
  MutexLock lock(state.mu);
  return !state.config.Identifier.empty();
}

bool Agent::isConnected() {
  MutexLock lock(state.mu);
  return !state.config.ConnectionString.empty();
}

bool Agent::isAuthed() {
  MutexLock lock(state.mu);
  return !state.config.Token.empty();
}

bool Agent::hasBrokerConnection() {
  MutexLock lock(state.mu);
  return state.conn != nullptr;
}

bool Agent::isOnline() {
  const bool reachable = core::CanPhoneHome(configCopy(), options_.enrolment);
  coreReachable_.store(reachable ? 1 : 0);
  if (reachable) {
    MutexLock lock(state.mu);
    state.offlineNoticePrinted = false;
    return true;
  }
  log::Line("No internet connection");
  // A slip on every pass would empty the paper roll of a box left offline;
  // one per outage tells the staff all they can act on.
  std::optional<peripheral::Peripheral> printer;
  {
    MutexLock lock(state.mu);
    // The flag is set only when there is a printer, so one plugged in later in the outage still
    // gets the notice. It is set before printing, so a failed print is not repeated on each pass.
    if (state.lineprint.CanPrint && !state.offlineNoticePrinted) {
      state.offlineNoticePrinted = true;
      printer = state.lineprint;
    }
  }
  if (printer) peripheral::Printer(*printer).Println("No internet connection");
  return false;
}

Status Agent::rewriteConfig(const std::optional<std::string>& identifier,
                            const std::optional<std::string>& activationCode,
                            const std::optional<std::int64_t>& pelorixId,
                            const std::optional<std::string>& connectionString,
                            const std::optional<std::string>& token) {
  // The fields this step does not change are read here, in the same hold as
  // the rewrite and the reload, so that no other task's rewrite is undone.
  MutexLock lock(state.mu);
  // Works on a copy, so a failed write leaves the configuration in memory as it was. An empty
  // optional keeps a field, while an optional holding an empty string clears it.
  config::Config next = state.config;
  if (identifier) next.Identifier = *identifier;
  if (activationCode) next.ActivationCode = *activationCode;
  if (pelorixId) next.PelorixId = *pelorixId;
  if (connectionString) next.ConnectionString = *connectionString;
  if (token) next.Token = *token;
  return writeConfig(next);
}

Status Agent::writeConfig(const config::Config& next) {
  Status written = config::WriteConfig(options_.dir, next);
  // Reloading, rather than assigning `next`, keeps memory equal to what a restart would load from
  // the same files and environment.
  if (written) loadEnvConfig();
  return written;
}

Expected<std::string> Agent::activatePelorix() {
  // Works from a copy, so `state.mu` is not held while the core service answers.
  const core::RegisterResult answer = core::RegisterPelorix(configCopy(), options_.enrolment);
  if (answer.error) return Fail(*answer.error);
  if (answer.activationCode.empty()) return Fail("unable to fetch new auth token");
  // A failed rewrite has been logged; the pass goes on with the old values.
  (void)rewriteConfig(answer.deviceIdentifier, answer.activationCode, answer.pelorixId, std::string(), std::nullopt);
  return answer.activationCode;
}

Status Agent::awaitConnection() {
  std::optional<peripheral::Peripheral> printer;
  std::string code;
  {
    MutexLock lock(state.mu);
    // Test and set happen in one hold, and the code is copied in the same hold, so the slip shows
    // the code that was current when the flag was set.
    if (state.lineprint.CanPrint && !state.activationCodePrinted) {
      state.activationCodePrinted = true;
      printer = state.lineprint;
      code = state.config.ActivationCode;
    }
  }
  if (printer) peripheral::Printer(*printer).PrintActivationCode(code);

  auto polled = core::PollingConnectionString(configCopy(), options_.enrolment);
  if (!polled) return Fail(polled.error());
  return rewriteConfig(std::nullopt, std::nullopt, std::nullopt, *polled, std::nullopt);
}

Status Agent::fetchToken() {
  const std::string token = core::PelorixToken(configCopy(), options_.enrolment);
  return rewriteConfig(std::nullopt, std::nullopt, std::nullopt, std::nullopt, token);
}

Status Agent::connectMessageQueue() {
  std::string url;
  {
    MutexLock lock(state.mu);
    url = state.config.ConnectionString;
  }
  // Dialled without the lock, since it may take long and status replies need `state.mu`. On
  // failure `state.conn` stays null, so the next pass dials again.
  auto conn = options_.dial(url);
  if (!conn) {
    log::Printf("{}: {}", "Failed to connect to message queue", conn.error().Text());
    return Fail(conn.error());
  }
  MutexLock lock(state.mu);
  state.conn = std::move(*conn);
  return {};
}

bool Agent::isPelorixConnected() {
  std::shared_ptr<ConnectionHandle> conn;
  std::string queue;
  {
    MutexLock lock(state.mu);
    conn = state.conn;
    queue = GetQueue(state.config);
  }
  // Asks the broker after the lock is released; the copied pointer keeps the handle alive
  // meanwhile.
  return conn != nullptr && conn->IsConnectedToMessageQueue(queue);
}

void Agent::addPelorix() {
  std::shared_ptr<ConnectionHandle> conn;
  std::string queue;
  {
    MutexLock lock(state.mu);
    conn = state.conn;
    queue = GetQueue(state.config);
  }
  if (conn == nullptr) return;
  // The handler captures `this`, which is why the destructor joins the servers before the members
  // go.
  servers_.Start(std::move(conn), std::move(queue), BoxActionHandler([this] { return statusReply(); }));
}

std::string Agent::statusReply() {
  StatusSnapshot s;
  s.version = std::string(kVersion);
  s.uptime = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now() - started_);
  config::Config config;
  std::shared_ptr<ConnectionHandle> conn;
  {
    MutexLock lock(state.mu);
    config = state.config;
    conn = state.conn;
  }
  s.enrolment = EnrolmentStep(config, conn != nullptr);
  // Before the first probe the value is -1 and `coreReachable` is left unset, which keeps "not
  // known yet" apart from "unreachable".
  if (const int probed = coreReachable_.load(); probed >= 0) s.coreReachable = probed == 1;
  if (conn) s.broker = conn->Link();
  s.queues = servers_.Queues();
  s.peripherals = board_->Peripherals();
  // Configured peripherals the agent has not come across yet show too.
  for (const std::string& entry : config.Peripherals) {
    // An entry is a four-character vendor id followed by a four-character product id: "12345678"
    // gives "1234" and "5678". Entries of other lengths are left out.
    if (entry.size() != 8) continue;
    const std::string vendor = entry.substr(0, 4);
    const std::string product = entry.substr(4);
    const bool seen = std::any_of(s.peripherals.begin(), s.peripherals.end(), [&](const PeripheralStatus& p) {
      return p.vendorId == vendor && p.productId == product;
    });
    if (!seen) s.peripherals.push_back(PeripheralStatus{.vendorId = vendor, .productId = product});
  }
  for (PeripheralStatus& p : s.peripherals) {
    const std::string entry = p.vendorId + p.productId;
    p.registered = std::find(config.Peripherals.begin(), config.Peripherals.end(), entry) != config.Peripherals.end();
    // Must match the name the peripheral's server was started with. For box 7 and the entry above
    // it is "7-1234-5678"; `served` is set only if a running server has exactly that queue.
    const std::string queue = fmt::format("{}-{}-{}", config.PelorixId, p.vendorId, p.productId);
    if (std::find(s.queues.begin(), s.queues.end(), queue) != s.queues.end()) p.served = queue;
  }
  s.failures = log::RecentFailures();
  // No secret is logged; should one ever be, it still does not leave the box.
  std::vector<std::string> secrets{config.Token};
  // A connection string may hold several broker URLs, so the password of each is collected.
  for (const std::string& url : broker::BrokerUrls(config.ConnectionString)) secrets.push_back(UrlPassword(url));
  for (std::string& line : s.failures) line = WithoutSecrets(line, secrets);
  return StatusJson(s);
}

}  // namespace pelorix::agent

#include "agent/main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/flags.h"
#include "agent/shutdown.h"
#include "base/log.h"
#include "base/quote.h"
#include "config/config.h"
#include "peripheral/platform.h"
#include "platform/syslog/syslog.h"
#include "platform/systemd/notify.h"

namespace pelorix::agent {
namespace {

std::vector<std::string> SyslogSockets(const MainOptions& options) {
  if (!options.syslogSockets.empty()) return options.syslogSockets;
  if (const char* p = std::getenv("PELORIX_SYSLOG_SOCKET"); p != nullptr && *p != '\0') return {p};
  return platform::SyslogOptions{}.socketPaths;
}

void WriteStderr(const std::string& text) { log::FdSink(2).Write(text); }

// Locks `dir` for this process (never released: the descriptor stays open
// until the process ends). Fails only when another process holds it; a
// directory that cannot be opened is left to the steps that use it.
Status LockWorkingDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  const int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) return {};
  std::error_code ec;
  std::string shown = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) shown = dir.string();
  // "." reads "/var/lib/pelorix/" once normalised.
  if (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  return Fail(
      fmt::format("Another Pelorix agent is running in {}: this one stops without touching its files", Quote(shown)));
}

}  // namespace

int Main(int argc, char** argv, const MainOptions& options) {
  // A write to a peer that has gone is an error for the writer, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The hot-plug side, not connected yet.
  std::unique_ptr<Hotplug> hotplug = options.hotplug ? options.hotplug() : std::make_unique<UdevHotplug>();

  // The command line.
  const std::string program = argc > 0 ? argv[0] : "pelorix";
  const FlagParse parsed = ParseFlags(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed.errorOutput.empty()) WriteStderr(parsed.errorOutput);
  if (parsed.exitStatus) return *parsed.exitStatus;

  // Where log lines go. Without a system logger they stay on standard error.
  platform::SyslogOptions syslog_options;
  syslog_options.socketPaths = SyslogSockets(options);
  auto syslog = platform::Syslog::Dial(syslog_options);
  if (syslog) {
    if (parsed.flags.verbose) {
      log::SetSink(std::make_shared<log::FdSink>(1));  // the logger stays connected, unused
    } else {
      log::SetSink(std::make_shared<platform::SyslogSink>(*syslog));
    }
  }

  // One agent per working directory: two would each rewrite the files the
  // other holds open (the request record among them). The lock is on the
  // directory itself, taken before anything in it is touched, and held by
  // this descriptor until the process ends.
  if (auto held = LockWorkingDirectory(options.dir); !held) {
    log::Printf("{}", held.error().Text());
    ExitProcess(1);
  }

  // Create "pelorix.conf" only when it does not exist.
  const std::filesystem::path conf = config::ConfigPath(options.dir);
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto created = config::CreateConfig(options.dir); !created) {
      log::Printf("Failed to create config file: {}\n", created.error().Text());
      ExitProcess(1);
    }
  }

  // The configuration.
  Agent::Options agent_options;
  agent_options.dir = options.dir;
  agent_options.pass = options.pass;
  // The service manager's watchdog: every turn of the main loop.
  agent_options.alive = platform::systemd::NotifyWatchdog;
  Agent agent(std::move(agent_options));
  {
    MutexLock lock(agent.state.mu);
    agent.loadEnvConfig();
  }

  // Receipt printers print through the print scheduler, with the time limits
  // of the loaded settings. Cancels the scheduler has not confirmed are kept
  // in the working directory, so that a restart goes on with them.
  const config::Environment& env = config::ProcessEnvironment();
  peripheral::SetPlatform(
      peripheral::Platform{.spooler = peripheral::NewCupsSpooler({
                               .timeout = peripheral::PrintTimeout(env.Get(peripheral::kPrintTimeoutKey)),
                               .fault_grace = peripheral::FaultGrace(env.Get(peripheral::kFaultGraceKey)),
                               .pending_cancels = options.dir / peripheral::kPendingCancelsFile,
                           })});

  // Signals, before any other thread exists.
  ShutdownTask shutdown(agent.state, *hotplug);

  // The udev matcher.
  if (auto built = hotplug->BuildMatcher(); !built) {
    log::Line(built.error().Text());
    ExitProcess(1);
  }

  log::Line("Monitoring UEvent kernel message to user-space...");

  // The netlink socket, the hot-plug monitor and the task that handles its events.
  agent.startHotplug(*hotplug);

  // Started: a service manager waiting for it may go on.
  platform::systemd::NotifyReady();

  // The main loop, for ever: the process ends through the shutdown task or an exit.
  const StopSignal never;
  agent.RunMainLoop(never);
  return 0;
}

}  // namespace pelorix::agent

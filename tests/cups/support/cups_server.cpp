/*
 * Runs a real cupsd as a child process out of a temporary directory and drives it with the
 * command-line tools. The constructor picks a port, writes both configuration files, spawns the
 * daemon and polls the port until a connection succeeds; the destructor ends the child and reaps
 * it. The port and the pid are the shared state: tools get the port through -h, and signals go out
 * only while the pid is positive. Trouble at start aborts the test binary, while a failing tool
 * comes back as an error for the test to judge.
 */
#include "cups_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/clock.h"
#include "platform/process/process.h"

extern char** environ;

namespace pelorix::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void Fatal(const std::string& what) {
  std::fprintf(stderr, "private print scheduler: %s\n", what.c_str());
  std::abort();
}

// A completed connect shows that the port is being listened on; no request is sent. A refused one
// returns false, so the constructor can call this in a loop.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port stays 0 in the bind, so the kernel picks one, and getsockname writes its choice back
// into the address. The socket is closed again because the caller's own server has to bind that
// number.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fatal("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

CupsServer::CupsServer() : port_(FreePort()) {
  const fs::path root = tmp_.path();
  // Backends that do not run as root (the system's socket backend) read the
  // spooled documents below this directory.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // ServerBin points at this bin directory, so queues find just the socket backend linked below
  // and the scripts AddBackend installs.
  for (const char* d : {"bin/backend", "bin/filter", "bin/daemon", "spool", "tmp", "cache", "state", "log", "ppd"}) {
    fs::create_directories(root / d);
  }
  fs::create_symlink("/usr/lib/cups/backend/socket", root / "bin/backend/socket");
  // The scheduler starts every backend and filter through this helper.
  fs::create_symlink("/usr/lib/cups/daemon/cups-exec", root / "bin/daemon/cups-exec");
  // The policy asks for no authentication, which lets lpadmin and cupsdisable run without a
  // password prompt.
  tmp_.Write("cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                               "\n"
                               "LogLevel debug\n"
                               "WebInterface No\n"
                               "Browsing No\n"
                               "DefaultShared No\n"
                               "DefaultAuthType None\n"
                               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                               "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  const std::string r = root.string();
  tmp_.Write("cups-files.conf", "ServerRoot " + r + "\nServerBin " + r + "/bin\nDataDir /usr/share/cups\nRequestRoot " +
                                    r + "/spool\nTempDir " + r + "/tmp\nCacheDir " + r + "/cache\nStateDir " + r +
                                    "/state\nAccessLog " + r + "/log/access_log\nErrorLog " + r +
                                    "/log/error_log\nPageLog " + r + "/log/page_log\nPrintcap " + r + "/printcap\n");
  const std::string conf = (root / "cupsd.conf").string();
  const std::string files = (root / "cups-files.conf").string();
  // With -f the daemon does not fork away, so pid_ stays the scheduler that Signal and waitpid act
  // on.
  std::vector<std::string> argv = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, so the destructor can kill the whole
  // group without hitting the test binary.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) Fatal(std::string("cannot start /usr/sbin/cupsd: ") + std::strerror(rc));

  const StopSignal never;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!Answers(port_)) {
    int status = 0;
    // Catches a daemon that exits early, such as on a rejected configuration, without waiting out
    // the 15 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Fatal("cupsd ended at start (status " + std::to_string(status) + "): " + ErrorLog());
    }
    if (std::chrono::steady_clock::now() > deadline) Fatal("cupsd does not answer: " + ErrorLog());
    never.WaitFor(20ms);
  }
}

CupsServer::~CupsServer() {
  // A kill on pid -1 would signal every process the user may reach.
  if (pid_ <= 0) return;
  // The scheduler ends its backends on the way out (a stalled one once it goes on).
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  const StopSignal never;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Its process group: the scheduler and the backends it started.
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    never.WaitFor(20ms);
  }
}

// A positive pid addresses one process and not its group, so a backend goes on printing while the
// scheduler is stopped.
void CupsServer::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string CupsServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// The -E has to follow -p: there it enables the queue and accepts jobs, while before it the option
// asks for encryption. The raw model passes the bytes on unfiltered.
Status CupsServer::AddRawQueue(const std::string& name, const std::string& uri) const {
  auto r = Tool("lpadmin", {"-p", name, "-E", "-v", uri, "-m", "raw"});
  if (!r) return Fail(r.error());
  return {};
}

void CupsServer::AddBackend(const std::string& name, const std::string& script) const {
  // Mode 0700: the scheduler runs it as root, like the system's USB backend.
  tmp_.Write("bin/backend/" + name, script, fs::perms::owner_all);
}

Expected<std::string> CupsServer::Tool(const std::string& program, std::vector<std::string> args) const {
  std::vector<std::string> argv = {program, "-h", HostPort()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunProcess(argv, {.capture_stdout = true, .capture_stderr = true, .timeout = 20s});
  if (!r) return Fail(r.error());
  if (!r->Success()) return Fail(program + ": " + r->StatusText() + ": " + r->err);
  return r->out;
}

std::vector<std::string> CupsServer::OpenJobs() const {
  std::vector<std::string> jobs;
  auto out = Tool("lpstat", {"-W", "not-completed", "-o"});
  // The failure becomes a line of its own, so a test expecting no open jobs fails instead of
  // passing on an empty list.
  if (!out) return {"lpstat failed: " + out.error().Text()};
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) jobs.push_back(line);
  }
  return jobs;
}

std::string CupsServer::ErrorLog() const { return ReadFile(tmp_.path() / "log/error_log"); }

}  // namespace pelorix::testing

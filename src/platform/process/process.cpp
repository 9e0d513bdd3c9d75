#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

extern char** environ;

namespace pelorix::platform {
namespace {

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != nullptr) return fmt::format("SIG{}", abbrev);
  return fmt::format("{}", sig);
}

}  // namespace

std::string ProcessResult::StatusText() const {
  if (signal != 0) {
    const char* d = strsignal(signal);
    return fmt::format("signal: {}", d != nullptr ? d : SignalName(signal));
  }
  if (exit_status != 0) return fmt::format("exit status {}", exit_status);
  return {};
}

Expected<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out_w.Get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err_w.Get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, options.working_directory.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The child starts with default dispositions and an empty signal mask, even
  // when the calling thread blocks signals or the process ignores SIGPIPE.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: a kill reaches the programs the child started, which
  // would otherwise keep running (and keep its output open).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    }
    return Fail(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)));
  }
  out_w.Reset();
  err_w.Reset();

  ProcessResult result;
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  const TimePoint deadline = options.timeout ? clock.Now() + *options.timeout : TimePoint::max();
  bool killed = false;
  // Kills the whole group once the time limit has passed or a stop was requested.
  const auto check_limits = [&] {
    if (killed) return;
    const bool stop = options.stop != nullptr && options.stop->StopRequested();
    if (!stop && clock.Now() < deadline) return;
    ::kill(-pid, SIGKILL);
    killed = true;
    result.timed_out = !stop;
  };
  std::array<char, 65536> buf{};
  int status = 0;
  bool reaped = false;
  // Output is read until both pipes close; the child is then reaped. A child
  // that closed its output may still run: it is polled for in the same slices.
  while (!killed && !reaped) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (out_r.Get() >= 0) fds[n++] = pollfd{out_r.Get(), POLLIN, 0};
    if (err_r.Get() >= 0) fds[n++] = pollfd{err_r.Get(), POLLIN, 0};
    // Short slices so a stop request or the deadline is noticed.
    const int pr = ::poll(fds.data(), n, n == 0 ? 5 : 100);
    if (pr < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      std::string& sink = fds[i].fd == out_r.Get() ? result.out : result.err;
      if (got > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out_r.Get())
          out_r.Reset();
        else
          err_r.Reset();
      }
    }
    if (out_r.Get() < 0 && err_r.Get() < 0) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
      if (w < 0 && errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
    }
    if (!reaped) check_limits();
  }
  while (!reaped) {
    // Killed (or poll failed): the child ends at once; its output is not waited for.
    const pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) reaped = true;
    if (w < 0 && errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

Expected<ProcessResult> RunChecked(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto r = RunProcess(argv, options);
  if (!r) return r;
  if (!r->Success()) return Fail(r->StatusText());
  return r;
}

}  // namespace pelorix::platform

#include "agent/shutdown.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "platform/systemd/notify.h"

namespace pelorix::agent {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

ShutdownTask::ShutdownTask(AgentState& state, Hotplug& hotplug, ExitFunction exit)
    : state_(state), hotplug_(hotplug), exit_(std::move(exit)) {
  const sigset_t set = StopSignals();
  // Blocked here, the signals stay pending for the process until the task takes
  // them; threads started from now on inherit the mask.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) std::abort();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) std::abort();
  thread_ = std::thread([this] { Run(); });
}

ShutdownTask::~ShutdownTask() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void ShutdownTask::Run() {
  std::array<pollfd, 2> fds{pollfd{signal_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    break;
  }
  log::Line("Shutting down Pelorix...");
  platform::systemd::NotifyStopping();
  // Held until the process ends: a rewrite of the configuration and its reload
  // that another task has begun are finished first, and no new one begins.
  MutexLock lock(state_.mu);
  if (state_.conn) state_.conn->Close();
  hotplug_.Close();
  exit_(0);
}

}  // namespace pelorix::agent

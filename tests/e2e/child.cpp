#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

namespace pelorix::testing {

namespace {

// The ELF machine of a program file; 0 when it is not an ELF file.
unsigned MachineOf(const std::string& path) {
  unsigned char header[20] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' ||
      header[3] != 'F') {
    return 0;
  }
  return header[5] == 2 ? (unsigned{header[18]} << 8) | header[19] : unsigned{header[18]} | (unsigned{header[19]} << 8);
}

// In a cross build the programs made for the target (the machine of this test
// program) run under the emulator the tests themselves run under
// (PELORIX_TEST_EMULATOR, words separated by '|'); the machine's own programs
// and scripts run as they are.
std::vector<std::string> EmulatedArgv(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  std::string emulator = PELORIX_TEST_EMULATOR;
  if (!emulator.empty() && !argv.empty()) {
    static const unsigned own_machine = MachineOf("/proc/self/exe");
    const unsigned machine = MachineOf(argv[0]);
    if (machine == 0 || machine != own_machine) emulator.clear();
  }
  if (!emulator.empty()) {
    std::size_t start = 0;
    while (start <= emulator.size()) {
      const std::size_t end = std::min(emulator.find('|', start), emulator.size());
      if (end > start) out.push_back(emulator.substr(start, end - start));
      start = end + 1;
    }
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

Child::Child(const ChildOptions& o) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> words = EmulatedArgv(o.argv);
  std::vector<char*> argv;
  for (const auto& a : words) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = o.cwd.string();
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC);
  const int out = ::open(o.out.empty() ? "/dev/null" : o.out.c_str(), mode, 0644);
  const int err = ::open(o.err.empty() ? "/dev/null" : o.err.c_str(), mode, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open child output files");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (o.netns_fd && ::setns(*o.netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    if (o.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{*o.file_size_limit, *o.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (o.gid && ::setgid(*o.gid) != 0) ::_exit(126);
    if (o.uid && ::setuid(*o.uid) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int ExitCode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pelorix::testing

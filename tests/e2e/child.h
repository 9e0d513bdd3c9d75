#pragma once

// A child process for tests: started with an exact argv, environment and working
// directory, its standard output and error sent to files, killed and reaped when
// the test ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorix::testing {

struct ChildOptions {
  std::vector<std::string> argv;
  // The whole environment of the child ("KEY=VALUE" entries).
  std::vector<std::string> env;
  std::filesystem::path cwd;
  // Standard output and error go to these files (to /dev/null when empty).
  std::filesystem::path out;
  std::filesystem::path err;
  // Run as this user and group (the caller must be root).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // RLIMIT_FSIZE for the child; SIGXFSZ is ignored so that writes fail with EFBIG.
  std::optional<unsigned long> file_size_limit;
  // A network namespace (descriptor) the child joins before it runs the program.
  std::optional<int> netns_fd;
  // Standard output and error are appended to their files instead of replacing them.
  bool append = false;
};

class Child {
 public:
  explicit Child(const ChildOptions& options);  // throws std::runtime_error when the fork fails
  ~Child();                                     // SIGKILL and reap when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `timeout` for the child to end; its wait status, or nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() const { return !status_.has_value(); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Exit status for a normal exit, 128 + signal for a child ended by a signal.
int ExitCode(int wait_status);

// Waits up to `timeout` until `file` contains `text`.
bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace pelorix::testing

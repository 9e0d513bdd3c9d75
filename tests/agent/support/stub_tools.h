#pragma once

// Stub `lsusb` and `lpr` programs for the agent's tests: shell scripts in a
// directory of their own that answer from files the test writes, and record
// how they were run.
//
//   lsusb            prints the listing (exit status 1 when told to fail)
//   lsusb -v -d V:P  prints the verbose text set for V:P (exit status 1 when none)
//   lsusb -d V:P     one listing line and status 0 when V:P is present, else status 1
//   lpr ARGS FILE    records ARGS and the bytes of FILE as one job

#include <filesystem>
#include <string>
#include <vector>

namespace pelorix::testing {

class StubTools {
 public:
  struct Job {
    std::vector<std::string> argv;  // the arguments after "lpr"
    std::string data;               // the printed file's bytes
  };

  explicit StubTools(std::filesystem::path dir);

  const std::filesystem::path& BinDir() const { return bin_; }
  // The stubs first, then the system's directories.
  std::string SearchPath() const;

  void SetListing(const std::string& text) const;
  void SetListingFails(bool fails) const;
  void SetVerbose(const std::string& vidpid, const std::string& text) const;
  // `lsusb -v` starts a program that sleeps for 30 s and waits for it.
  void SetVerboseHangs() const;
  // The devices `lsusb -d` finds ("0fe6:811e").
  void SetPresent(const std::vector<std::string>& vidpids) const;

  // Every run of `lsusb`, its arguments joined by blanks ("" for none).
  std::vector<std::string> LsusbCalls() const;
  // Every print job, in the order they started.
  std::vector<Job> Jobs() const;
  // Where a job is recorded: a directory per job with the files "argv" (the
  // arguments, each ending in a NUL byte) and "data", moved into place whole.
  std::filesystem::path JobsDir() const { return dir_ / "jobs"; }
  // The jobs sent to one spooler queue ("-P QUEUE").
  std::vector<Job> JobsFor(const std::string& printQueue) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path bin_;
};

}  // namespace pelorix::testing

#pragma once

// Test helpers for the peripheral operations: a captured log, and stub `lpr`
// and `lsusb` programs first on PATH that record how they were run.

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "log_capture.h"
#include "peripheral/platform.h"
#include "platform/hid/fake_hid.h"
#include "temp_dir.h"

namespace pelorix::peripheral::testing {

using pelorix::testing::ReadFile;
using pelorix::testing::TempDir;

using pelorix::testing::LogCapture;

// Stub `lpr` and `lsusb` in a directory put first on PATH for the life of the
// object. Each run of the stub `lpr` leaves a job directory with its argv, its
// standard input, a copy of the print file and the file's permission bits.
class StubTools {
 public:
  struct Job {
    std::vector<std::string> argv;
    std::string data;
    std::string stdin_data;
    std::string mode;
  };

  StubTools() : old_path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_ / "jobs");
    std::filesystem::create_directories(dir_ / "lsusb-calls");
    const std::string d = dir_.path().string();
    dir_.WriteScript("bin/lpr", R"SH(#!/bin/sh
d=')SH" + d + R"SH('
id=$(date +%s%N)-$$
mkdir "$d/jobs/$id"
printf '%s\0' "$@" > "$d/jobs/$id/argv"
cat > "$d/jobs/$id/stdin"
for last; do :; done
cat "$last" > "$d/jobs/$id/data" 2>/dev/null
stat -c %a "$last" > "$d/jobs/$id/mode" 2>/dev/null
if [ -f "$d/lpr.barrier" ]; then
  touch "$d/arrived.$$"
  i=0
  while [ "$(ls "$d" | grep -c '^arrived\.')" -lt "$(cat "$d/lpr.barrier")" ] && [ $i -lt 1000 ]; do
    sleep 0.01; i=$((i+1))
  done
fi
if [ -f "$d/lpr.hang" ]; then
  sleep 30 &
  echo $! > "$d/lpr.sleeper"
  wait
fi
[ -f "$d/lpr.remove" ] && rm -f "$last"
if [ -f "$d/lpr.replace" ]; then rm -f "$last"; printf 'not yours' > "$last"; fi
exit "$(cat "$d/lpr.exit" 2>/dev/null || echo 0)"
)SH");
    dir_.WriteScript("bin/lsusb", R"SH(#!/bin/sh
d=')SH" + d + R"SH('
id=$(date +%s%N)-$$
printf '%s\0' "$@" > "$d/lsusb-calls/$id"
cat "$d/lsusb.out" 2>/dev/null
exit "$(cat "$d/lsusb.exit" 2>/dev/null || echo 0)"
)SH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~StubTools() { ::setenv("PATH", old_path_.c_str(), 1); }
  StubTools(const StubTools&) = delete;
  StubTools& operator=(const StubTools&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  void SetLprExit(int status) const { dir_.Write("lpr.exit", std::to_string(status)); }
  // The stub waits (up to 10 s) until `n` jobs are running at once.
  void SetLprBarrier(int n) const { dir_.Write("lpr.barrier", std::to_string(n)); }
  // The stub starts a program that hangs (its pid in dir()/"lpr.sleeper") and waits for it.
  void SetLprHangs(bool hangs) const {
    if (hangs) {
      dir_.Write("lpr.hang", "");
    } else {
      std::filesystem::remove(dir_ / "lpr.hang");
    }
  }
  // The stub removes the print file itself.
  void SetLprRemovesFile() const { dir_.Write("lpr.remove", ""); }
  // The stub puts another file in the print file's place.
  void SetLprReplacesFile() const { dir_.Write("lpr.replace", ""); }
  void SetLsusb(std::string_view out, int status) const {
    dir_.Write("lsusb.out", out);
    dir_.Write("lsusb.exit", std::to_string(status));
  }

  std::vector<Job> LprJobs() const {
    std::vector<Job> jobs;
    for (const auto& name : SortedEntries(dir_ / "jobs")) {
      const auto j = dir_ / "jobs" / name;
      jobs.push_back(
          Job{SplitNul(ReadFile(j / "argv")), ReadFile(j / "data"), ReadFile(j / "stdin"), Trim(ReadFile(j / "mode"))});
    }
    return jobs;
  }

  std::vector<std::vector<std::string>> LsusbCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& name : SortedEntries(dir_ / "lsusb-calls"))
      calls.push_back(SplitNul(ReadFile(dir_ / "lsusb-calls" / name)));
    return calls;
  }

 private:
  static std::vector<std::string> SortedEntries(const std::filesystem::path& p) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> SplitNul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\0') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  TempDir dir_;
  std::string old_path_;
};

// Files in a directory (names only), sorted.
inline std::vector<std::string> ListDir(const std::filesystem::path& p) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(p)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fake HID bus, a fixed wall clock and a print directory of its own,
// installed as the peripheral platform while it lives.
class FakePlatform {
 public:
  FakePlatform()
      : hid_(std::make_shared<platform::hid::FakeHid>()),
        clock_(std::make_shared<FakeClock>()),
        scoped_(Platform{.hid = hid_, .run = {}, .clock = clock_, .temp_dir = spool_.path()}) {}

  platform::hid::FakeHid& hid() const { return *hid_; }
  const FakeClock& clock() const { return *clock_; }
  void Advance(Duration d) const { clock_->Advance(d); }
  const std::filesystem::path& spool() const { return spool_.path(); }
  // The print file name of a job started now.
  std::string FileNow(std::int64_t plus = 0) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    return (spool_.path() / std::to_string(ms + plus)).string();
  }

 private:
  TempDir spool_;
  std::shared_ptr<platform::hid::FakeHid> hid_;
  std::shared_ptr<FakeClock> clock_;
  ScopedPlatform scoped_;
};

}  // namespace pelorix::peripheral::testing

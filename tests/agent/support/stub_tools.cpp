/*
 * Writes two shell scripts into a bin directory and talks to them through files beside it. The
 * setters change what the lsusb script reads on its next run, and the scripts leave their calls
 * and print jobs on disk for LsusbCalls and Jobs to parse. No state is held in memory but the two
 * paths, so the scripts can be run from other processes at will.
 */
#include "stub_tools.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace pelorix::testing {
namespace fs = std::filesystem;
namespace {

// Replaces the old content whole; the stream is closed on return, so a script started afterwards
// reads the new text.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string QuoteForShell(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

}  // namespace

StubTools::StubTools(fs::path dir) : dir_(std::move(dir)), bin_(dir_ / "bin") {
  fs::create_directories(bin_);
  fs::create_directories(dir_ / "verbose");
  fs::create_directories(dir_ / "jobs");
  // Both files exist from the start, so a run before any setter sees an empty listing and no
  // devices.
  WriteText(dir_ / "listing", "");
  WriteText(dir_ / "present", "");
  const std::string d = QuoteForShell(dir_.string());
  // The call is logged first, so failing and hanging runs are recorded as well. In the hanging
  // case the sleeper's process id goes to verbose.sleeper, where a test can look it up.
  WriteText(bin_ / "lsusb", "#!/bin/sh\nd=" + d + R"SH(
printf '%s\n' "$*" >> "$d/lsusb.calls"
if [ $# -eq 0 ]; then
  [ -e "$d/listing.fails" ] && exit 1
  cat "$d/listing"
  exit 0
fi
if [ "$1" = "-v" ] && [ "$2" = "-d" ]; then
  if [ -e "$d/verbose.hangs" ]; then
    sleep 30 &
    echo $! > "$d/verbose.sleeper"
    wait
  fi
  [ -f "$d/verbose/$3" ] || exit 1
  cat "$d/verbose/$3"
  exit 0
fi
if [ "$1" = "-d" ]; then
  if grep -qxF -- "$2" "$d/present"; then
    echo "Bus 001 Device 009: ID $2 Stub device"
    exit 0
  fi
  exit 1
fi
exit 1
)SH");
  // The job is built under a .tmp name and renamed when complete, so a reader does not take a
  // half-written one. The empty loop leaves the last argument, the file to print, in $last.
  WriteText(bin_ / "lpr", "#!/bin/sh\nd=" + d + R"SH(
id=$(date +%s%N)-$$
mkdir "$d/jobs/$id.tmp"
printf '%s\0' "$@" > "$d/jobs/$id.tmp/argv"
for last; do :; done
cat "$last" > "$d/jobs/$id.tmp/data"
mv "$d/jobs/$id.tmp" "$d/jobs/$id"
)SH");
  // Files written through a stream are not executable, and the scripts are started as programs.
  fs::permissions(bin_ / "lsusb", fs::perms::owner_all);
  fs::permissions(bin_ / "lpr", fs::perms::owner_all);
}

// The system directories must stay in the path because the scripts themselves call cat, grep and
// date.
std::string StubTools::SearchPath() const { return bin_.string() + ":/usr/local/bin:/usr/bin:/bin"; }

void StubTools::SetListing(const std::string& text) const { WriteText(dir_ / "listing", text); }

void StubTools::SetVerboseHangs() const { WriteText(dir_ / "verbose.hangs", ""); }

void StubTools::SetListingFails(bool fails) const {
  if (fails) {
    WriteText(dir_ / "listing.fails", "");
  } else {
    fs::remove(dir_ / "listing.fails");
  }
}

void StubTools::SetVerbose(const std::string& vidpid, const std::string& text) const {
  WriteText(dir_ / "verbose" / vidpid, text);
}

void StubTools::SetPresent(const std::vector<std::string>& vidpids) const {
  std::string text;
  // One id per line, since the script's grep compares whole lines.
  for (const auto& v : vidpids) text += v + "\n";
  WriteText(dir_ / "present", text);
}

std::vector<std::string> StubTools::LsusbCalls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(dir_ / "lsusb.calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<StubTools::Job> StubTools::Jobs() const {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "jobs", ec)) {
    if (e.path().extension() != ".tmp") dirs.push_back(e.path());
  }
  // Directory iteration has no set order; the names begin with the start time in nanoseconds, so
  // sorting restores it.
  std::sort(dirs.begin(), dirs.end());
  std::vector<Job> jobs;
  for (const auto& p : dirs) {
    Job job;
    const std::string argv = ReadFile(p / "argv");
    std::size_t start = 0;
    // Cuts at the NUL bytes: "-P", NUL, "q", NUL gives "-P" from 0 to 2, then "q" from 3 to 4.
    for (std::size_t nul; (nul = argv.find('\0', start)) != std::string::npos; start = nul + 1) {
      job.argv.push_back(argv.substr(start, nul - start));
    }
    job.data = ReadFile(p / "data");
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<StubTools::Job> StubTools::JobsFor(const std::string& printQueue) const {
  std::vector<Job> out;
  for (Job& j : Jobs()) {
    // The queue must be the argument after the first "-P"; the joined form "-Pqueue" is not
    // matched.
    const auto it = std::find(j.argv.begin(), j.argv.end(), "-P");
    if (it != j.argv.end() && it + 1 != j.argv.end() && *(it + 1) == printQueue) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace pelorix::testing

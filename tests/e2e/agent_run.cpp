/*
 * Runs the agent binary as a child process for end-to-end tests and observes it through its files.
 * The constructor sets up the recording queues and, where possible, a network namespace; a test
 * then writes the agent's configuration, forwards further ports and calls Start(). Output goes to
 * files in the temporary directory, which the log methods read afresh on each call, so waiting for
 * a line means polling them. A run object can start the agent again after it ended, keeping
 * directory, queues and log.
 */
#include "agent_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "fake_core.h"
#include "platform/udev/sender.h"

namespace pelorix::testing {
namespace fs = std::filesystem;

namespace {

// The receipt printers the tests plug in, by spooler queue.
const char* const kPrintQueues[] = {"0fe6-811e", "a1b2-c3d4", "b1b2-c3d4", "c0de-0001", "04b8-0e15"};

}  // namespace

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Called without arguments the script only announces its device, as CUPS expects of a backend in
// discovery. For a job it fills a ".tmp" directory and renames it last, so a finished name stands
// for a complete record. Time and process id keep the names of jobs apart. The data comes from the
// file in the sixth argument, or from standard input without one.
std::string RecordingBackend(const fs::path& jobs, const std::string& name, const std::string& then) {
  return "#!/bin/sh\nd=" + ShellQuoted(jobs.string()) + "\nif [ $# -eq 0 ]; then\n  echo 'direct " + name +
         " \"Unknown\" \"Job recorder\"'\n  exit 0\nfi\n" + R"SH(id=$(date +%s%N)-$$
mkdir "$d/$id.tmp" || exit 1
printf '%s\0' -P "$PRINTER" > "$d/$id.tmp/argv"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$d/$id.tmp/data" || exit 1
mv "$d/$id.tmp" "$d/$id"
)SH" + then;
}

AgentRun::AgentRun() : work_(tmp_ / "work"), tools_(tmp_ / "tools") {
  fs::create_directories(work_);
  cups_.AddBackend("record", RecordingBackend(tools_.JobsDir(), "record"));
  for (const char* queue : kPrintQueues) {
    auto added = cups_.AddRawQueue(queue, "record:/" + std::string(queue));
    EXPECT_TRUE(added.has_value()) << added.error().Text();
  }
  std::string why;
  net_ = IsolatedNet::Create(&why);
  if (!net_) {
    // Without a namespace of its own the agent shares the machine's device
    // events with whatever else runs; the tests still work when nothing else
    // sends such events meanwhile.
    std::fprintf(stderr, "note: no network namespace for the agent (%s); using the test's own\n", why.c_str());
  }
  Forward(cups_.port());
}

AgentRun::~AgentRun() = default;

// Without a namespace the agent shares the test's own loopback, so there is nothing to forward.
void AgentRun::Forward(int port) {
  if (net_) {
    EXPECT_TRUE(net_->Forward(port)) << "cannot forward port " << port;
  }
}

void AgentRun::WriteEnv(const std::string& coreUrl) const {
  tmp_.Write("work/.env", "PELORIX_CORE_API_URL=" + coreUrl + "\n");
}

void AgentRun::ReachCore(const FakeCore& core) {
  Forward(core.port());
  WriteEnv(core.Url());
}

void AgentRun::Start(const std::vector<std::string>& extraEnv) {
  ChildOptions o;
  o.argv = {(BuildDir() / "pelorix").string(), "-v"};
  o.env = {"PATH=" + tools_.SearchPath(), "PELORIX_SYSLOG_SOCKET=" + (tmp_ / "no-syslog").string(),
           "CUPS_SERVER=" + cups_.HostPort()};
  for (const auto& e : extraEnv) o.env.push_back(e);
  // Sanitizer builds: report to the log and fail loudly.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) o.env.push_back(std::string(name) + "=" + v);
  }
  o.cwd = work_;
  o.out = tmp_ / "stdout";
  o.err = tmp_ / "log";
  // Appending keeps the lines of earlier runs, so after a restart the counts cover all runs
  // together.
  o.append = true;
  if (net_) o.netns_fd = net_->fd();
  child_ = std::make_unique<Child>(o);
}

// A wait of zero only polls: no exit status yet means the child still runs.
bool AgentRun::Running() { return child_ && !child_->Wait(std::chrono::milliseconds(0)).has_value(); }

int AgentRun::Stop(int sig, std::chrono::milliseconds limit) {
  if (!child_) return -1;
  child_->Signal(sig);
  return WaitExit(limit);
}

// The result -1 stands both for an agent that was not started and for one still running at the
// limit.
int AgentRun::WaitExit(std::chrono::milliseconds limit) {
  if (!child_) return -1;
  auto st = child_->Wait(limit);
  return st ? ExitCode(*st) : -1;
}

// Standard error comes first and standard output after it, so the order of lines between the two
// files says nothing about time.
std::string AgentRun::Log() const { return ReadFile(tmp_ / "log") + ReadFile(tmp_ / "stdout"); }

std::vector<std::string> AgentRun::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  // "YYYY/MM/DD hh:mm:ss " is 20 characters.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

// Compares whole lines once the timestamp is cut: "2024/01/02 03:04:05 version" counts for
// "version", but "version 2" does not.
int AgentRun::Count(const std::string& line) const {
  int n = 0;
  for (const auto& l : Lines()) n += l == line ? 1 : 0;
  return n;
}

bool AgentRun::WaitForLine(const std::string& line, int n, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Count(line) >= n; }, limit);
}

// The number is raised before use, so the first event carries SEQNUM 1001 and each later one the
// next.
void AgentRun::SendEvent(const std::string& action, const std::vector<std::pair<std::string, std::string>>& props) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"ACTION", action},
      {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/usbmisc/lp0"},
      {"SUBSYSTEM", "usbmisc"},
      {"SEQNUM", std::to_string(++seqnum_)}};
  all.insert(all.end(), props.begin(), props.end());
  const std::string message = platform::udev::BuildUdevMessage(all);
  Status sent;
  const auto send = [&] { sent = platform::udev::SendUevent(message); };
  // Kernel event sockets belong to a network namespace, so the event must be sent from inside the
  // agent's for its monitor to receive it.
  if (net_) {
    net_->RunInside(send);
  } else {
    send();
  }
  EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().Text());
}

std::string AgentRun::Conf() const { return ReadFile(work_ / "pelorix.conf"); }

// Tests compare this text with the whole file, so the order of keys and the final line feed
// matter; an empty value still keeps its line.
std::string ConfFile(const std::string& id, const std::string& code, const std::string& pelorixId,
                     const std::string& conn, const std::string& peripherals, const std::string& token) {
  return "PELORIX_IDENTIFIER=" + id + "\nPELORIX_ACTIVATION_CODE=" + code + "\nPELORIX_PELORIX_ID=" + pelorixId +
         "\nPELORIX_CONNECTION_STRING=" + conn + "\nPELORIX_PERIPHERALS=" + peripherals + "\nPELORIX_TOKEN=" + token +
         "\n";
}

// The data must match byte for byte, so a job with an extra line feed is not counted.
int Jobs(const AgentRun& run, const std::string& queue, const std::string& data) {
  int n = 0;
  for (const auto& j : run.tools().JobsFor(queue)) n += j.data == data ? 1 : 0;
  return n;
}

std::vector<std::pair<std::string, std::string>> PrinterEvent(const std::string& vid, const std::string& pid,
                                                              const std::string& devname) {
  return {{"DEVICETYPE", "LP"},      {"VENDORID", vid},       {"PRODUCTID", pid},
          {"MANUFACTURER", "EPSON"}, {"PRODUCT", "TM-T20II"}, {"DEVNAME", devname}};
}

}  // namespace pelorix::testing

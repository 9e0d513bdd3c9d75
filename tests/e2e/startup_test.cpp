/*
 * Runs the agent binary, or a harness binary, as a child process and checks what can be seen from
 * outside: exit status, log text and the files left in the working directory. AgentRun gives each
 * run its own directory and captures its output in files, and SyslogSocket receives what would go
 * to the system logger. A test fills in the environment and files first, then starts the program,
 * waits for a known log line, and only then sends a signal. Full-text regex matches also fail on
 * unexpected extra lines.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "child.h"
#include "temp_dir.h"

namespace pelorix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared byte for byte with a newly created pelorix.conf, so the order of the keys and the last
// newline count. The id starts as 0, the other values empty.
const std::string kInitial =
    "PELORIX_IDENTIFIER=\nPELORIX_ACTIVATION_CODE=\nPELORIX_PELORIX_ID=0\nPELORIX_CONNECTION_STRING=\n"
    "PELORIX_PERIPHERALS=\nPELORIX_TOKEN=\n";
// A regex fragment that ends in a space, so the message pattern can follow it directly.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// Serves both as plain text to wait for and as part of a regex, where its dots match any
// character.
const std::string kMonitoring = "Monitoring UEvent kernel message to user-space...";
// Lines the first pass may log before a stop signal is acted on.
const std::string kAnyLines = "(" + kStamp + "[^\n]*\n)*";
constexpr auto kStartLimit = 20s;  // start-up under sanitizers on a busy machine

// One run of a program in a working directory of its own, with an environment
// that points the system logger at a socket path in that directory.
struct AgentRun {
  // Declared first because `work` is built from it; members are destroyed in reverse, so the child
  // goes before its directory.
  TempDir dir;
  fs::path work = dir / "work";
  std::vector<std::string> env;
  std::unique_ptr<Child> child;

  // Nothing listens at this socket path unless the test binds a SyslogSocket there. Assigning
  // `env` later replaces this entry.
  AgentRun() {
    fs::create_directories(work);
    env.push_back("PELORIX_SYSLOG_SOCKET=" + (dir / "syslog.sock").string());
  }
  // Overwrites argv, env, out and err in `extra` but keeps its other settings, such as uid or the
  // file size limit. A `cwd` given by the caller also stays, while the output files remain in this
  // run's own directory. A second call replaces the child.
  void Start(const std::string& program, std::vector<std::string> args = {}, ChildOptions extra = {}) {
    extra.argv = {program};
    extra.argv.insert(extra.argv.end(), args.begin(), args.end());
    extra.env = env;
    if (extra.cwd.empty()) extra.cwd = work;
    extra.out = dir / "stdout";
    extra.err = dir / "stderr";
    child = std::make_unique<Child>(extra);
  }
  std::string Out() const { return ReadFile(dir / "stdout"); }
  std::string Err() const { return ReadFile(dir / "stderr"); }
  // Returns -1 when the process has not ended within `limit`, which no expected status equals.
  int Exit(std::chrono::milliseconds limit = kStartLimit) {
    auto st = child->Wait(limit);
    if (!st) return -1;
    return ExitCode(*st);
  }
  // Sends `sig` once start-up is done and returns the exit code if the process
  // ended within one second of it.
  int StopWith(int sig, const fs::path& log, const std::string& ready = kMonitoring) {
    // ASSERT cannot be used in a function that returns a value, so after a missed `ready` text the
    // signal is still sent and the child waited for.
    EXPECT_TRUE(WaitForText(log, ready, kStartLimit)) << ReadFile(log);
    child->Signal(sig);
    auto st = child->Wait(1s);
    if (!st) return -1;
    return ExitCode(*st);
  }
};

// The same path is passed as argv[0], which is why the expected usage text is built from it too.
const std::string& Pelorix() {
  static const std::string p = PELORIX_BINARY;
  return p;
}
const std::string& Harness() {
  static const std::string p = AGENT_HARNESS;
  return p;
}

// Keep the id at index 1: two tests replace env[1] to give it a bad value.
std::vector<std::string> AllKeys() {
  return {"PELORIX_CONNECTION_STRING=",
          "PELORIX_PELORIX_ID=0",
          "PELORIX_IDENTIFIER=",
          "PELORIX_ACTIVATION_CODE=",
          "PELORIX_PERIPHERALS=",
          "PELORIX_TOKEN=",
          "PELORIX_CORE_API_URL=http://core.test/"};
}

// A datagram socket standing in for the system logger.
class SyslogSocket {
 public:
  explicit SyslogSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so the directory's path must be short enough to fit whole.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SyslogSocket() { ::close(fd_); }
  // Waits up to `limit` for one message ("" when none came).
  std::string Receive(std::chrono::seconds limit) const {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    // A zero SO_RCVTIMEO means waiting for ever, so a limit of 0 asks for a non-blocking read
    // instead.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, limit.count() == 0 ? MSG_DONTWAIT : 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

// Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Startup, FirstStartCreatesTheConfigurationAndRuns) {
  AgentRun run;
  // Only the core URL is given here; the run relies on the new pelorix.conf for the other required
  // keys.
  run.dir.Write("work/.env", "PELORIX_CORE_API_URL=http://core.test/\n");
  run.Start(Pelorix());
  EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stderr"), 0);
  EXPECT_EQ(ReadFile(run.work / "pelorix.conf"), kInitial);
  EXPECT_EQ(ModeOf(run.work / "pelorix.conf"), 0600);
  EXPECT_TRUE(std::regex_match(
      run.Err(), std::regex(kStamp + kMonitoring + "\n" + kAnyLines + kStamp + "Shutting down Pelorix...\n")))
      << run.Err();
}

TEST(Startup, ExistingConfigurationIsNeverRewritten) {
  AgentRun run;
  const std::string by_hand = "# kept as it is\nPELORIX_CONNECTION_STRING=\nPELORIX_PELORIX_ID=0x10\n";
  // Mode 0604 differs from the 0600 of a created file, so a replaced file would show even if its
  // text were the same.
  run.dir.Write("work/pelorix.conf", by_hand, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  run.env = AllKeys();
  // No socket exists at this path, so the log lines go to standard error, where StopWith looks for
  // them.
  run.env.push_back("PELORIX_SYSLOG_SOCKET=" + (run.dir / "none").string());
  run.Start(Pelorix());
  EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stderr"), 0);
  EXPECT_EQ(ReadFile(run.work / "pelorix.conf"), by_hand);
  EXPECT_EQ(ModeOf(run.work / "pelorix.conf"), 0604);
}

// A second agent started in the working directory of one that runs (by hand,
// next to the service) ends at once with 1 and one line naming the
// directory, and leaves every file there as it was; the first goes on. Once
// the first has stopped, an agent starts there again.
TEST(Startup, SecondAgentInTheSameDirectoryExitsOne) {
  AgentRun first;
  first.dir.Write("work/.env", "PELORIX_CORE_API_URL=http://core.test/\n");
  first.Start(Pelorix());
  ASSERT_TRUE(WaitForText(first.dir / "stderr", kMonitoring, kStartLimit)) << first.Err();
  // Maps each file name to its content, so a file added, removed or changed by the second agent
  // makes the maps differ.
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(first.work)) {
      files[e.path().filename().string()] = ReadFile(e.path());
    }
    return files;
  };
  const auto before = listing();
  // The time of writing also reveals a rewrite with identical content, which the listing cannot.
  const auto modified = fs::last_write_time(first.work / "pelorix.conf");

  AgentRun second;
  ChildOptions same_dir;
  // Only the working directory is shared. The second run's output goes to its own directory and so
  // does not disturb the listing.
  same_dir.cwd = first.work;
  second.Start(Pelorix(), {}, same_dir);
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_TRUE(std::regex_match(second.Err(),
                               std::regex(kStamp + "Another Pelorix agent is running in \"" + first.work.string() +
                                          "\": this one stops without touching its files\n")))
      << second.Err();
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::last_write_time(first.work / "pelorix.conf"), modified);
  // No status after a wait of zero means that the first agent is still running.
  EXPECT_EQ(first.child->Wait(0ms), std::nullopt);

  EXPECT_EQ(first.StopWith(SIGTERM, first.dir / "stderr"), 0);
  // The earlier refusal holds no monitoring line, so StopWith can only be satisfied by this new
  // start.
  second.Start(Pelorix(), {}, same_dir);
  EXPECT_EQ(second.StopWith(SIGTERM, second.dir / "stderr"), 0);
}

TEST(Startup, EachMissingKeyIsLoggedAndExitsOne) {
  const std::vector<std::string> keys = {"PELORIX_CONNECTION_STRING", "PELORIX_PELORIX_ID",  "PELORIX_IDENTIFIER",
                                         "PELORIX_ACTIVATION_CODE",   "PELORIX_PERIPHERALS", "PELORIX_TOKEN",
                                         "PELORIX_CORE_API_URL"};
  for (const std::string& key : keys) {
    AgentRun run;
    // No ".env": "pelorix.conf" is created but not loaded; the environment lacks one key.
    for (const std::string& e : AllKeys()) {
      // The "=" makes the whole key name match, not just the start of a longer one.
      if (!e.starts_with(key + "=")) run.env.push_back(e);
    }
    run.Start(Pelorix());
    EXPECT_EQ(run.Exit(), 1) << key;
    EXPECT_TRUE(std::regex_match(run.Err(), std::regex(kStamp + "Failed to load environment variable: required key " +
                                                       key + " missing value\n")))
        << run.Err();
    // The file is there although the run failed: it is created before the missing key ends the
    // start.
    EXPECT_EQ(ReadFile(run.work / "pelorix.conf"), kInitial);
  }
}

TEST(Startup, BadIdIsLoggedAndExitsOne) {
  AgentRun run;
  run.env = AllKeys();
  // Takes the place of the valid id from AllKeys; the message must quote the value as given.
  run.env[1] = "PELORIX_PELORIX_ID=abc";
  run.Start(Pelorix());
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_TRUE(std::regex_match(
      run.Err(), std::regex(kStamp + "Failed to load environment variable: assigning PELORIX_PELORIX_ID to PelorixId: "
                                     "converting 'abc' to type PelorixId \\(int64\\): invalid syntax\n")))
      << run.Err();
}

// The first two sources hold ids that do not parse and would end the run with 1, so status 0 shows
// that pelorix.conf won with 0x2A, which is 42 in hexadecimal. Which of the other two ranks higher
// is not tested here.
TEST(Startup, DotEnvAndConfigurationOverrideTheEnvironment) {
  AgentRun run;
  run.env = AllKeys();
  run.env[1] = "PELORIX_PELORIX_ID=not a number";
  run.dir.Write("work/.env", "PELORIX_PELORIX_ID=also not\n");
  run.dir.Write("work/pelorix.conf", "PELORIX_PELORIX_ID=0x2A\n");
  run.Start(Pelorix());
  EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stderr"), 0) << run.Err();
}

// `err` is the whole of standard error, compared as plain text and not as a regex.
struct CommandLineCase {
  std::vector<std::string> args;
  int exit;
  std::string err;  // after "Usage of PROGRAM:" is substituted
};

TEST(Startup, CommandLineErrorsAndHelpEndBeforeAnythingElse) {
  // The program names itself by its argv[0], here the full path of the binary.
  const std::string usage = "Usage of " + Pelorix() + ":\n  -v\toutput log to stdout\n";
  const std::vector<CommandLineCase> cases = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-v", "--x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
  };
  for (const auto& c : cases) {
    AgentRun run;
    run.Start(Pelorix(), c.args);
    EXPECT_EQ(run.Exit(), c.exit) << c.args[0];
    EXPECT_EQ(run.Err(), c.err);
    EXPECT_EQ(run.Out(), "");
    // Shows that the command line is dealt with before the configuration file is created, for help
    // as well as for errors.
    EXPECT_FALSE(fs::exists(run.work / "pelorix.conf")) << c.args[0];
  }
}

// Where log lines go: system logger, standard output with -v, standard error without a logger.
TEST(Startup, LogDestinations) {
  {
    AgentRun run;  // no -v, a system logger: lines at the logger only
    // The socket must be bound before the agent starts, or there is no logger to find.
    SyslogSocket logger(run.dir / "syslog.sock");
    run.env = AllKeys();
    run.env.push_back("PELORIX_SYSLOG_SOCKET=" + (run.dir / "syslog.sock").string());
    run.Start(Pelorix());
    // Dividing by 1s gives the plain number 20, and multiplying by 1s turns it back into the whole
    // seconds that Receive takes.
    const std::string msg = logger.Receive(kStartLimit / 1s * 1s);
    // The line carries two times: the header's, whose day is padded with a space when it has one
    // digit, and the agent's own stamp. The number in brackets must be the child's pid.
    EXPECT_TRUE(
        std::regex_match(msg, std::regex("<5>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} pelorix\\[" +
                                         std::to_string(run.child->pid()) + "\\]: " + kStamp + kMonitoring + "\n")))
        << msg;
    run.child->Signal(SIGTERM);
    EXPECT_EQ(run.Exit(), 0);
    // Lines of the first pass may come before it.
    bool shutdown_logged = false;
    // The process has ended, but its datagrams stay queued in the socket. The loop stops at the
    // shutdown line, or when 5 s pass without a message.
    for (std::string next; !shutdown_logged && !(next = logger.Receive(5s)).empty();) {
      shutdown_logged = next.find("Shutting down Pelorix...") != std::string::npos;
    }
    EXPECT_TRUE(shutdown_logged);
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(run.Err(), "");
  }
  // The second argument list shows that words after -v are accepted and change nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"}, {"-v", "extra", "words"}}) {
    AgentRun run;  // -v and a system logger: standard output, nothing at the logger
    SyslogSocket logger(run.dir / "syslog.sock");
    run.env = AllKeys();
    run.env.push_back("PELORIX_SYSLOG_SOCKET=" + (run.dir / "syslog.sock").string());
    run.Start(Pelorix(), args);
    EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stdout"), 0);
    EXPECT_TRUE(std::regex_match(
        run.Out(), std::regex(kStamp + kMonitoring + "\n" + kAnyLines + kStamp + "Shutting down Pelorix...\n")))
        << run.Out();
    EXPECT_EQ(run.Err(), "");
    // Anything sent would already be queued, since the process has ended, so there is no need to
    // wait.
    EXPECT_EQ(logger.Receive(0s), "");
  }
  {
    AgentRun run;  // -v without a system logger: standard error
    run.env = AllKeys();
    run.env.push_back("PELORIX_SYSLOG_SOCKET=" + (run.dir / "none").string());
    run.Start(Pelorix(), {"-v"});
    EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stderr"), 0);
    EXPECT_EQ(run.Out(), "");
    EXPECT_NE(run.Err().find(kMonitoring), std::string::npos);
  }
}

TEST(Startup, ConfigurationThatCannotBeCreatedExitsOne) {
  AgentRun run;
  // The agent runs as a user that cannot write its working directory.
  fs::permissions(run.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Others may pass through both directories to reach the program but cannot create files in them.
  fs::permissions(run.work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path program = run.dir / "pelorix";
  // The copy sits in a directory the other user can enter, wherever the build tree is and whatever
  // its permissions.
  fs::copy_file(Pelorix(), program);
  ChildOptions as_user;
  // Root ignores permission bits, so a test run as root starts the child under another uid.
  // Otherwise the child shares the test's uid, and taking the owner's write permission from `work`
  // has the same effect.
  if (::geteuid() == 0) {
    as_user.uid = 65534;
    as_user.gid = 65534;
  } else {
    fs::permissions(run.work, fs::perms::owner_read | fs::perms::owner_exec);
  }
  run.Start(program.string(), {}, as_user);
  EXPECT_EQ(run.Exit(), 1);
  // The failure is logged twice, first as the bare error and then with the step that it stopped.
  EXPECT_TRUE(std::regex_match(run.Err(), std::regex(kStamp + "open pelorix.conf: permission denied\n" + kStamp +
                                                     "Failed to create config file: open pelorix.conf: "
                                                     "permission denied\n")))
      << run.Err();
  EXPECT_FALSE(fs::exists(run.work / "pelorix.conf"));
}

TEST(Startup, InitialContentThatCannotBeWrittenExitsOneAndLeavesNoFile) {
  AgentRun run;
  // Files cannot grow past 50 bytes; log lines go to the system logger, a socket.
  SyslogSocket logger(run.dir / "syslog.sock");
  ChildOptions limited;
  // The first two lines of the initial content take 45 bytes and the third would end at 66, so the
  // limit is reached in the middle of the content, not before its first byte.
  limited.file_size_limit = 50;
  // No key is set in the environment, yet the write error is what must be reported, because
  // creating the file comes first.
  run.Start(Pelorix(), {}, limited);
  EXPECT_EQ(run.Exit(), 1);
  const std::string header = "<5>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} pelorix\\[[0-9]+\\]: ";
  const std::string first = logger.Receive(5s);
  const std::string second = logger.Receive(5s);
  EXPECT_TRUE(std::regex_match(first, std::regex(header + kStamp + "write pelorix.conf: file too large\n"))) << first;
  EXPECT_TRUE(std::regex_match(
      second, std::regex(header + kStamp + "Failed to create config file: write pelorix.conf: file too large\n")))
      << second;
  // Even the part that fitted under the limit must be gone, so that a later start does not find
  // half a configuration.
  EXPECT_TRUE(fs::is_empty(run.work));
}

// The parameter is the number of the signal to send; each test below runs once for each signal in
// the list.
class StopSignals : public ::testing::TestWithParam<int> {};

TEST_P(StopSignals, BetweenPasses) {
  AgentRun run;
  run.env = AllKeys();
  run.env.push_back("PELORIX_SYSLOG_SOCKET=" + (run.dir / "none").string());
  run.Start(Pelorix());
  EXPECT_EQ(run.StopWith(GetParam(), run.dir / "stderr"), 0) << "no exit with status 0 within 1 s";
  EXPECT_NE(run.Err().find("Shutting down Pelorix...\n"), std::string::npos);
}

TEST_P(StopSignals, InTheMiddleOfAPass) {
  AgentRun run;
  run.env = AllKeys();
  run.Start(Harness());
  // Waits for the harness's own line instead of the monitoring line, which is logged before the
  // pass begins.
  EXPECT_EQ(run.StopWith(GetParam(), run.dir / "stderr", "harness: pass started"), 0)
      << "no exit with status 0 within 1 s\n"
      << run.Err();
  const std::string err = run.Err();
  // The order is what is tested: the shutdown line comes before the broker connection closes, and
  // that before netlink does. Other lines may stand between these.
  const std::string expected[] = {"harness: matcher built",
                                  kMonitoring,
                                  "harness: netlink connected",
                                  "harness: monitor started",
                                  "harness: pass started",
                                  "Shutting down Pelorix...",
                                  "harness: broker connection closed",
                                  "harness: netlink closed, monitor stopped"};
  std::size_t at = 0;
  for (const std::string& line : expected) {
    // Each search starts behind the previous match. With a 20-character stamp in front, "harness:
    // matcher built" is found at 20, and as it has 22 characters the next search starts at 42.
    const std::size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    at = found + line.size();
  }
}

// sigabbrev_np gives names such as "INT" and "TERM", which are valid in test names and tell the
// runs apart.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

TEST(Startup, SecondSignalDuringShutdownKeepsStatusZero) {
  AgentRun run;
  run.env = AllKeys();
  run.Start(Harness());
  ASSERT_TRUE(WaitForText(run.dir / "stderr", "harness: pass started", kStartLimit));
  run.child->Signal(SIGTERM);
  // A different signal follows at once, without waiting for the first to be acted on; the status
  // must still be 0.
  run.child->Signal(SIGINT);
  EXPECT_EQ(run.Exit(5s), 0);
  const std::string err = run.Err();
  // The first and the last place of the text are the same, so the second signal did not log it
  // again.
  EXPECT_EQ(err.find("Shutting down Pelorix..."), err.rfind("Shutting down Pelorix..."));
}

TEST(Startup, BrokenPipeDoesNotEndTheProcess) {
  AgentRun run;
  run.env = AllKeys();
  run.env.push_back("PELORIX_HARNESS_SIGPIPE=1");
  run.Start(Harness());
  EXPECT_EQ(run.StopWith(SIGTERM, run.dir / "stderr", "harness: pass started"), 0) << run.Err();
  // The write has to come back with an error text; with SIGPIPE at its default action the process
  // would have been killed instead.
  EXPECT_NE(run.Err().find("harness: write to a closed pipe: Broken pipe"), std::string::npos) << run.Err();
}

TEST(Startup, HotplugSetupFailuresExitOne) {
  {
    AgentRun run;
    run.env = AllKeys();
    run.env.push_back("PELORIX_HARNESS_MATCHER_ERROR=rules: unexpected end of JSON input");
    run.Start(Harness());
    EXPECT_EQ(run.Exit(), 1);
    // The error is the only line: with no rules the start ends before the monitoring line is
    // logged.
    EXPECT_TRUE(std::regex_match(run.Err(), std::regex(kStamp + "rules: unexpected end of JSON input\n"))) << run.Err();
  }
  {
    AgentRun run;
    run.env = AllKeys();
    run.env.push_back("PELORIX_HARNESS_CONNECT_FAIL=1");
    run.Start(Harness());
    EXPECT_EQ(run.Exit(), 1);
    // Here the rules are built and the monitoring line is logged first, so that line alone does
    // not prove that the netlink socket is connected.
    EXPECT_TRUE(
        std::regex_match(run.Err(), std::regex(kStamp + "harness: matcher built\n" + kStamp + kMonitoring + "\n" +
                                               kStamp + "Unable to connect to Netlink Kobject UEvent socket\n")))
        << run.Err();
  }
}

}  // namespace
}  // namespace pelorix::testing

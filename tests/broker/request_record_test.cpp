// The request record on real files in a temporary directory: what Begin and
// Finish answer, across restarts and a real process killed mid-request, its
// bounds, damaged files, and several threads at once.

#include "broker/request_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"

namespace pelorix::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorix::testing::LogCapture;
using pelorix::testing::ReadFile;
using pelorix::testing::TempDir;

void WriteBytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777U;
}

const char* Name(BeginState s) {
  switch (s) {
    case BeginState::kFresh:
      return "fresh";
    case BeginState::kAnswered:
      return "answered";
    case BeginState::kInProgress:
      return "in progress";
    case BeginState::kInterrupted:
      return "interrupted";
  }
  return "?";
}

TEST(RequestKeyTest, ByMessageIdElseCorrelationIdNeverColliding) {
  using O = std::optional<std::string>;
  const auto key = [](std::string_view queue, const O& m, const O& c) { return RequestKey(queue, m, c, "b", "r"); };
  EXPECT_EQ(key("q", O("m1"), O("c1")), key("q", O("m1"), O("other")));
  EXPECT_EQ(key("q", O(), O("c1")), key("q", O(""), O("c1")));
  EXPECT_EQ(key("q", O(), O()), std::nullopt);
  EXPECT_EQ(key("q", O(""), O("")), std::nullopt);

  // Pairs that plain concatenation would confuse.
  struct Case {
    std::string queue;
    O message_id;
    O correlation_id;
  };
  const std::vector<Case> cases = {
      {"q", O("1"), O()},  {"q", O(), O("1")},  {"q1", O("x"), O()}, {"q", O("1x"), O()}, {"q:", O("x"), O()},
      {"q", O(":x"), O()}, {"", O("qmx"), O()}, {"q", O("x"), O()},  {"qm", O("x"), O()}, {"q", O(), O("cx")},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    auto k = key(c.queue, c.message_id, c.correlation_id);
    if (!k) continue;
    EXPECT_TRUE(keys.insert(*k).second) << "collision: " << *k;
  }
}

// The same id is the same request only with the same body and reply-to:
// requesters number their ids anew after a restart, and two requesters do
// not know each other's ids.
TEST(RequestKeyTest, SameIdWithAnotherBodyOrRequesterIsAnotherRequest) {
  using O = std::optional<std::string>;
  const O id("1");
  const auto base = RequestKey("q", id, O(), "sale A receipt", "till-1");
  EXPECT_EQ(base, RequestKey("q", id, O(), "sale A receipt", "till-1"));
  EXPECT_NE(base, RequestKey("q", id, O(), "sale B receipt", "till-1"));
  EXPECT_NE(base, RequestKey("q", id, O(), "sale A receipt", "till-2"));
  // Where the reply-to ends and the body begins is part of the digest.
  EXPECT_NE(RequestKey("q", id, O(), "xy", "a"), RequestKey("q", id, O(), "y", "ax"));
  EXPECT_EQ(base->size(), std::string("1:qM1").size() + kRequestDigestChars);
  EXPECT_EQ(base->substr(0, 5), "1:qM1");
}

// A record file in a temporary directory that a test can reopen (a restart).
class RecordTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_ / kRequestRecordFile; }
  fs::path Damaged() const { return File().string() + kDamagedSuffix; }
  std::unique_ptr<RequestRecord> Open(std::chrono::milliseconds max_age = kRequestRecordMaxAge,
                                      std::size_t max_entries = kRequestRecordMaxEntries,
                                      std::chrono::milliseconds keep_young = std::chrono::milliseconds(0)) {
    return std::make_unique<RequestRecord>(File(), clock_, max_age, max_entries, keep_young);
  }
  static std::string Key(const std::string& id, const std::string& body = "receipt") {
    return RequestKey("7-0fe6-811e", id, std::nullopt, body, "replies").value();
  }

  TempDir dir_;
  FakeClock clock_;
};

// Steps of a sequence: begin a key and expect a state (and reply), finish a
// key with a reply, or restart (a new object on the same file).
struct Step {
  enum Op { kBegin, kFinish, kRestart } op;
  std::string key;
  BeginState state = BeginState::kFresh;
  std::string reply;
};
Step Begin(std::string key, BeginState state, std::string reply = {}) {
  return {Step::kBegin, std::move(key), state, std::move(reply)};
}
Step Finish(std::string key, std::string reply) {
  return {Step::kFinish, std::move(key), BeginState::kFresh, std::move(reply)};
}
Step Restart() { return {Step::kRestart, {}, BeginState::kFresh, {}}; }

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(RecordTest, BeginFinishSequences) {
  using S = BeginState;
  const std::vector<Sequence> sequences = {
      {"answered once, then the same reply",
       {Begin("a", S::kFresh), Finish("a", "OK"), Begin("a", S::kAnswered, "OK"), Begin("a", S::kAnswered, "OK")}},
      {"a second delivery while it runs", {Begin("a", S::kFresh), Begin("a", S::kInProgress)}},
      {"started, agent restarted: interrupted for good",
       {Begin("a", S::kFresh), Restart(), Begin("a", S::kInterrupted), Restart(), Begin("a", S::kInterrupted)}},
      {"answered survives restarts",
       {Begin("a", S::kFresh), Finish("a", "ERROR"), Restart(), Begin("a", S::kAnswered, "ERROR"), Restart(),
        Begin("a", S::kAnswered, "ERROR")}},
      {"an empty reply is a reply", {Begin("a", S::kFresh), Finish("a", ""), Restart(), Begin("a", S::kAnswered, "")}},
      {"reply bytes kept as they are",
       {Begin("a", S::kFresh), Finish("a", std::string("o\0k\n\xff", 5)), Restart(),
        Begin("a", S::kAnswered, std::string("o\0k\n\xff", 5))}},
      {"the reply sent for an interrupted one is recorded",
       {Begin("a", S::kFresh), Restart(), Begin("a", S::kInterrupted), Finish("a", "ERROR"),
        Begin("a", S::kAnswered, "ERROR"), Restart(), Begin("a", S::kAnswered, "ERROR")}},
      {"keys are independent",
       {Begin("a", S::kFresh), Finish("a", "OK"), Begin("b", S::kFresh), Restart(), Begin("a", S::kAnswered, "OK"),
        Begin("b", S::kInterrupted), Begin("c", S::kFresh)}},
      {"finish of a key never begun",
       {Finish("a", "open"), Begin("a", S::kAnswered, "open"), Restart(), Begin("a", S::kAnswered, "open")}},
      {"interleaved",
       {Begin("a", S::kFresh), Begin("b", S::kFresh), Finish("b", "2"), Begin("a", S::kInProgress), Finish("a", "1"),
        Restart(), Begin("a", S::kAnswered, "1"), Begin("b", S::kAnswered, "2")}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    fs::remove(File());
    LogCapture log;
    auto record = Open();
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      SCOPED_TRACE(fmt::format("step {}", i));
      switch (step.op) {
        case Step::kBegin: {
          const Begun b = record->Begin(Key(step.key));
          EXPECT_EQ(Name(b.state), std::string(Name(step.state)));
          EXPECT_EQ(b.reply, step.reply);
          EXPECT_FALSE(b.error.has_value());
          break;
        }
        case Step::kFinish:
          EXPECT_TRUE(record->Finish(Key(step.key), step.reply).has_value());
          break;
        case Step::kRestart:
          record.reset();
          record = Open();
          break;
      }
    }
    EXPECT_FALSE(fs::exists(Damaged()));
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(RecordTest, FileIsPrivateWhateverItWasBefore) {
  {
    auto record = Open();
    (void)record->Begin(Key("a"));
  }
  EXPECT_EQ(ModeOf(File()), 0600U);
  fs::permissions(File(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto record = Open();
  EXPECT_EQ(ModeOf(File()), 0600U);
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kInterrupted);
}

TEST_F(RecordTest, CountLimitForgetsTheOldestButNeverOneRunning) {
  auto record = Open(kRequestRecordMaxAge, 3);
  ASSERT_EQ(record->Begin(Key("running")).state, BeginState::kFresh);
  for (const char* k : {"a", "b", "c", "d"}) {
    ASSERT_EQ(record->Begin(Key(k)).state, BeginState::kFresh);
    ASSERT_TRUE(record->Finish(Key(k), k).has_value());
  }
  // "running" and the two newest of the answered ones.
  EXPECT_EQ(record->Size(), 3U);
  EXPECT_EQ(record->Begin(Key("running")).state, BeginState::kInProgress);
  EXPECT_EQ(record->Begin(Key("d")).reply, "d");
  EXPECT_EQ(record->Begin(Key("c")).reply, "c");

  // After a restart nothing runs: the oldest go first, "running" with them.
  record = Open(kRequestRecordMaxAge, 3);
  EXPECT_EQ(record->Size(), 3U);
  EXPECT_EQ(record->Begin(Key("d")).reply, "d");
  EXPECT_EQ(record->Begin(Key("c")).reply, "c");
  EXPECT_EQ(record->Begin(Key("running")).state, BeginState::kFresh);
  EXPECT_EQ(record->Size(), 3U);
}

TEST_F(RecordTest, AgeLimitForgetsOldEntriesAlsoAcrossRestart) {
  auto record = Open(1h);
  (void)record->Begin(Key("old"));
  ASSERT_TRUE(record->Finish(Key("old"), "OK").has_value());
  clock_.Advance(40min);
  (void)record->Begin(Key("young"));
  ASSERT_TRUE(record->Finish(Key("young"), "OK").has_value());
  clock_.Advance(21min);
  // "old" is now 61 min old; "young" 21 min.
  EXPECT_EQ(record->Begin(Key("new")).state, BeginState::kFresh);
  EXPECT_EQ(record->Begin(Key("old")).state, BeginState::kFresh);
  EXPECT_EQ(record->Begin(Key("young")).state, BeginState::kAnswered);

  // Kept on disk while young, dropped when the record is read after 40 more minutes.
  record = Open(1h);
  EXPECT_EQ(record->Begin(Key("young")).state, BeginState::kAnswered);
  clock_.Advance(40min);
  record = Open(1h);
  EXPECT_EQ(record->Begin(Key("young")).state, BeginState::kFresh);
  EXPECT_EQ(record->Begin(Key("new")).state, BeginState::kInterrupted);
}

TEST_F(RecordTest, LogStaysBoundedAndKeepsTheNewest) {
  constexpr std::size_t kMax = 10;
  auto record = Open(kRequestRecordMaxAge, kMax);
  std::uintmax_t largest = 0;
  for (int i = 0; i < 700; ++i) {
    const std::string key = Key(fmt::format("r{}", i));
    ASSERT_EQ(record->Begin(key).state, BeginState::kFresh);
    ASSERT_TRUE(record->Finish(key, fmt::format("reply {}", i)).has_value());
    largest = std::max(largest, fs::file_size(File()));
  }
  // Rewritten once it holds the slack of 1024 records beyond twice the
  // entries' own: never all 1400 records.
  const std::size_t record_bytes = 15 + Key("r699").size() + std::string("reply 699").size() + 4;
  EXPECT_LE(largest, (4 * kMax + 1024 + 2) * record_bytes);
  record = Open(kRequestRecordMaxAge, kMax);
  EXPECT_EQ(record->Size(), kMax);
  for (int i = 690; i < 700; ++i) {
    EXPECT_EQ(record->Begin(Key(fmt::format("r{}", i))).reply, fmt::format("reply {}", i));
  }
}

// A file with three answered requests, as the record writes it.
std::string ThreeAnswered(const Clock& clock) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  std::vector<record_file::StoredEntry> entries;
  for (const char* k : {"a", "b", "c"}) {
    entries.push_back({.key = RequestKey("7-0fe6-811e", k, std::nullopt, "receipt", "replies").value(),
                       .started_ms = now - 2000,
                       .answered_ms = now - 1000,
                       .reply = std::string("OK ") + k});
  }
  return record_file::Render(entries);
}

TEST_F(RecordTest, DamagedFileIsSetAsideAndServingGoesOn) {
  const std::string good = ThreeAnswered(clock_);
  const std::size_t first = record_file::kMagic.size();
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // "" for a directory in the file's place
  };
  std::string flipped_first = good;
  flipped_first[first + 16] ^= 0x20;  // the first record's key
  std::string bad_type = good;
  bad_type[first] = 'X';
  const std::vector<Case> cases = {
      {"garbage", "this is not a request record\n", "not a request record (unknown header)"},
      {"header cut short", good.substr(0, 5), "not a request record (unknown header)"},
      {"a record in the middle fails its checksum", flipped_first,
       fmt::format("checksum mismatch in the record at byte {}", first)},
      {"a record of no known type", bad_type, fmt::format("damaged record at byte {}", first)},
      {"a directory", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(File());
    fs::remove_all(Damaged());
    std::string reason = c.reason;
    if (reason.empty()) {
      fs::create_directory(File());
      reason = fmt::format("{} is not a regular file", File().string());
    } else {
      WriteBytes(File(), c.content);
      reason = fmt::format("{}: {}", File().string(), reason);
    }
    LogCapture log;
    auto record = Open();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format(
                               "Unable to read the request record: {}; moved it to {} and started an empty one", reason,
                               Damaged().string())});
    if (c.reason.empty()) {
      EXPECT_TRUE(fs::is_directory(Damaged()));
    } else {
      EXPECT_EQ(ReadFile(Damaged()), c.content);
    }
    EXPECT_EQ(record->Size(), 0U);
    const Begun b = record->Begin(Key("a"));
    EXPECT_EQ(b.state, BeginState::kFresh);
    EXPECT_FALSE(b.error.has_value());
    EXPECT_TRUE(record->Finish(Key("a"), "OK").has_value());
    record = Open();
    EXPECT_EQ(record->Begin(Key("a")).reply, "OK");
    EXPECT_EQ(log.Lines().size(), 1U);
  }
}

// A file larger than any record (a few MB) is not read into memory: set
// aside with its line, like a damaged one.
TEST_F(RecordTest, OversizedFileIsSetAsideUnread) {
  WriteBytes(File(), record_file::kMagic);
  fs::resize_file(File(), kMaxRecordFileBytes + 1);  // sparse: nothing is written
  LogCapture log;
  auto record = Open();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format(
                             "Unable to read the request record: {} holds {} bytes, more than a request record ever "
                             "does; moved it to {} and started an empty one",
                             File().string(), kMaxRecordFileBytes + 1, Damaged().string())});
  EXPECT_EQ(fs::file_size(Damaged()), kMaxRecordFileBytes + 1);
  EXPECT_EQ(record->Size(), 0U);
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kFresh);
}

// What a crash or power cut leaves at the end of the log is no damage: the
// records before it stand, and the file is clean again after the restart.
TEST_F(RecordTest, TornTailIsDroppedQuietly) {
  const std::string good = ThreeAnswered(clock_);
  const std::string next = record_file::StartRecord(Key("d"), 0);
  std::string bad_last = good;
  bad_last[bad_last.size() - 2] ^= 0x01;  // the last record's checksum
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> answered;
    std::vector<std::string> interrupted;
  };
  const std::vector<Case> cases = {
      {"a few header bytes", good + next.substr(0, 6), {"a", "b", "c"}, {}},
      {"a record without its end", good + next.substr(0, next.size() - 1), {"a", "b", "c"}, {}},
      {"zeros after the last record", good + std::string(4096, '\0'), {"a", "b", "c"}, {}},
      // The answer to "c" never reached the disk whole.
      {"the last record fails its checksum", bad_last, {"a", "b"}, {"c"}},
      {"an empty file", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(File(), c.content);
    LogCapture log;
    auto record = Open();
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(fs::exists(Damaged()));
    EXPECT_EQ(record->Size(), c.answered.size() + c.interrupted.size());
    for (const std::string& k : c.answered) EXPECT_EQ(record->Begin(Key(k)).reply, "OK " + k);
    for (const std::string& k : c.interrupted) EXPECT_EQ(record->Begin(Key(k)).state, BeginState::kInterrupted);
    auto parsed = record_file::Parse(ReadFile(File()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->torn_tail);
    // A request appended after the restart is read back.
    EXPECT_EQ(record->Begin(Key("d")).state, BeginState::kFresh);
    record = Open();
    EXPECT_EQ(record->Begin(Key("d")).state, BeginState::kInterrupted);
  }
}

// A directory that cannot hold the file: a start that is not on disk is not
// remembered either (the request must not act, and a later copy may), the
// first failure of an episode says so, and once the directory is there again
// the next write puts everything held on disk.
TEST_F(RecordTest, UnwritableFileRecordsNothingAndCatchesUp) {
  const fs::path sub = dir_ / "later";
  auto record = std::make_unique<RequestRecord>(sub / kRequestRecordFile, clock_);
  EXPECT_FALSE(record->Failing().has_value());
  const Begun b = record->Begin(Key("a"));
  EXPECT_EQ(b.state, BeginState::kFresh);
  ASSERT_TRUE(b.error.has_value());
  EXPECT_TRUE(b.first_failure);
  EXPECT_EQ(b.error->Text(),
            fmt::format("unable to record the start of a request: create {}: no such file or directory",
                        (sub / ".requests.rec.tmp").string()));
  EXPECT_EQ(record->Look(Key("a")).state, BeginState::kFresh);
  EXPECT_EQ(record->Size(), 0U);
  ASSERT_TRUE(record->Failing().has_value());
  const Begun again = record->Begin(Key("a"));
  ASSERT_TRUE(again.error.has_value());
  EXPECT_FALSE(again.first_failure);

  fs::create_directory(sub);
  const Begun c = record->Begin(Key("b"));
  EXPECT_FALSE(c.error.has_value());
  EXPECT_FALSE(record->Failing().has_value());
  ASSERT_TRUE(record->Finish(Key("b"), "OK").has_value());
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kFresh);
  record = std::make_unique<RequestRecord>(sub / kRequestRecordFile, clock_);
  EXPECT_EQ(record->Begin(Key("b")).reply, "OK");
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kInterrupted);
}

// A reused id: recognised as a new request, and told so, also after a
// restart. The keys of the file's earlier version, the id only, answer
// nothing any more and damage nothing.
TEST_F(RecordTest, ReusedIdIsANewRequestAndSaysSo) {
  auto record = Open();
  Begun a = record->Begin(Key("1", "sale A"));
  EXPECT_FALSE(a.reused_id);
  ASSERT_TRUE(record->Finish(Key("1", "sale A"), "OK").has_value());
  Begun b = record->Begin(Key("1", "sale B"));
  EXPECT_EQ(b.state, BeginState::kFresh);
  EXPECT_TRUE(b.reused_id);
  ASSERT_TRUE(record->Finish(Key("1", "sale B"), "OK").has_value());
  EXPECT_FALSE(record->Begin(Key("2", "sale A")).reused_id);
  record = Open();
  EXPECT_EQ(record->Begin(Key("1", "sale A")).reply, "OK");
  EXPECT_TRUE(record->Begin(Key("1", "sale C")).reused_id);

  LogCapture log;
  fs::remove(File());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
  WriteBytes(File(),
             record_file::Render(
                 {{.key = "11:7-0fe6-811em1", .started_ms = now, .answered_ms = now, .reply = std::string("OK")}}));
  record = Open();
  EXPECT_EQ(record->Size(), 1U);
  const Begun c = record->Begin(Key("1"));
  EXPECT_EQ(c.state, BeginState::kFresh);
  EXPECT_FALSE(c.reused_id);
  EXPECT_FALSE(fs::exists(Damaged()));
  EXPECT_EQ(log.Text(), "");
}

// The count limit forgets only entries too old to act again should a copy
// come; young ones stay until the record holds kYoungEntriesFactor times the
// limit, and forgetting one of those is logged once.
TEST_F(RecordTest, CountLimitKeepsEntriesYoungEnoughToActAgain) {
  LogCapture log;
  auto record = Open(kRequestRecordMaxAge, 3, 10min);
  for (int i = 0; i < 5; ++i) {
    const std::string k = Key(fmt::format("recent-{}", i));
    ASSERT_EQ(record->Begin(k).state, BeginState::kFresh);
    ASSERT_TRUE(record->Finish(k, "OK").has_value());
  }
  EXPECT_EQ(record->Size(), 5U);
  EXPECT_EQ(record->Begin(Key("recent-0")).reply, "OK");
  clock_.Advance(11min);
  ASSERT_EQ(record->Begin(Key("later")).state, BeginState::kFresh);
  EXPECT_EQ(record->Size(), 3U);
  EXPECT_EQ(record->Begin(Key("recent-4")).reply, "OK");
  EXPECT_EQ(log.Text(), "");

  for (int i = 0; i < 40; ++i) {
    const std::string k = Key(fmt::format("flood-{}", i));
    ASSERT_EQ(record->Begin(k).state, BeginState::kFresh);
    ASSERT_TRUE(record->Finish(k, "OK").has_value());
  }
  EXPECT_EQ(record->Size(), 3 * kYoungEntriesFactor);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "The request record holds more than 15 requests younger than 600 s: forgot the oldest of "
                             "them, which act again should they be delivered again"});
}

// A full file system: the space reserved ahead of the log's end takes the
// appends, also after a restart that cannot rewrite the file; once that is
// used up too, a start fails (not remembered), and the record catches up
// when there is room again. A small tmpfs of its own (root only).
TEST_F(RecordTest, FullDiskKeepsRecordingIntoReservedSpace) {
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  if (::mount("pelorix-test", disk.c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path file = disk / kRequestRecordFile;
  auto record = std::make_unique<RequestRecord>(file, clock_);
  ASSERT_EQ(record->Begin(Key("before")).state, BeginState::kFresh);
  ASSERT_TRUE(record->Finish(Key("before"), "OK").has_value());
  {
    // Everything else the disk holds.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
  }
  const auto key = [](int i) { return Key(fmt::format("full-{}", i)); };
  for (int i = 0; i < 200; ++i) {
    const Begun b = record->Begin(key(i));
    ASSERT_FALSE(b.error.has_value()) << i << ": " << b.error->Text();
    ASSERT_TRUE(record->Finish(key(i), "OK").has_value());
  }
  // A restart cannot rewrite the file: it appends to it as it is.
  record = std::make_unique<RequestRecord>(file, clock_);
  EXPECT_EQ(record->Begin(Key("before")).reply, "OK");
  EXPECT_EQ(record->Begin(key(199)).reply, "OK");
  const Begun started = record->Begin(Key("started"));
  ASSERT_FALSE(started.error.has_value()) << started.error->Text();
  record = std::make_unique<RequestRecord>(file, clock_);
  EXPECT_EQ(record->Begin(Key("started")).state, BeginState::kInterrupted);

  // Past the reserved space.
  int failures = 0;
  int first_failures = 0;
  for (int i = 200; i < 20000 && failures < 3; ++i) {
    const Begun b = record->Begin(key(i));
    if (b.error) {
      ++failures;
      first_failures += b.first_failure ? 1 : 0;
      EXPECT_EQ(record->Look(key(i)).state, BeginState::kFresh);
      continue;
    }
    (void)record->Finish(key(i), "OK");
  }
  ASSERT_EQ(failures, 3);
  EXPECT_EQ(first_failures, 1);
  EXPECT_TRUE(record->Failing().has_value());
  fs::remove(disk / "filler");
  EXPECT_FALSE(record->Begin(Key("after")).error.has_value());
  EXPECT_FALSE(record->Failing().has_value());
  ASSERT_TRUE(record->Finish(Key("after"), "OK").has_value());
  record = std::make_unique<RequestRecord>(file, clock_);
  EXPECT_EQ(record->Begin(Key("after")).reply, "OK");
  EXPECT_EQ(record->Begin(Key("before")).reply, "OK");
}

TEST_F(RecordTest, OversizedReplyIsAnsweredHereButNotStored) {
  auto record = Open();
  (void)record->Begin(Key("a"));
  const std::string big(kMaxRecordedReply + 1, 'x');
  Status st = record->Finish(Key("a"), big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "unable to record the reply to a request: a reply of 4097 bytes is longer than the "
            "record takes (4096)");
  EXPECT_EQ(record->Begin(Key("a")).reply, big);
  record = Open();
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kInterrupted);
}

TEST_F(RecordTest, AwaitReplyAnswersWhatIsKnownAtOnce) {
  auto record = Open();
  (void)record->Begin(Key("done"));
  ASSERT_TRUE(record->Finish(Key("done"), "OK").has_value());
  (void)record->Begin(Key("cut"));
  record = Open();
  // A deadline already passed: nothing here may wait.
  const TimePoint now = clock_.Now();
  EXPECT_EQ(record->AwaitReply(Key("done"), now), "OK");
  EXPECT_EQ(record->AwaitReply(Key("cut"), now + 1h), std::nullopt);
  EXPECT_EQ(record->AwaitReply(Key("unknown"), now + 1h), std::nullopt);
}

TEST_F(RecordTest, AwaitReplyEndsAtItsDeadlineOrStop) {
  auto record = Open();
  ASSERT_EQ(record->Begin(Key("a")).state, BeginState::kFresh);
  std::optional<std::string> by_deadline = "unset";
  std::optional<std::string> by_stop = "unset";
  StopSignal stop;
  std::atomic<int> ended{0};
  std::thread t1([&] {
    by_deadline = record->AwaitReply(Key("a"), clock_.Now() + 5s);
    ++ended;
  });
  std::thread t2([&] {
    by_stop = record->AwaitReply(Key("a"), clock_.Now() + 1h, &stop);
    ++ended;
  });
  // Neither ends on its own: the fake clock stands still.
  StopSignal().WaitFor(100ms);
  EXPECT_EQ(ended.load(), 0);
  clock_.Advance(5s);
  t1.join();
  EXPECT_EQ(by_deadline, std::nullopt);
  EXPECT_EQ(ended.load(), 1);
  stop.RequestStop();
  t2.join();
  EXPECT_EQ(by_stop, std::nullopt);
  // Still in progress: the waiters gave up, the request did not.
  EXPECT_EQ(record->Begin(Key("a")).state, BeginState::kInProgress);
}

// Several deliveries of one request at once (as after a lost link): one runs
// it, the others wait and get its reply; requests of other keys go on meanwhile.
TEST_F(RecordTest, ConcurrentDeliveriesRunOnceAndShareTheReply) {
  auto record = Open();
  constexpr int kThreads = 8;
  std::atomic<int> fresh{0};
  std::atomic<int> executions{0};
  // The one that runs it finishes only once every other delivery has begun.
  std::mutex mu;
  std::condition_variable cv;
  int begun_others = 0;
  std::vector<std::optional<std::string>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = Key("shared");
      const Begun b = record->Begin(key);
      if (b.state == BeginState::kFresh) {
        ++fresh;
        ++executions;
        {
          std::unique_lock<std::mutex> lock(mu);
          EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return begun_others == kThreads - 1; }));
        }
        replies[static_cast<std::size_t>(i)] = "OK";
        EXPECT_TRUE(record->Finish(key, "OK").has_value());
      } else if (b.state == BeginState::kInProgress) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++begun_others;
        }
        cv.notify_all();
        replies[static_cast<std::size_t>(i)] = record->AwaitReply(key, clock_.Now() + 1h);
      } else {
        replies[static_cast<std::size_t>(i)] = b.reply;
      }
    });
  }
  // Meanwhile, distinct requests from other workers.
  std::vector<std::thread> others;
  for (int w = 0; w < 4; ++w) {
    others.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = Key(fmt::format("w{}-{}", w, i));
        EXPECT_EQ(record->Begin(key).state, BeginState::kFresh);
        EXPECT_TRUE(record->Finish(key, key).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(executions.load(), 1);
  for (const auto& r : replies) EXPECT_EQ(r, "OK");

  record = Open();
  EXPECT_EQ(record->Begin(Key("shared")).reply, "OK");
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 50; ++i) {
      const std::string key = Key(fmt::format("w{}-{}", w, i));
      EXPECT_EQ(record->Begin(key).reply, key);
    }
  }
}

// A real agent process killed (SIGKILL) while it holds a request: what the
// next process reads.
TEST_F(RecordTest, ProcessKilledMidRequest) {
  struct Case {
    const char* name;
    bool finish;
    BeginState after;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"killed during the side effect", false, BeginState::kInterrupted, ""},
      {"killed after the reply was recorded, before the ack", true, BeginState::kAnswered, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    {
      // Requests answered before, by the process that is killed.
      auto record = Open();
      (void)record->Begin(Key("earlier"));
      ASSERT_TRUE(record->Finish(Key("earlier"), "OK").has_value());
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      RequestRecord record(File(), clock_);
      const Begun b = record.Begin(Key("a"));
      bool ok = b.state == BeginState::kFresh && !b.error;
      if (c.finish) ok = ok && record.Finish(Key("a"), "OK").has_value();
      const char byte = ok ? '1' : '0';
      (void)::write(ready[1], &byte, 1);
      // Held "mid-request" until killed.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(byte, '1');

    LogCapture log;
    auto record = Open();
    const Begun b = record->Begin(Key("a"));
    EXPECT_EQ(Name(b.state), std::string(Name(c.after)));
    EXPECT_EQ(b.reply, c.reply);
    EXPECT_EQ(record->Begin(Key("earlier")).reply, "OK");
    EXPECT_EQ(log.Text(), "");
  }
}

// The file format's own promises, beyond what the record's tests reach.
TEST(RecordFileTest, RenderedEntriesParseBackInOrder) {
  std::vector<record_file::StoredEntry> entries = {
      {.key = "k1", .started_ms = -5, .answered_ms = 0, .reply = std::nullopt},
      {.key = std::string(kMaxRecordedKey, 'k'), .started_ms = 1, .answered_ms = 2, .reply = ""},
      {.key = "k3", .started_ms = 3, .answered_ms = 4, .reply = std::string(kMaxRecordedReply, '\xff')},
  };
  auto parsed = record_file::Parse(record_file::Render(entries));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->entries, entries);
  EXPECT_EQ(parsed->records, 5U);
  EXPECT_FALSE(parsed->torn_tail);

  // A start of a key already held (forgotten, then seen again) starts it anew, at the end.
  const std::string log = record_file::Render(entries) + record_file::StartRecord("k1", 9);
  parsed = record_file::Parse(log);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->entries.size(), 3U);
  EXPECT_EQ(parsed->entries.back(), (record_file::StoredEntry{.key = "k1", .started_ms = 9}));
}

}  // namespace
}  // namespace pelorix::broker

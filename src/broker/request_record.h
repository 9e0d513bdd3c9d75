#pragma once

// The request record: which requests with a side effect this box has started
// and what it answered them, kept on disk so that a request the broker
// delivers again (a link lost between the side effect and the acknowledgement,
// a restart, a power cut) never acts twice.
//
// The serving code looks a request up with Look() first, judges its age only
// when it is not known, and asks Begin() just before the side effect, then
// calls Finish() with the reply before it acknowledges the request:
//
//   auto key = RequestKey(queue, message_id, correlation_id, body, reply_to);
//   if (!key) -> no id to recognise it by: judge its age, execute as before
//   Look(*key): kAnswered, kInProgress, kInterrupted -> as below
//   kFresh: if JudgeExpiry(...) says expired: reply "EXPIRED", nothing recorded
//           Begun b = record.Begin(*key);
//           if (b.error) reply "ERROR" without acting: the start is not on disk
//           else reply = execute; Status st = record.Finish(*key, reply); reply; ack
//   kAnswered:    reply b.reply again (also past the age limit: it tells what was done); ack
//   kInProgress:  auto r = record.AwaitReply(*key, deadline, &stop); reply *r when set
//   kInterrupted: reply "ERROR"; ack (never executed again)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace pelorix::broker {

// The record's file in the agent's working directory.
inline constexpr char kRequestRecordFile[] = "requests.rec";
// Where a file that cannot be read is moved (the name of the file + this).
inline constexpr char kDamagedSuffix[] = ".damaged";
// How long and how many requests are remembered by default.
inline constexpr std::chrono::milliseconds kRequestRecordMaxAge = std::chrono::hours(24);
inline constexpr std::size_t kRequestRecordMaxEntries = 10000;
// How far past the count limit young entries are kept.
inline constexpr std::size_t kYoungEntriesFactor = 5;
// The longest key and reply the file takes; a longer reply is held in memory
// only. Replies of requests with a side effect are a few bytes ("OK", "ERROR").
inline constexpr std::size_t kMaxRecordedKey = 1024;
// The largest file read at start. A full record takes a few MB (10,000
// entries of about 200 bytes, twice over before the log is compacted), up to
// kYoungEntriesFactor times that while young entries are kept; a larger
// file is not read into memory but set aside as damaged.
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxRecordedReply = 4096;

// The key of a request on `queue`: its message id when it has one (not
// empty), else its correlation id, and a digest of its body and reply-to;
// nullopt when it has neither id (such a request cannot be recognised when it
// comes again and is not recorded). The same id with another body or another
// reply-to is another request: requesters number their ids from 1 again
// after a restart, and two requesters do not know each other's ids. Keys of
// different queues, and a message id and a correlation id of the same text,
// never collide; nor do these keys with those of earlier versions of the
// file, which held the id only.
std::optional<std::string> RequestKey(std::string_view queue, const std::optional<std::string>& message_id,
                                      const std::optional<std::string>& correlation_id, std::string_view body,
                                      std::string_view reply_to);

// The digest at the end of every key: hexadecimal digits of SHA-256.
inline constexpr std::size_t kRequestDigestChars = 64;

// What Begin() found.
enum class BeginState {
  // Not known: now recorded as started (on disk, unless `error` says
  // otherwise). Execute it, then Finish().
  kFresh,
  // Answered before: send `reply` again; do not execute.
  kAnswered,
  // Being executed by this process right now: wait with AwaitReply().
  kInProgress,
  // Started earlier without a reply: the agent stopped in between. Answer
  // "ERROR"; never execute it again.
  kInterrupted,
};

struct Begun {
  BeginState state = BeginState::kFresh;
  std::string reply;  // kAnswered only
  // kFresh only: the start could not be written to disk (or the key is not
  // one the file takes). Nothing is remembered: the request must not act.
  std::optional<Error> error;
  // With `error`: the first failure after writes that succeeded (the serving
  // code logs one line per episode, not one per request).
  bool first_failure = false;
  // kFresh only: another request with the same id (another body or
  // reply-to) is remembered.
  bool reused_id = false;
};

class RequestRecord {
 public:
  // Reads `file` (see the file format in request_record.cpp). A file that
  // cannot be read or is damaged is moved aside to `file` + kDamagedSuffix
  // with one log line, and the record starts empty; the file is then written
  // anew (mode 0600). Never fails: when even that cannot be written, the
  // record works in memory and every write tries again. Stored times are the
  // clock's wall time; AwaitReply's deadline is on its steady time.
  explicit RequestRecord(std::filesystem::path file, const Clock& clock = SystemClock(),
                         std::chrono::milliseconds max_age = kRequestRecordMaxAge,
                         std::size_t max_entries = kRequestRecordMaxEntries,
                         std::chrono::milliseconds keep_young = std::chrono::milliseconds(0));
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // What Begin() would answer for a key that is known; kFresh (nothing
  // recorded) for one that is not.
  Begun Look(const std::string& key) const;

  // Looks `key` up; when it is new, records its start and syncs it to disk
  // before returning kFresh. When that fails the start is not remembered at
  // all (`error`): the request must not act, and a later copy may. Entries
  // older than the age limit, and the oldest beyond the count limit, are
  // forgotten first; never one being executed, and beyond the count limit
  // never one started within `keep_young` (a copy of it may still be
  // delivered and be young enough to act) unless the record holds
  // kYoungEntriesFactor times the count limit: that is logged once.
  Begun Begin(const std::string& key);

  // Records `reply` as the answer to `key` and wakes its waiters; returns once
  // the reply is on disk (the caller acknowledges the request after that).
  // The error says it is not: this process still answers `reply` again, but
  // after a restart the request reads as interrupted. Works for a key that is
  // not (or no longer) known as well.
  // `first_failure` (when given) is set when this write is the first to fail
  // after writes that succeeded.
  Status Finish(const std::string& key, const std::string& reply, bool* first_failure = nullptr);

  // Waits until `key`, being executed here, is answered: its reply. nullopt
  // when `deadline` (of the clock's Now()) passes, when `stop` is requested,
  // or at once when `key` is not being executed here (unknown or
  // interrupted). A key already answered returns its reply at once.
  std::optional<std::string> AwaitReply(const std::string& key, TimePoint deadline,
                                        const StopSignal* stop = nullptr) const;

  // How many requests are remembered.
  std::size_t Size() const;
  // The latest write failed: starts are not recorded, so requests with a
  // side effect do not act. Nullopt while writes succeed.
  std::optional<Error> Failing() const;
  const std::filesystem::path& File() const { return file_; }

 private:
  // The outcome that waiters of one request in progress share.
  struct Pending {
    bool Done() const REQUIRES(mu) { return done; }
    mutable Mutex mu;
    mutable std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    std::string reply GUARDED_BY(mu);
  };
  struct Entry {
    std::string key;
    std::int64_t started_ms = 0;  // wall clock, milliseconds since the epoch
    std::int64_t answered_ms = 0;
    std::optional<std::string> reply;
    // Set while this process executes it.
    std::shared_ptr<Pending> pending;
  };
  using Entries = std::list<Entry>;

  void Load() REQUIRES(mu_);
  void Remember(Entry entry) REQUIRES(mu_);
  void Forget(Entries::iterator it) REQUIRES(mu_);
  void Prune(std::int64_t now_ms) REQUIRES(mu_);
  // Appends one record and syncs it; rewrites the whole file instead when
  // the log has grown well past what it holds or an earlier write failed.
  Status Append(const std::string& record) REQUIRES(mu_);
  // Writes what is held now to a new file that replaces the old one; the old
  // one stays in use when that fails.
  Status Rewrite() REQUIRES(mu_);
  // Appends to the file as it is, cut to `valid_bytes` (a torn tail), which
  // holds `records`: false when it cannot be opened so.
  bool ReopenForAppend(std::size_t valid_bytes, std::size_t records) REQUIRES(mu_);
  // Notes the outcome of a write: whether the record is failing.
  void Written(const Status& st, bool* first_failure) REQUIRES(mu_);
  std::int64_t WallMs() const;

  const std::filesystem::path file_;
  const Clock& clock_;
  const std::chrono::milliseconds max_age_;
  const std::size_t max_entries_;
  const std::chrono::milliseconds keep_young_;

  mutable Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Entries::iterator> index_ GUARDED_BY(mu_);
  UniqueFd log_ GUARDED_BY(mu_);  // open for appending; invalid when the file must be rewritten
  std::size_t log_records_ GUARDED_BY(mu_) = 0;
  // The end of the space reserved for appends (file offset).
  std::int64_t reserved_end_ GUARDED_BY(mu_) = 0;
  std::size_t answered_ GUARDED_BY(mu_) = 0;
  // How many remembered keys carry each request id (the key without its digest).
  std::unordered_map<std::string, std::size_t> ids_ GUARDED_BY(mu_);
  std::optional<Error> failing_ GUARDED_BY(mu_);
  // The count limit made the record forget young entries (logged once).
  bool forgot_young_ GUARDED_BY(mu_) = false;
};

// The file's format, for the record itself, its tests and its fuzz target.
namespace record_file {

// One request as the file holds it.
struct StoredEntry {
  std::string key;
  std::int64_t started_ms = 0;
  std::int64_t answered_ms = 0;
  std::optional<std::string> reply;
  bool operator==(const StoredEntry&) const = default;
};

struct Parsed {
  // In the order they were started, each key once.
  std::vector<StoredEntry> entries;
  // Records read (without the torn one).
  std::size_t records = 0;
  // Bytes up to the end of the last whole record, and whether an unfinished
  // last record (an append cut short by a crash) follows them.
  std::size_t valid_bytes = 0;
  bool torn_tail = false;
};

// The file's first bytes.
inline constexpr std::string_view kMagic = "PXREQ01\n";

// Reads a whole file. Errors name what is wrong (damage, not a torn tail).
Expected<Parsed> Parse(std::string_view bytes);

// A start record and an answer record.
std::string StartRecord(std::string_view key, std::int64_t started_ms);
std::string AnswerRecord(std::string_view key, std::int64_t answered_ms, std::string_view reply);

// A whole file holding `entries` (a start record, and an answer record for
// those answered, each).
std::string Render(const std::vector<StoredEntry>& entries);

}  // namespace record_file

}  // namespace pelorix::broker

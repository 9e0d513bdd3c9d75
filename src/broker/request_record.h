#pragma once

// The request record: which requests with a side effect this box has started
// and what it answered them, kept on disk so that a request the broker
// delivers again (a link lost between the side effect and the acknowledgement,
// a restart, a power cut) never acts twice.
//
// The serving code asks Begin() before the side effect and calls Finish() with
// the reply before it acknowledges the request:
//
//   auto key = RequestKey(queue, d.properties.message_id, d.properties.correlation_id);
//   if (!key) -> no id to recognise it by: judge its age, execute as before
//   Begun b = record.Begin(*key);
//   if (b.error) log it (the start is held in memory only) and go on
//   switch (b.state):
//     kFresh:       if JudgeExpiry(...) says expired: reply = "EXPIRED", no side effect
//                   else reply = execute
//                   Status st = record.Finish(*key, reply); log a failure; reply; ack
//     kAnswered:    reply b.reply again (also past the age limit: it tells what was done); ack
//     kInProgress:  auto r = record.AwaitReply(*key, deadline, &stop); reply *r when set
//     kInterrupted: reply "ERROR"; ack (never executed again)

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
// The longest key and reply the file takes; a longer reply is held in memory
// only. Replies of requests with a side effect are a few bytes ("OK", "ERROR").
inline constexpr std::size_t kMaxRecordedKey = 1024;
inline constexpr std::size_t kMaxRecordedReply = 4096;

// The key of a request on `queue`: by its message id when it has one (not
// empty), else by its correlation id; nullopt when it has neither (such a
// request cannot be recognised when it comes again and is not recorded).
// Keys of different queues, and a message id and a correlation id of the same
// text, never collide.
std::optional<std::string> RequestKey(std::string_view queue, const std::optional<std::string>& message_id,
                                      const std::optional<std::string>& correlation_id);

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
  // one the file takes). The request is known to this process only: a
  // restart would not recognise it.
  std::optional<Error> error;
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
                         std::size_t max_entries = kRequestRecordMaxEntries);
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Looks `key` up; when it is new, records its start and syncs it to disk
  // before returning kFresh. Entries older than the age limit, and the oldest
  // beyond the count limit (never one being executed), are forgotten first.
  Begun Begin(const std::string& key);

  // Records `reply` as the answer to `key` and wakes its waiters; returns once
  // the reply is on disk (the caller acknowledges the request after that).
  // The error says it is not: this process still answers `reply` again, but
  // after a restart the request reads as interrupted. Works for a key that is
  // not (or no longer) known as well.
  Status Finish(const std::string& key, const std::string& reply);

  // Waits until `key`, being executed here, is answered: its reply. nullopt
  // when `deadline` (of the clock's Now()) passes, when `stop` is requested,
  // or at once when `key` is not being executed here (unknown or
  // interrupted). A key already answered returns its reply at once.
  std::optional<std::string> AwaitReply(const std::string& key, TimePoint deadline,
                                        const StopSignal* stop = nullptr) const;

  // How many requests are remembered.
  std::size_t Size() const;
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
  void Forget(Entries::iterator it) REQUIRES(mu_);
  void Prune(std::int64_t now_ms) REQUIRES(mu_);
  // Appends one record and syncs it; rewrites the whole file instead when
  // the log has grown well past what it holds or an earlier write failed.
  Status Append(const std::string& record) REQUIRES(mu_);
  // Writes what is held now to a new file that replaces the old one.
  Status Rewrite() REQUIRES(mu_);
  std::int64_t WallMs() const;

  const std::filesystem::path file_;
  const Clock& clock_;
  const std::chrono::milliseconds max_age_;
  const std::size_t max_entries_;

  mutable Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Entries::iterator> index_ GUARDED_BY(mu_);
  UniqueFd log_ GUARDED_BY(mu_);  // open for appending; invalid when the file must be rewritten
  std::size_t log_records_ GUARDED_BY(mu_) = 0;
  std::size_t answered_ GUARDED_BY(mu_) = 0;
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

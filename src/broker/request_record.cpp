#include "broker/request_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/sha256.h"

// The file is an append-only log: a start record is appended and synced
// before the side effect, an answer record after it. A request thus costs two
// appends of a few dozen bytes and two fdatasync calls, whatever the number
// of requests held; rewriting a whole file of up to 10,000 entries with
// temp file + fsync + rename + directory fsync for every request would write
// up to a megabyte and sync three times. The log is rewritten that way only
// when the agent starts and when it holds well over twice the records of what
// is remembered, so its size stays bounded. Measured on an ext4 virtual disk
// (bench/request_record_bench): a Begin and Finish pair 0.4 ms, one rewrite
// of a full record (10,000 entries, 1 MB) 14 ms, once per about 10,000 requests.
//
// Format: kMagic, then records. A record is
//   type      1 byte   'B' (started) or 'F' (answered)
//   key size  2 bytes  little-endian, 1..kMaxRecordedKey
//   reply     4 bytes  little-endian size, 0 for 'B', at most kMaxRecordedReply
//   time      8 bytes  little-endian, wall clock milliseconds since the epoch
//   key, reply
//   CRC-32    4 bytes  little-endian, of everything before it in the record
//
// A crash or power cut during an append leaves an unfinished last record:
// its start was never reported as synced, so the side effect it announced
// never ran, and dropping it loses nothing. Such a tail (a short record, one
// whose checksum fails and that ends the file, or zero bytes a file system
// left after a cut) is ignored. A bad record anywhere else means the file is
// damaged: it is set aside as a whole, since nothing in it can be trusted.

namespace pelorix::broker {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordHeader = 1 + 2 + 4 + 8;
constexpr std::size_t kRecordTrailer = 4;
// The log is rewritten when it holds more than this many records beyond
// twice what the entries need (two each).
constexpr std::size_t kCompactSlack = 1024;
// Space reserved ahead of the log's end (fallocate, the file's size left
// as it is), so that appends go on while the file system is full: about
// 4,000 requests. Topped up when less than half of it is left.
constexpr std::int64_t kReserveBytes = std::int64_t{1} << 20;
// How often a waiter looks at its stop signal and at the clock.
constexpr std::chrono::milliseconds kAwaitSlice{10};

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (char ch : bytes) c = kCrcTable[(c ^ static_cast<std::uint8_t>(ch)) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void PutLE(std::string& out, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

std::uint64_t GetLE(std::string_view in, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(in[at + i])} << (8 * i);
  return v;
}

std::string Record(char type, std::string_view key, std::int64_t ms, std::string_view reply) {
  std::string r;
  r.reserve(kRecordHeader + key.size() + reply.size() + kRecordTrailer);
  r.push_back(type);
  PutLE(r, key.size(), 2);
  PutLE(r, reply.size(), 4);
  PutLE(r, static_cast<std::uint64_t>(ms), 8);
  r.append(key);
  r.append(reply);
  PutLE(r, Crc32(r), 4);
  return r;
}

bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

bool Storable(std::string_view key) { return !key.empty() && key.size() <= kMaxRecordedKey; }

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d != nullptr ? d : "errno " + std::to_string(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}

Status SyncDir(const fs::path& file) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) return Fail(SysError("sync directory of", file, errno));
  if (::fsync(d.Get()) != 0 && errno != EINVAL) return Fail(SysError("sync directory of", file, errno));
  return {};
}

// The whole content of `file`; nullopt (no error) when it does not exist.
Expected<std::optional<std::string>> ReadWhole(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("open", file, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", file.string()));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordFileBytes) {
    return Fail(fmt::format("{} holds {} bytes, more than a request record ever does", file.string(), st.st_size));
  }
  std::string content;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", file, errno));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    if (content.size() > kMaxRecordFileBytes) return Fail(fmt::format("{} keeps growing while read", file.string()));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

std::optional<std::string> RequestKey(std::string_view queue, const std::optional<std::string>& message_id,
                                      const std::optional<std::string>& correlation_id, std::string_view body,
                                      std::string_view reply_to) {
  // The queue's and the reply-to's lengths first: they may hold any byte, so
  // no separator could tell where they end. Upper-case kinds: the keys of
  // earlier versions ("m", "c", no digest) never match these.
  char kind = 0;
  std::string_view id;
  if (message_id && !message_id->empty()) {
    kind = 'M';
    id = *message_id;
  } else if (correlation_id && !correlation_id->empty()) {
    kind = 'C';
    id = *correlation_id;
  } else {
    return std::nullopt;
  }
  Sha256 digest;
  digest.Update(fmt::format("{}:", reply_to.size()));
  digest.Update(reply_to);
  digest.Update(body);
  std::string key = fmt::format("{}:{}{}{}", queue.size(), queue, kind, id);
  digest.FinalHex(key);
  return key;
}

namespace {

// The request id part of a key (without its digest); empty for a key too
// short to hold one.
std::string_view IdOf(std::string_view key) {
  return key.size() > kRequestDigestChars ? key.substr(0, key.size() - kRequestDigestChars) : std::string_view();
}

}  // namespace

namespace record_file {

std::string StartRecord(std::string_view key, std::int64_t started_ms) { return Record('B', key, started_ms, {}); }

std::string AnswerRecord(std::string_view key, std::int64_t answered_ms, std::string_view reply) {
  return Record('F', key, answered_ms, reply);
}

std::string Render(const std::vector<StoredEntry>& entries) {
  std::string out(kMagic);
  for (const StoredEntry& e : entries) {
    if (!Storable(e.key)) continue;
    out += StartRecord(e.key, e.started_ms);
    if (e.reply && e.reply->size() <= kMaxRecordedReply) out += AnswerRecord(e.key, e.answered_ms, *e.reply);
  }
  return out;
}

Expected<Parsed> Parse(std::string_view bytes) {
  Parsed parsed;
  // An empty file holds nothing yet (the record never leaves one, but an
  // empty one loses nothing either).
  if (bytes.empty()) return parsed;
  if (!bytes.starts_with(kMagic)) return Fail("not a request record (unknown header)");

  // Entries in order, with an index: a start record of a known key replaces
  // it (the key was forgotten and came again).
  std::list<StoredEntry> order;
  std::unordered_map<std::string_view, std::list<StoredEntry>::iterator> index;
  std::size_t pos = kMagic.size();
  parsed.valid_bytes = pos;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.size() < kRecordHeader) {
      parsed.torn_tail = true;
      break;
    }
    const char type = rest[0];
    const std::size_t key_size = GetLE(rest, 1, 2);
    const std::size_t reply_size = GetLE(rest, 3, 4);
    const auto ms = static_cast<std::int64_t>(GetLE(rest, 7, 8));
    const bool header_ok = (type == 'B' && reply_size == 0) || (type == 'F' && reply_size <= kMaxRecordedReply);
    if (!header_ok || key_size == 0 || key_size > kMaxRecordedKey) {
      if (AllZero(rest)) {
        parsed.torn_tail = true;
        break;
      }
      return Fail(fmt::format("damaged record at byte {}", pos));
    }
    const std::size_t size = kRecordHeader + key_size + reply_size + kRecordTrailer;
    if (size > rest.size()) {
      parsed.torn_tail = true;
      break;
    }
    const std::string_view body = rest.substr(0, size - kRecordTrailer);
    if (Crc32(body) != GetLE(rest, size - kRecordTrailer, 4)) {
      if (size == rest.size() || AllZero(rest.substr(size))) {
        parsed.torn_tail = true;
        break;
      }
      return Fail(fmt::format("checksum mismatch in the record at byte {}", pos));
    }
    const std::string_view key = body.substr(kRecordHeader, key_size);
    auto it = index.find(key);
    if (type == 'B') {
      if (it != index.end()) {
        // The index's key views the entry's own string: drop the view first.
        const auto old = it->second;
        index.erase(it);
        order.erase(old);
      }
      order.push_back(StoredEntry{.key = std::string(key), .started_ms = ms});
      index.emplace(order.back().key, std::prev(order.end()));
    } else {
      if (it == index.end()) {
        // Answered after it was forgotten: remembered from its answer on.
        order.push_back(StoredEntry{.key = std::string(key), .started_ms = ms});
        it = index.emplace(order.back().key, std::prev(order.end())).first;
      }
      it->second->answered_ms = ms;
      it->second->reply = std::string(body.substr(kRecordHeader + key_size, reply_size));
    }
    ++parsed.records;
    pos += size;
    parsed.valid_bytes = pos;
  }
  parsed.entries.reserve(order.size());
  for (StoredEntry& e : order) parsed.entries.push_back(std::move(e));
  return parsed;
}

}  // namespace record_file

RequestRecord::RequestRecord(std::filesystem::path file, const Clock& clock, std::chrono::milliseconds max_age,
                             std::size_t max_entries, std::chrono::milliseconds keep_young)
    : file_(std::move(file)),
      clock_(clock),
      max_age_(max_age),
      max_entries_(max_entries),
      keep_young_(std::min(keep_young, max_age)) {
  MutexLock lock(mu_);
  Load();
}

RequestRecord::~RequestRecord() = default;

std::int64_t RequestRecord::WallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
}

void RequestRecord::Load() {
  // Whether the file on disk holds exactly what `parsed` read.
  bool read_whole = true;
  Expected<record_file::Parsed> parsed = [&]() -> Expected<record_file::Parsed> {
    auto content = ReadWhole(file_);
    if (!content) return std::unexpected(content.error());
    if (!*content) return record_file::Parsed{};
    auto p = record_file::Parse(**content);
    if (!p) return Fail(Error::Wrap(file_.string() + ": ", p.error()));
    return p;
  }();
  if (!parsed) {
    // Serving goes on without what the file held: those requests, should
    // they come again, act again. Refusing to serve would stop every
    // printer and drawer of the box instead.
    const fs::path aside = file_.string() + kDamagedSuffix;
    const int moved = ::rename(file_.c_str(), aside.c_str()) == 0 ? 0 : errno;
    if (moved == 0) {
      log::Printf("Unable to read the request record: {}; moved it to {} and started an empty one",
                  parsed.error().Text(), aside.string());
    } else {
      log::Printf("Unable to read the request record: {}; could not move it to {} ({}); started an empty one",
                  parsed.error().Text(), aside.string(), ErrnoText(moved));
    }
    parsed = record_file::Parsed{};
    read_whole = false;
  }
  for (record_file::StoredEntry& e : parsed->entries) {
    Remember(Entry{.key = std::move(e.key),
                   .started_ms = e.started_ms,
                   .answered_ms = e.answered_ms,
                   .reply = std::move(e.reply),
                   .pending = nullptr});
  }
  // All of them: Prune() looks only at the front for age, and the wall clock
  // may have been set back while the log was written.
  const std::int64_t horizon = WallMs() - max_age_.count();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->started_ms < horizon) Forget(it);
    it = next;
  }
  Prune(WallMs());
  // Rewritten at every start: it drops a torn tail and forgotten entries and
  // gives the file its mode. Without room for that (a full disk) the file
  // read is appended to as it is; failing that too, the next write tries
  // again and reports it.
  if (!Rewrite() && read_whole) (void)ReopenForAppend(parsed->valid_bytes, parsed->records);
}

void RequestRecord::Remember(Entry entry) {
  // A key read twice from a file (never written so) keeps its latest entry.
  if (auto it = index_.find(entry.key); it != index_.end()) Forget(it->second);
  entries_.push_back(std::move(entry));
  const std::string& key = entries_.back().key;
  index_[key] = std::prev(entries_.end());
  if (const std::string_view id = IdOf(key); !id.empty()) ++ids_[std::string(id)];
}

void RequestRecord::Forget(Entries::iterator it) {
  if (const std::string_view id = IdOf(it->key); !id.empty()) {
    if (auto c = ids_.find(std::string(id)); c != ids_.end() && --c->second == 0) ids_.erase(c);
  }
  index_.erase(it->key);
  entries_.erase(it);
}

void RequestRecord::Prune(std::int64_t now_ms) {
  // Starts are recorded in wall-clock order, except after the clock was set
  // back; an old entry behind a younger one waits for the count limit or the
  // next start.
  const std::int64_t horizon = now_ms - max_age_.count();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->pending) {
      it = next;
      continue;
    }
    if (it->started_ms >= horizon) break;
    Forget(it);
    it = next;
  }
  // Requests being executed are never forgotten: a delivery of the same
  // request meanwhile would execute it a second time. Nor are young ones,
  // while the record holds less than kYoungEntriesFactor times its limit:
  // a copy of such a request may still come young enough to act.
  const std::int64_t young = now_ms - keep_young_.count();
  const std::size_t hard_limit = max_entries_ * kYoungEntriesFactor;
  bool forgot_young = false;
  for (auto it = entries_.begin(); it != entries_.end() && entries_.size() > max_entries_;) {
    auto next = std::next(it);
    if (!it->pending) {
      if (it->started_ms > young) {
        if (entries_.size() <= hard_limit) break;
        forgot_young = true;
      }
      Forget(it);
    }
    it = next;
  }
  if (forgot_young && !forgot_young_) {
    log::Printf(
        "The request record holds more than {} requests younger than {} s: forgot the oldest of them, which act "
        "again should they be delivered again",
        hard_limit, keep_young_.count() / 1000);
  }
  // Once the young ones fit the limit again, a next time is logged again.
  if (forgot_young) forgot_young_ = true;
  if (entries_.size() <= max_entries_) forgot_young_ = false;
}

Status RequestRecord::Rewrite() {
  std::vector<record_file::StoredEntry> stored;
  stored.reserve(entries_.size());
  for (const Entry& e : entries_) {
    stored.push_back({.key = e.key, .started_ms = e.started_ms, .answered_ms = e.answered_ms, .reply = e.reply});
  }
  const std::string content = record_file::Render(stored);
  const fs::path tmp = file_.parent_path() / ("." + file_.filename().string() + ".tmp");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SysError("create", tmp, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  // Replies may hold what the requester sent back; independent of the umask.
  if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd.Get(), content); err != 0) return fail("write", err);
  // The appends' room, taken now while the disk has it (not an error when
  // the file system cannot reserve: the appends may still find room).
  const auto size = static_cast<std::int64_t>(content.size());
  const std::int64_t reserved =
      ::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, size, kReserveBytes) == 0 ? size + kReserveBytes : 0;
  if (::fsync(fd.Get()) != 0) return fail("sync", errno);
  // Until the rename the old log stays in place and in use: a rewrite that
  // fails leaves the cheap append working.
  if (::rename(tmp.c_str(), file_.c_str()) != 0) return fail("rename", errno);
  // The descriptor of the renamed file: later records are appended to it.
  log_ = std::move(fd);
  reserved_end_ = reserved;
  log_records_ = 0;
  for (const Entry& e : entries_) log_records_ += e.reply && e.reply->size() <= kMaxRecordedReply ? 2U : 1U;
  return SyncDir(file_);
}

bool RequestRecord::ReopenForAppend(std::size_t valid_bytes, std::size_t records) {
  UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != valid_bytes &&
      ::ftruncate(fd.Get(), static_cast<off_t>(valid_bytes)) != 0)
    return false;
  if (valid_bytes == 0 && WriteAll(fd.Get(), record_file::kMagic) != 0) return false;
  if (::fdatasync(fd.Get()) != 0) return false;
  (void)::fchmod(fd.Get(), 0600);
  log_ = std::move(fd);
  log_records_ = records;
  reserved_end_ = 0;
  return true;
}

Status RequestRecord::Append(const std::string& record) {
  if (log_.Valid() && log_records_ >= 4 * entries_.size() + kCompactSlack) {
    // Compacting needs room for a whole new file; without it the log goes on
    // growing until the next chance.
    (void)Rewrite();
  }
  if (!log_.Valid()) {
    if (Status st = Rewrite(); !st) return st;
  }
  struct stat st {};
  const bool sized = ::fstat(log_.Get(), &st) == 0;
  // Room for the next appends while the disk still has it.
  if (sized && st.st_size + static_cast<std::int64_t>(record.size()) > reserved_end_ - kReserveBytes / 2) {
    if (::fallocate(log_.Get(), FALLOC_FL_KEEP_SIZE, st.st_size, kReserveBytes) == 0) {
      reserved_end_ = st.st_size + kReserveBytes;
    }
  }
  // A partial or unsynced record would sit in the middle of the log once
  // more records follow it: cut it off and keep appending (the next request
  // tries the cheap append again), or rewrite the file at the next write.
  int err = WriteAll(log_.Get(), record);
  const char* failed = err != 0 ? "write" : nullptr;
  if (failed == nullptr && ::fdatasync(log_.Get()) != 0) {
    err = errno;
    failed = "sync";
  }
  if (failed != nullptr) {
    if (!sized || ::ftruncate(log_.Get(), st.st_size) != 0) log_.Reset();
    return Fail(SysError(failed, file_, err));
  }
  ++log_records_;
  return {};
}

void RequestRecord::Written(const Status& st, bool* first_failure) {
  if (st) {
    failing_.reset();
    return;
  }
  if (first_failure != nullptr) *first_failure = !failing_.has_value();
  failing_ = st.error();
}

Begun RequestRecord::Look(const std::string& key) const {
  MutexLock lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    const Entry& e = *it->second;
    if (e.reply) return Begun{.state = BeginState::kAnswered, .reply = *e.reply};
    if (e.pending) return Begun{.state = BeginState::kInProgress};
    return Begun{.state = BeginState::kInterrupted};
  }
  return Begun{};
}

Begun RequestRecord::Begin(const std::string& key) {
  MutexLock lock(mu_);
  if (!Storable(key)) {
    // Not the file failing (a key of this request only).
    return Begun{.error = Error(fmt::format("a request key of {} bytes is not recorded", key.size())),
                 .first_failure = true};
  }
  if (auto it = index_.find(key); it != index_.end()) {
    const Entry& e = *it->second;
    if (e.reply) return Begun{.state = BeginState::kAnswered, .reply = *e.reply};
    if (e.pending) return Begun{.state = BeginState::kInProgress};
    return Begun{.state = BeginState::kInterrupted};
  }
  Begun b;
  b.reused_id = ids_.contains(std::string(IdOf(key)));
  const std::int64_t now = WallMs();
  Remember(Entry{
      .key = key, .started_ms = now, .answered_ms = 0, .reply = std::nullopt, .pending = std::make_shared<Pending>()});
  Prune(now);
  Status written = Append(record_file::StartRecord(key, now));
  Written(written, &b.first_failure);
  if (!written) {
    // Not on disk: after a restart its copy would act again. It does not act
    // now either, and is not remembered, so that a later copy may.
    if (auto it = index_.find(key); it != index_.end()) Forget(it->second);
    b.error = Error::Wrap("unable to record the start of a request: ", written.error());
  }
  return b;
}

Status RequestRecord::Finish(const std::string& key, const std::string& reply, bool* first_failure) {
  MutexLock lock(mu_);
  const std::int64_t now = WallMs();
  auto it = index_.find(key);
  if (it == index_.end()) {
    Remember(Entry{.key = key, .started_ms = now, .answered_ms = 0, .reply = std::nullopt, .pending = nullptr});
    it = index_.find(key);
  }
  Entries::iterator e = it->second;
  e->reply = reply;
  e->answered_ms = now;
  std::shared_ptr<Pending> pending = std::exchange(e->pending, nullptr);
  Status written;
  if (!Storable(key)) {
    written = Fail(fmt::format("a request key of {} bytes is not recorded", key.size()));
  } else if (reply.size() > kMaxRecordedReply) {
    written =
        Fail(fmt::format("a reply of {} bytes is longer than the record takes ({})", reply.size(), kMaxRecordedReply));
  } else {
    written = Append(record_file::AnswerRecord(key, now, reply));
    Written(written, first_failure);
  }
  // Prune after the entry is answered: it may now be one to forget.
  Prune(now);
  // Waiters answer their own delivery once the reply is as durable as it
  // gets, so that no delivery is acknowledged before the reply is recorded.
  if (pending) {
    {
      MutexLock done(pending->mu);
      pending->done = true;
      pending->reply = reply;
    }
    pending->cv.notify_all();
  }
  if (!written) return Fail(Error::Wrap("unable to record the reply to a request: ", written.error()));
  return {};
}

std::optional<std::string> RequestRecord::AwaitReply(const std::string& key, TimePoint deadline,
                                                     const StopSignal* stop) const {
  std::shared_ptr<Pending> pending;
  {
    MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second->reply) return *it->second->reply;
    pending = it->second->pending;
  }
  if (!pending) return std::nullopt;
  for (;;) {
    MutexLock lock(pending->mu);
    if (pending->done) return pending->reply;
    if ((stop != nullptr && stop->StopRequested()) || clock_.Now() >= deadline) return std::nullopt;
    // In slices: the stop signal and the injected clock cannot wake this
    // condition variable.
    pending->mu.AwaitFor(pending->cv, pending.get(), &Pending::Done, kAwaitSlice);
  }
}

std::size_t RequestRecord::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::optional<Error> RequestRecord::Failing() const {
  MutexLock lock(mu_);
  return failing_;
}

}  // namespace pelorix::broker

#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fd.h"
#include "base/log.h"
#include "config/env_file.h"
#include "config/text.h"

namespace pelorix::config {
namespace {

namespace fs = std::filesystem;

// "op path: cause", the way system call failures read in log lines.
Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), text::ErrnoText(err)));
}

Status Logged(Error e) {
  log::Line(e.Text());
  return Fail(std::move(e));
}

// The temporary file a new content is written to before it is renamed into place.
fs::path TempPathFor(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

fs::path DirOf(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close(2) (0 when it succeeded).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Status SyncDir(const fs::path& dir, const fs::path& shown) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return Fail(SysError("sync directory of", shown, errno));
  if (::fsync(d.get()) != 0 && errno != EINVAL) return Fail(SysError("sync directory of", shown, errno));
  return {};
}

struct Ownership {
  mode_t mode;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// Writes `content` to a fresh temporary file `tmp` with the given ownership,
// synced to disk. On error the temporary file is removed.
Status WriteTemp(const fs::path& tmp, std::string_view content, const Ownership& own, const fs::path& shown) {
  // A leftover of an interrupted earlier write is replaced.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("open", shown, errno));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("open", shown, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::unlink(tmp.c_str());
    return Fail(SysError(op, shown, err));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
  const uid_t uid = own.uid.value_or(st.st_uid);
  const gid_t gid = own.gid.value_or(st.st_gid);
  if ((uid != st.st_uid || gid != st.st_gid) && ::fchown(fd.get(), uid, gid) != 0) return fail("chown", errno);
  // After chown, which may clear set-id bits; also makes the mode independent of the umask.
  if (::fchmod(fd.get(), own.mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd.get(), content); err != 0) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  return {};
}

constexpr std::array<const char*, 6> kKeys = {"PELORIX_IDENTIFIER",  "PELORIX_ACTIVATION_CODE",
                                              "PELORIX_PELORIX_ID",  "PELORIX_CONNECTION_STRING",
                                              "PELORIX_PERIPHERALS", "PELORIX_TOKEN"};

// Double-quoted form: the reader turns \n, \r back, drops the backslash of \\ and
// \" and keeps a literal "$" for \$.
std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Appends "KEY=<value>\n" to `content` in the first form that reads back as
// `value` after the lines already in `content`: as it is, in single quotes, or in
// double quotes with escapes.
Status AppendLine(std::string& content, const std::string& key, const std::string& value) {
  const std::string candidates[] = {value, "'" + value + "'", DoubleQuoted(value)};
  for (const std::string& form : candidates) {
    std::string attempt = content;
    attempt.append(key).append("=").append(form).append("\n");
    auto parsed = ParseEnv(attempt);
    if (!parsed) continue;
    const auto it = parsed->find(key);
    if (it != parsed->end() && it->second == value) {
      content = std::move(attempt);
      return {};
    }
  }
  return Fail(fmt::format("cannot write {}: the value cannot be stored so that it reads back unchanged", key));
}

}  // namespace

fs::path ConfigPath(const fs::path& dir) {
  if (dir.empty() || dir == ".") return kConfigFileName;
  return dir / kConfigFileName;
}

std::string InitialContent() {
  std::string s;
  for (const char* key : kKeys) {
    s += key;
    s += std::string_view(key) == "PELORIX_PELORIX_ID" ? "=0\n" : "=\n";
  }
  return s;
}

Status CreateConfig(const fs::path& dir) {
  const fs::path path = ConfigPath(dir);
  const fs::path tmp = TempPathFor(path);
  if (auto s = WriteTemp(tmp, InitialContent(), Ownership{0600, std::nullopt, std::nullopt}, path); !s) {
    return Logged(s.error());
  }
  // link(2) fails when the file exists: an existing file is never replaced.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Logged(SysError("create", path, err));
  }
  ::unlink(tmp.c_str());
  if (auto s = SyncDir(DirOf(path), path); !s) return Logged(s.error());
  return {};
}

Expected<std::string> RenderConfig(const Config& config) {
  std::string joined;
  for (std::size_t i = 0; i < config.Peripherals.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += config.Peripherals[i];
  }
  const std::string pelorixId = fmt::format("{}", config.PelorixId);
  const std::array<const std::string*, 6> values = {
      &config.Identifier, &config.ActivationCode, &pelorixId, &config.ConnectionString, &joined, &config.Token};
  std::string content;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (auto s = AppendLine(content, kKeys[i], *values[i]); !s) return Fail(s.error());
  }
  return content;
}

Status WriteConfig(const fs::path& dir, const Config& config) {
  const fs::path path = ConfigPath(dir);
  // The file must exist and be writable; it is not created here.
  struct stat st {};
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return Logged(SysError("open", path, errno));
    if (::fstat(fd.get(), &st) != 0) return Logged(SysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Logged(Error(fmt::format("open {}: not a regular file", path.string())));
  }
  // A symbolic link stays one: the file it points to is replaced.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Logged(SysError("open", path, errno));
  const fs::path target(resolved);

  auto content = RenderConfig(config);
  if (!content) return Logged(content.error());

  const fs::path tmp = TempPathFor(target);
  // The file holds the bearer token and the broker credentials: whatever its
  // mode was, the new file is for its owner only (owner bits and owner kept).
  const auto old_mode = static_cast<mode_t>(st.st_mode & 07777);
  const Ownership own{static_cast<mode_t>(old_mode & ~mode_t{077}), st.st_uid, st.st_gid};
  if (auto s = WriteTemp(tmp, *content, own, path); !s) return Logged(s.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Logged(SysError("rename", path, err));
  }
  if (auto s = SyncDir(DirOf(target), path); !s) return Logged(s.error());
  if (own.mode != old_mode) {
    log::Printf("Removed group and other access to {}: mode {:04o} is now {:04o}", path.string(), old_mode, own.mode);
  }
  return {};
}

}  // namespace pelorix::config

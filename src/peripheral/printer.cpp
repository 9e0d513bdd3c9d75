// Receipt printer output: one spooler job per call, through a print file of
// its own in the temporary directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "peripheral/platform.h"
#include "peripheral/printer.h"

namespace pelorix::peripheral {
namespace {

// How many following numbers a job tries when its file name is taken.
constexpr int kNameAttempts = 1000;

std::string Errno(std::string_view op, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
}

// A print file created by this job; the identity tells it apart from any file
// that takes its name later.
class PrintFile {
 public:
  static Expected<PrintFile> Create(const Platform& platform) {
    const auto now = platform.clock->WallNow().time_since_epoch();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::string last_error;
    for (int i = 0; i < kNameAttempts; ++i) {
      const std::filesystem::path path = platform.temp_dir / std::to_string(ms + i);
      // Exclusive: never opens, follows or truncates a file, link or
      // directory that is already there; a taken name moves to the next number.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          const int err = errno;
          ::close(fd);
          ::unlink(path.c_str());
          return Fail(Errno("stat", path, err));
        }
        return PrintFile(fd, path, st.st_dev, st.st_ino);
      }
      const int err = errno;
      last_error = Errno("open", path, err);
      if (err != EEXIST) break;
    }
    return Fail(last_error);
  }

  PrintFile(PrintFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) { o.fd_ = -1; }
  PrintFile& operator=(PrintFile&&) = delete;
  PrintFile(const PrintFile&) = delete;
  PrintFile& operator=(const PrintFile&) = delete;
  ~PrintFile() { Close(); }

  const std::filesystem::path& path() const { return path_; }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes the file, then removes it unless the name no longer leads to it.
  void CloseAndRemove() {
    Close();
    removeFile(path_, dev_, ino_);
  }

 private:
  PrintFile(int fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

  static void removeFile(const std::filesystem::path& path, dev_t dev, ino_t ino) {
    std::string error;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      error = Errno("remove", path, errno);
    } else if (st.st_dev != dev || st.st_ino != ino) {
      error = fmt::format("remove {}: the name no longer leads to the print file; left alone", path.string());
    } else if (::unlink(path.c_str()) != 0) {
      error = Errno("remove", path, errno);
    }
    if (!error.empty()) {
      log::Line("unable to remove tmp print file");
      log::Line(error);
    }
  }

  int fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

// Hexadecimal text to bytes: two digits per byte, either case.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

ActionResult Printer::Answer(std::string_view request) const {
  int job = 0;
  ActionResult r = PrintJob(request, &job);
  if (r.reply == "ERROR") {
    const std::string cause = r.error ? r.error->Text() : "unknown error";
    const std::string queue = peripheral_.PrintQueue();
    log::Line(job > 0 ? fmt::format("Failed to print on queue {} (job {}): {}", queue, job, cause)
                      : fmt::format("Failed to print on queue {}: {}", queue, cause));
  }
  return r;
}

ActionResult Printer::Print(std::string_view payload) const { return PrintJob(payload, nullptr); }

ActionResult Printer::PrintJob(std::string_view payload, int* job) const {
  if (!peripheral_.CanPrint) return {"", Error("unable to print to this peripheral")};
  // The ids name the spooler queue on lpr's command line; they may come from a
  // udev event, so only hexadecimal ids are used.
  if (auto v = ParseUSBId(peripheral_.VendorId); !v) return {"ERROR", v.error()};
  if (auto p = ParseUSBId(peripheral_.ProductId); !p) return {"ERROR", p.error()};

  const Platform platform = CurrentPlatform();
  const std::string queue = peripheral_.PrintQueue();
  if (platform.spooler) {
    const SpoolResult r = platform.spooler->Print(queue, payload);
    if (job != nullptr) *job = r.job;
    if (!r.printed) return {"ERROR", r.printed.error()};
    return {"OK", std::nullopt};
  }
  auto file = PrintFile::Create(platform);
  if (!file) return {"ERROR", file.error()};

  // The spooler must not print a part of the payload as if it were the job.
  if (auto w = file->WriteAll(payload); !w) {
    file->CloseAndRemove();
    return {"ERROR", w.error()};
  }
  // The file stays open until the spooler client has ended.
  auto r = platform.run({"lpr", "-P", queue, file->path().string()},
                        platform.ChildOptions(platform.print_limit, /*capture_stdout=*/false));
  file->CloseAndRemove();
  if (!r) return {"ERROR", r.error()};
  if (r->timed_out) return {"ERROR", Error(fmt::format("lpr: killed after {} ms", platform.print_limit.count()))};
  if (!r->Success()) return {"ERROR", Error(r->StatusText())};
  return {"OK", std::nullopt};
}

void Printer::PrintHex(std::string_view hex) const {
  if (auto bytes = DecodeHex(hex)) (void)Print(*bytes);
}

void Printer::Println(std::string_view text) const {
  (void)Print(text);
  Feed(1);
}

void Printer::InitPrint() const { PrintHex("1B40"); }

void Printer::Feed(int n) const { PrintHex(fmt::format("1B640{}", n)); }

void Printer::SetFontSize(int size) const {
  const char* n = "10";
  if (size == 2) n = "20";
  if (size == 3) n = "30";
  PrintHex(fmt::format("1D21{}", n));
}

void Printer::CutPaper() const { PrintHex("0A1B69"); }

void Printer::PrintActivationCode(std::string_view code) const {
  InitPrint();
  Feed(5);
  SetFontSize(1);
  Println("Aktiveringskode");
  SetFontSize(3);
  Println(code);
  Feed(8);
  CutPaper();
}

}  // namespace pelorix::peripheral

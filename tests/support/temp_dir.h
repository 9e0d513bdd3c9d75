#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorix::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` (relative to the directory) and returns the path.
  std::filesystem::path Write(std::string_view name, std::string_view content,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) const;
  // Writes an executable script (e.g. a stub `lpr`).
  std::filesystem::path WriteScript(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// The build tree (where build/pelorix lives) and the source tree.
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();

}  // namespace pelorix::testing

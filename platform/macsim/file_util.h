// Small file helpers of the simulated Mac: whole-file reads, atomic replacement, appending one line,
// and an exclusive advisory lock held for a scope. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace macsim {

// The whole file; none when it does not exist; an error when it exists but cannot be read or is
// larger than `maxBytes`.
std::expected<std::optional<std::string>, std::string> readFileIfExists(const std::filesystem::path& path,
                                                                        std::size_t maxBytes = 16u << 20);

// What stands at a path: enough to tell that the file was replaced or written since.
struct FileStamp {
  unsigned long long device = 0, inode = 0;
  long long size = 0, modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` now; none when nothing can be read there.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// The file's last change lies at least two seconds back. File times move in coarse steps, so a
// file written twice within one step could look unchanged: only a settled stamp may vouch that a
// file is still as it was read. A wall clock set back makes stamps look recent, which only costs
// reads.
bool hasSettled(const FileStamp& stamp);

// Writes to a temporary file beside `path`, flushes it and renames it over `path`. Creates the
// parent folder when missing.
std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes);

// Appends `line` and a line feed in one write to a file opened with O_APPEND, under an exclusive
// lock of the file itself, so lines from several processes never interleave.
std::expected<void, std::string> appendLine(const std::filesystem::path& path, const std::string& line);

// flock(LOCK_EX) on `path` (created when missing, with its folder) until destruction.
class FileLock {
 public:
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace macsim

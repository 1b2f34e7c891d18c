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

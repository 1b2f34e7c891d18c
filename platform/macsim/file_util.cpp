/*
 * Reads whole files, replaces them through a renamed temporary file, appends lines, stamps files
 * to detect changes, and holds flock locks for the life of an object. Most failures come back as
 * text built from errno, so the order of cleanup calls matters. writeFileAtomic takes no lock
 * itself: a caller that reads, edits and writes back must hold a FileLock across all three steps.
 */
#include "platform/macsim/file_util.h"

#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace macsim {
namespace {

// Reads errno, so call it before close, unlink or anything else that may overwrite the cause.
std::string errnoText(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// write may take only part of the data: if 6 of 10 bytes go out, the next round starts at byte 6
// with 4 left. On failure errno still tells why.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> readFileIfExists(const std::filesystem::path& path,
                                                                        std::size_t maxBytes) {
  // Never waits on a pipe or a device standing at the path (platform/input_file.h).
  auto bytes = platform::readInputFile(path, {.maxBytes = maxBytes, .followLinks = true});
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  switch (bytes.error()) {
    case platform::InputFileError::missing: return std::optional<std::string>{};
    case platform::InputFileError::tooLarge: return std::unexpected(path.string() + " is too large");
    case platform::InputFileError::unreadable: break;
  }
  return std::unexpected("cannot read " + path.string());
}

// An inode number is unique only within its device, so both are kept. The change time also moves
// when a program sets the modification time back by hand.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedSec = st.st_mtim.tv_sec;
  stamp.modifiedNsec = st.st_mtim.tv_nsec;
  stamp.changedSec = st.st_ctim.tv_sec;
  stamp.changedNsec = st.st_ctim.tv_nsec;
  return stamp;
}

bool hasSettled(const FileStamp& stamp) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds are compared strictly: a change in second 100 is unsettled through second 102
  // and settled from 103, so at least two full seconds have passed.
  return stamp.changedSec + 2 < now.tv_sec;
}

std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // O_EXCL below makes a name already taken an error rather than overwriting that file.
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(rng()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoText("cannot create", temp));
  // Flushed before the rename, so that the final name is not given to data that has yet to reach
  // the disk.
  const bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // close and unlink may change errno, so the cause is saved and put back for errnoText.
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    errno = savedErrno;
    return std::unexpected(errnoText("cannot write", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto message = errnoText("cannot replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> appendLine(const std::filesystem::path& path, const std::string& line) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoText("cannot open", path));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::string bytes = line + "\n";
  // Should the line go out in several writes, the lock keeps other appendLine calls from getting
  // between them.
  const bool ok = writeAll(fd, bytes.data(), bytes.size());
  const auto message = ok ? std::string() : errnoText("cannot append to", path);
  ::close(fd);
  if (!ok) return std::unexpected(message);
  return {};
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // O_CLOEXEC matters for the lock: a program started meanwhile would otherwise inherit the
  // descriptor and keep the lock alive after this process closed its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoText("cannot open", path));
  int r;
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const auto message = errnoText("cannot lock", path);
    ::close(fd);
    return std::unexpected(message);
  }
  return FileLock(fd);
}

// Closing the descriptor releases the lock; a moved-from object holds -1 and releases nothing. The
// lock file stays, since removing it would let others lock a new file of the same name.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace macsim

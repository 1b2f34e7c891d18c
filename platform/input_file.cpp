/*
 * Turns a path into bounded text in one chain: readAt opens it and stamps the open descriptor,
 * then readOpened checks kind and size and fills the buffer. readInputFile and readInputText ask
 * for no stamp; InputFileWatch::read() keeps it, and changed() compares it with a fresh stampOf.
 * readProcFile stands apart and shares none of those checks.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::int64_t nsOf(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The change time is kept beside the modification time because a program can set the latter back,
// while doing so still moves the former.
FileStamp stampFrom(const struct stat& st) {
  return FileStamp{.device = st.st_dev,
                   .inode = st.st_ino,
                   .mode = st.st_mode,
                   .size = st.st_size,
                   .modifiedNs = nsOf(st.st_mtim),
                   .changedNs = nsOf(st.st_ctim)};
}

// Wall-clock time, because the file times it is compared with are on that clock too.
std::int64_t wallNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nsOf(now);
}

// A file modified this close to the moment it was read may yet change without its stamp changing
// (timestamps advance in coarse steps).
bool settledAt(const FileStamp& stamp, std::int64_t readAtNs, std::int64_t settleNs) {
  // With a settle of 2 s and a read at 10 s, a newest time of 7.9 s is settled and one of 8 s is
  // not. A time in the future never settles, even with a settle of 0.
  const std::int64_t newest = std::max(stamp.modifiedNs, stamp.changedNs);
  return newest < readAtNs - settleNs || (settleNs == 0 && newest <= readAtNs);
}

// Closes the descriptor on each way out of readAt. It cannot be copied, since two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the regular file open on `fd` whole, within the bound; `st` is its fstat.
std::expected<std::string, InputFileError> readOpened(int fd, const struct stat& st, std::size_t maxBytes) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(InputFileError::unreadable);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::unexpected(InputFileError::tooLarge);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // One byte of room past the bound tells a file that grew while it was read.
  for (;;) {
    // A full buffer must grow before the next read: asking for 0 bytes returns 0, which would pass
    // for the end of the file. With a bound of 5000, a file of 3000 grows the buffer to 5001;
    // filling that last byte means too large.
    if (have == out.size()) {
      if (out.size() > maxBytes) return std::unexpected(InputFileError::tooLarge);
      out.resize(std::min(maxBytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(InputFileError::unreadable);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxBytes) return std::unexpected(InputFileError::tooLarge);
  out.resize(have);
  return out;
}

std::expected<std::string, InputFileError> readAt(const fs::path& path, InputFileOptions options,
                                                  std::optional<FileStamp>* stamp) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    // Nothing there: an entry that appears a moment later is a change and is read then.
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(InputFileError::missing);
    // No descriptor to stamp, so the path is examined instead. A watch can then leave an
    // unreadable entry alone until its stamp changes.
    if (stamp) *stamp = stampOf(path, options.followLinks);
    return std::unexpected(InputFileError::unreadable);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    if (stamp) *stamp = stampOf(path, options.followLinks);
    return std::unexpected(InputFileError::unreadable);
  }
  // Taken before the content is read, so a write during the read shows up as a difference later,
  // and a refusal by readOpened is remembered as well.
  if (stamp) *stamp = stampFrom(st);
  return readOpened(fd.get(), st, options.maxBytes);
}

}  // namespace

std::expected<std::string, InputFileError> readInputFile(const fs::path& path, InputFileOptions options) {
  return readAt(path, options, nullptr);
}

std::optional<std::string> readInputText(const fs::path& path, InputFileOptions options) {
  auto text = readAt(path, options, nullptr);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> readProcFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Reads until read() returns 0 rather than sizing by fstat, as /proc files commonly report a
  // size of 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<json::Value, std::string> parseInputJson(std::string_view text, std::size_t maxDepth) {
  return json::parse_strict(text, maxDepth);
}

std::optional<FileStamp> stampOf(const fs::path& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return stampFrom(st);
}

bool InputFileWatch::changed() const {
  if (!settled_) return true;
  return stampOf(path_, options_.followLinks) != last_;
}

std::expected<std::string, InputFileError> InputFileWatch::read() {
  // Taken before the open, so a file modified after this moment but before its fstat counts as
  // unsettled.
  const std::int64_t startedNs = wallNowNs();
  std::optional<FileStamp> stamp;
  auto result = readAt(path_, options_, &stamp);
  last_ = stamp;
  // Without a stamp, only "nothing there" can be told apart from what comes next.
  settled_ = stamp ? settledAt(*stamp, startedNs, settle_.count()) : (!result && result.error() == InputFileError::missing);
  return result;
}

}  // namespace platform

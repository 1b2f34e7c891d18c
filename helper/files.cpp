#include "helper/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace helper {

namespace fs = std::filesystem;

namespace {

std::string errorText(int err) { return std::strerror(err); }

// Writes every byte to fd; an error gives the errno text.
std::expected<void, std::string> writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errorText(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// `writtenStat`, when given, receives what the file written looked like just before it was renamed.
std::expected<void, std::string> writeThenRename(int fd, const fs::path& tmp, const fs::path& target,
                                                 std::string_view bytes, struct stat* writtenStat = nullptr) {
  auto written = writeAll(fd, bytes);
  if (written && writtenStat && ::fstat(fd, writtenStat) != 0) written = std::unexpected(errorText(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(errorText(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errorText(err));
  }
  return {};
}

std::expected<void, std::string> writeAtomically(const fs::path& target, std::string_view bytes,
                                                struct stat* writtenStat);

}  // namespace

std::expected<std::string, ReadError> readFile(const fs::path& path, std::size_t maxBytes) {
  return platform::readInputFile(path, {.maxBytes = maxBytes});
}

bool entryExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> writeFileAtomically(const fs::path& target, std::string_view bytes) {
  return writeAtomically(target, bytes, nullptr);
}

namespace {
std::expected<void, std::string> writeAtomically(const fs::path& target, std::string_view bytes,
                                                struct stat* writtenStat) {
  fs::path dir = target.parent_path();
  std::string templ = ((dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errorText(errno));
  // mkostemp creates 0600; the helper's files are read by the desktop program as the same user,
  // and a plain file of the user is 0644.
  ::fchmod(fd, 0644);
  return writeThenRename(fd, templ, target, bytes, writtenStat);
}
}  // namespace

std::expected<void, std::string> writeFileViaTmp(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  // Whatever was left at the temporary name (an earlier crash, or a pipe or link put there) is
  // removed first, and the file is created anew: opening a pipe to write would wait for a reader,
  // and writing through a link would write wherever it points.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // Something that cannot be removed (a folder) holds the name: a hidden unique name serves.
  if (fd < 0) return writeFileAtomically(target, bytes);
  return writeThenRename(fd, tmp, target, bytes);
}

namespace {
RewrittenFile::Identity identityFrom(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
          static_cast<long long>(st.st_ctim.tv_nsec)};
}
}  // namespace

std::expected<void, std::string> RewrittenFile::write(std::string_view text) {
  if (written_ && text == text_) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identityFrom(st) == *written_) return {};
  }
  written_.reset();
  struct stat ours {};
  auto done = writeAtomically(path_, text, &ours);
  if (!done) return done;
  // The rename may have changed the file's change time: what stands at the path now is taken,
  // provided it is the file just written.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == ours.st_dev && st.st_ino == ours.st_ino) {
    text_.assign(text);
    written_ = identityFrom(st);
  }
  return {};
}

}  // namespace helper

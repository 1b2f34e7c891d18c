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

std::expected<void, std::string> writeThenRename(int fd, const fs::path& tmp, const fs::path& target,
                                                 std::string_view bytes) {
  auto written = writeAll(fd, bytes);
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

}  // namespace

std::expected<std::string, ReadError> readFile(const fs::path& path, std::optional<std::size_t> maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT || errno == ENOTDIR ? ReadError::missing : ReadError::unreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError::unreadable);
  }
  if (maxBytes && static_cast<std::uint64_t>(st.st_size) > *maxBytes) {
    ::close(fd);
    return std::unexpected(ReadError::tooLarge);
  }
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(ReadError::unreadable);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The file may grow while it is read; the limit holds for what is read.
    if (maxBytes && out.size() > *maxBytes) {
      ::close(fd);
      return std::unexpected(ReadError::tooLarge);
    }
  }
  ::close(fd);
  return out;
}

bool entryExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> writeFileAtomically(const fs::path& target, std::string_view bytes) {
  fs::path dir = target.parent_path();
  std::string templ = ((dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errorText(errno));
  // mkostemp creates 0600; the helper's files are read by the desktop program as the same user,
  // and a plain file of the user is 0644.
  ::fchmod(fd, 0644);
  return writeThenRename(fd, templ, target, bytes);
}

std::expected<void, std::string> writeFileViaTmp(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errorText(errno));
  return writeThenRename(fd, tmp, target, bytes);
}

std::expected<void, std::string> writeFileInPlace(const fs::path& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errorText(errno));
  auto written = writeAll(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(errorText(errno));
  return written;
}

}  // namespace helper

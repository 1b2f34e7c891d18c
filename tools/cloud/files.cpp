/*
 * Creates private folders, replaces files whole and appends lines, reporting each failure as text
 * built from errno. Both writers send their bytes through write_all, and keep errno across the
 * cleanup calls that may change it before errno_text reads it.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kelvane_cloud {

namespace fs = std::filesystem;

namespace {

std::string errno_text(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: 4 bytes of 10 leave 6 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  struct stat st {};
  // lstat sees a symbolic link itself, so a link to a folder is refused here, before chmod would
  // follow it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("cannot restrict", dir));
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmp));
  // The umask can narrow the mode given to open (0644 under 077 becomes 0600), so fchmod sets it
  // exactly. The sync comes before the rename, so the new name does not reach the disk ahead of
  // its content.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The write went well, so the error to report is the one rename just set.
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return std::unexpected(errno_text("cannot write", path));
  }
  return {};
}

std::expected<void, std::string> append_line(const fs::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot open", path));
  std::string text(line);
  text += '\n';
  bool ok = write_all(fd, text);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) return std::unexpected(errno_text("cannot append to", path));
  return {};
}

}  // namespace kelvane_cloud

/*
 * Locates the program's support directory, resources and helper executable, restricts folders to
 * their owner, and replaces files by writing a temporary one and renaming it. Lookups start from
 * the running executable's directory, try candidates in a fixed order and answer nothing when none
 * exists. The lookup rules take their base directories as parameters, and thin public wrappers
 * supply the real ones. The only state kept between calls is an atomic counter used in temporary
 * file names.
 */
#include "platform/self_exe.h"
#include "store/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace paths {
namespace {

constexpr const char* kHelperInBundle = "KelvaneHelper.app/Contents/MacOS/kelvane-helper";
constexpr const char* kHelperBare = "kelvane-helper";

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the loop below, which reads up to s[i + len - 1]; a sequence cut off by the
    // end of the text is rejected here.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len (2 to 4). The bytes C0 80 decode
    // to 0, below 0x80, so they are rejected as overlong; E2 82 AC gives 0x20AC and passes.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Follows links, so a dangling one counts as absent, as does a path whose status cannot be read;
// lookups then move on to the next candidate.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<fs::path, std::string> support_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !valid_utf8(home)) return std::unexpected("HOME is not set");
  fs::path dir = fs::path(home) / "Library" / "Application Support" / "in.kelvane.desktop";
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected("cannot create support dir: " + ec.message());
  // Only this last directory is created with 0700. One that already exists is accepted and keeps
  // its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create support dir: " + errno_text(errno));
  // create_directories is content with an existing non-directory at the last component on some
  // paths; make the failure explicit.
  if (!fs::is_directory(dir, ec)) return std::unexpected("cannot create support dir: " + errno_text(ENOTDIR));
  return dir;
}

void make_private(const fs::path& dir) {
  struct stat st{};
  // stat follows a link to the folder, but a folder owned by another user is left alone.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 0777) != 0700) (void)::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat file{};
    // lstat keeps links from being followed, so chmod is not applied to a file elsewhere.
    // Subdirectories are skipped too, and their contents are not visited.
    if (::lstat(p.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::getuid()) continue;
    // Masking removes group and other access while keeping the owner's bits: 0644 becomes 0600,
    // 0755 becomes 0700.
    if ((file.st_mode & 077) != 0) (void)::chmod(p.c_str(), file.st_mode & 0700);
  }
}

namespace {

// A name for one write's temporary file: hidden, beside the target, never the same twice.
fs::path fresh_temp_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The counter separates calls in this process even if the clock fallback gives the same value
  // twice; the process id helps separate concurrent processes.
  seed ^= (static_cast<std::uint64_t>(::getpid()) << 32) + counter.fetch_add(1);
  return target.parent_path() / fmt::format(".{}.{:016x}.tmp", target.filename().string(), seed);
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  // A file of our own, made for this write alone: whatever stands at any other name (a link, a
  // pipe, a left-over) is never opened, so nothing but the target can be changed.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fresh_temp_name(target);
    // O_EXCL refuses a name that already exists, and only that failure earns another attempt, up
    // to eight in all.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may accept only part of the data: if 6 of 10 bytes go out, the next pass sends 4
    // from offset 6. Empty input skips the loop and produces an empty file.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  // The temporary file sits in the target's directory, so the rename stays within one file system
  // and swaps the name in one step. The target ends up with the new file's 0600 mode, and a link
  // at that name is itself replaced.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

std::optional<fs::path> exe_dir() {
  auto exe = platform::self_exe();
  if (!exe || exe->empty() || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

namespace detail {

std::optional<fs::path> dev_resource_dir() {
#ifdef KELVANE_DEV_RESOURCE_DIR
  return fs::path(KELVANE_DEV_RESOURCE_DIR);
#else
  return std::nullopt;
#endif
}

// `exe` is the executable's directory, not the executable: X/MacOS leads to X/Resources/relative.
// Without a usable parent the answer is nothing, even when `dev` is set.
std::optional<fs::path> resource_in(const std::optional<fs::path>& exe, const std::optional<fs::path>& dev,
                                    const fs::path& relative) {
  if (exe && exe->has_parent_path()) {
    fs::path p = exe->parent_path() / "Resources" / relative;
    if (exists_no_error(p)) return p;
  } else {
    return std::nullopt;
  }
  if (dev) {
    fs::path p = *dev / relative;
    if (exists_no_error(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> helper_in(const std::optional<fs::path>& exe, const std::optional<fs::path>& dev) {
  // Each call tries Resources and then `dev`, so a bundled helper in `dev` wins over a bare one in
  // Resources.
  if (auto p = resource_in(exe, dev, kHelperInBundle)) return p;
  if (auto p = resource_in(exe, dev, kHelperBare)) return p;
  if (exe) {
    fs::path p = *exe / kHelperBare;
    if (exists_no_error(p)) return p;
  }
  // Matters when `exe` is missing or has no parent, since resource_in then returns before looking
  // in `dev`.
  if (dev) {
    fs::path p = *dev / kHelperBare;
    if (exists_no_error(p)) return p;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<fs::path> resource(const fs::path& relative) {
  return detail::resource_in(exe_dir(), detail::dev_resource_dir(), relative);
}

std::optional<fs::path> helper() { return detail::helper_in(exe_dir(), detail::dev_resource_dir()); }

}  // namespace paths

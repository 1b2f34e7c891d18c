#include "platform/macsim/exec_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace macsim {
namespace {

namespace fs = std::filesystem;

// A changed tree is walked again at most this often: a burst of bundles being made costs one walk.
constexpr auto kRewalkEvery = std::chrono::milliseconds(250);

// What changes the set of directories to watch. Files made or removed do not: only directories.
constexpr std::uint32_t kStructure = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether `dir` is a bundle's "Contents/MacOS" folder: ".../<Name>.app/Contents/MacOS".
bool isExecutableFolder(const fs::path& dir) {
  const fs::path contents = dir.parent_path();
  const std::string bundle = contents.parent_path().filename().string();
  return dir.filename() == "MacOS" && contents.filename() == "Contents" && bundle.size() > 4 && bundle.ends_with(".app");
}

bool isDirectory(const fs::path& dir, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(AT_FDCWD, (dir / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ExecWatch::ExecWatch(std::size_t maxDirectories)
    : maxDirectories_(maxDirectories), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ExecWatch::~ExecWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ExecWatch::follow(const std::vector<fs::path>& folders) {
  if (folders == folders_) return;
  folders_ = folders;
  dirty_ = true;
  walked_.reset();
}

void ExecWatch::walk() {
  std::map<int, fs::path> next;
  missing_ = false;
  complete_ = true;
  std::vector<fs::path> absent;
  // Breadth first, so a tree larger than the limit keeps its shallow directories (where bundles
  // usually lie) watched. Each entry: the directory, and whether it lies inside Contents/MacOS.
  std::deque<std::pair<fs::path, bool>> queue;
  for (const auto& folder : folders_) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      missing_ = true;
      absent.push_back(folder);
      continue;
    }
    queue.emplace_back(folder, false);
  }
  while (!queue.empty() && next.size() < maxDirectories_) {
    auto [dir, inside] = std::move(queue.front());
    queue.pop_front();
    inside = inside || isExecutableFolder(dir);
    const std::uint32_t mask = kStructure | (inside ? IN_OPEN : 0u) | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
      // Gone meanwhile: its removal is an event of the folder above.
      if (errno == ENOENT) continue;
      complete_ = false;
      // The user's watches ran out: what is watched so far stays watched.
      if (errno == ENOSPC) break;
      continue;
    }
    next[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno != ENOENT) complete_ = false;
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (isDirectory(dir, e->d_name, e->d_type)) queue.emplace_back(dir / e->d_name, inside);
    }
    ::closedir(d);
  }
  if (!queue.empty()) complete_ = false;
  // A folder that does not exist is watched for through the nearest folder above it that does:
  // a directory made there walks the folders again. Its mask is added to any the walk gave it.
  for (const auto& folder : absent) {
    for (fs::path above = folder.parent_path();; above = above.parent_path()) {
      struct stat st {};
      if (::lstat(above.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const int wd = ::inotify_add_watch(fd_, above.c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd >= 0) next.try_emplace(wd, above);
        else complete_ = false;
        break;
      }
      if (above == above.parent_path()) {
        complete_ = false;
        break;
      }
    }
  }
  // Directories no longer under the folders (moved away, or a folder dropped) stop being watched.
  for (const auto& [wd, path] : paths_)
    if (!next.contains(wd)) ::inotify_rm_watch(fd_, wd);
  paths_ = std::move(next);
  dirty_ = false;
}

void ExecWatch::readEvents(bool& opened, bool& changed) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        opened = changed = true;
      } else if (e->mask & IN_IGNORED) {
        // A watch the kernel dropped (its directory is gone) rather than one the last walk let go.
        if (paths_.erase(e->wd) > 0) changed = true;
      } else if (e->mask & IN_ISDIR) {
        // A directory listed (by anyone, this walk included) is no exec; one made, removed or
        // moved changes what to watch.
        if (e->mask & kStructure) changed = true;
      } else if (e->mask & IN_OPEN) {
        opened = true;
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        changed = true;
      }
    }
    if (static_cast<std::size_t>(n) < sizeof buf - sizeof(inotify_event) - NAME_MAX - 1) return;
  }
}

bool ExecWatch::opened(Instant now) {
  if (fd_ < 0) return false;
  bool opened = false;
  bool changed = false;
  readEvents(opened, changed);
  if (changed) dirty_ = true;
  if (walked_ && now - *walked_ < kRewalkEvery) return opened;
  if (!dirty_ && missing_) {
    // A folder that did not exist may have been made since.
    for (const auto& folder : folders_) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          std::none_of(paths_.begin(), paths_.end(), [&](const auto& p) { return p.second == folder; })) {
        dirty_ = true;
        break;
      }
    }
    if (!dirty_) walked_ = now;  // looked again: not before kRewalkEvery
  }
  if (!dirty_) return opened;
  walk();
  walked_ = now;
  // Whatever ran in the directories before they were watched went unseen.
  return true;
}

}  // namespace macsim

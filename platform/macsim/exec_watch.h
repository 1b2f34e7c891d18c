// Tells the process table when a file inside an application bundle's "Contents/MacOS/" was opened.
// Every exec of a bundle executable opens it, so a process that replaced itself with an application
// long after it started is found within a scan instead of at the next periodic check, at a cost
// that does not grow with the number of running processes: one read of an inotify descriptor.
//
// The directories under the application folders are watched (symbolic links not followed): those
// inside a bundle's Contents/MacOS/ for opened files, all of them for directories made, removed or
// moved, which walk the folders again; the nearest existing folder above an application folder that
// does not exist, for directories made, so its making is seen too. Without inotify (or past
// `maxDirectories`) the directories left out are simply not watched; the table's periodic checks
// cover them. One owner, one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace macsim {

class ExecWatch {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit ExecWatch(std::size_t maxDirectories = 4096);
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  // False when no inotify instance could be made: opened() then never reports anything.
  bool available() const { return fd_ >= 0; }

  // Watches these application folders (canonical paths) from now on, in place of the previous ones.
  void follow(const std::vector<std::filesystem::path>& folders);

  // Reads what happened since the last call. True when a bundle executable may have been opened
  // since then: a file was opened in a watched Contents/MacOS/ folder, events were lost, or the
  // folders were walked again (a bundle made meanwhile was not watched yet). A changed tree is
  // walked again here, at most once per `rewalkEvery`; a folder missing at the last walk is looked
  // for again at most that often too.
  bool opened(Instant now);

  // The directories watched now (for tests and figures).
  std::size_t watched() const { return paths_.size(); }

  // The inotify descriptor (-1 without one): readable whenever opened() may have news, so a
  // caller can wait for it rather than ask again and again.
  int descriptor() const { return fd_; }
  // Whether every exec into an application makes the descriptor readable: the folders have been
  // walked, every directory under them is watched, and no change to them waits for a walk.
  bool complete() const { return fd_ >= 0 && walked_ && !dirty_ && complete_; }

 private:
  void walk();
  void readEvents(bool& opened, bool& changed);

  std::size_t maxDirectories_;
  int fd_ = -1;
  std::vector<std::filesystem::path> folders_;
  // Watch descriptor -> the directory it watches.
  std::map<int, std::filesystem::path> paths_;
  bool dirty_ = false;           // the tree changed since the last walk
  bool missing_ = false;         // a folder did not exist at the last walk
  bool complete_ = false;        // the last walk watched every directory it found
  std::optional<Instant> walked_;  // last walk
};

}  // namespace macsim

// Running applications of the simulated Mac, backed by real processes. A process is an application
// when it runs as our user and its executable (resolved through /proc) lies inside
// "<Name>.app/Contents/MacOS/" within one of the simulated Mac's application folders; the bundle's
// Info.plist names it. Nothing else is ever listed, so nothing else can be signalled: the programs
// may run as root.
//
// An Application is one launch (pid plus kernel start time). It holds a pidfd opened when the launch
// was first seen, so it can neither be confused with a later process that reuses the pid nor signal
// one. Application is safe to share between threads; ProcessTable is not (one owner).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macsim/info_plist.h"

namespace macsim {

namespace fs = std::filesystem;

// What /proc says about one live (non-zombie) process.
struct ProcEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  std::uint64_t startTicks = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
  fs::path executable;           // /proc/<pid>/exe resolved; " (deleted)" removed
};

// None when the process is gone, a zombie, or not readable by us.
std::optional<ProcEntry> readProcEntry(pid_t pid);

// The innermost "<Name>.app" folder of `executable` when the executable lies inside its
// Contents/MacOS/ and the bundle lies strictly inside one of `folders`. `folders` must be canonical
// (no symbolic links, no "..") like the paths /proc reports.
std::optional<fs::path> bundleForExecutable(const fs::path& executable, const std::vector<fs::path>& folders);

class Application {
 public:
  Application(const ProcEntry& entry, int fd, fs::path bundle, BundleInfo info, double launchDateSeconds);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t startTicks() const { return startTicks_; }
  // Seconds since 1970 when the process started, fixed at first sight.
  double launchDateSeconds() const { return launchDate_; }
  const fs::path& bundlePath() const { return bundle_; }
  const fs::path& executablePath() const { return executable_; }
  const BundleInfo& info() const { return info_; }
  const std::optional<std::string>& bundleIdentifier() const { return info_.identifier; }
  std::string name() const { return displayName(info_, bundle_); }

  // True once the process has exited (also while it is an unreaped zombie).
  bool isTerminated() const;
  // Waits up to `timeoutMs` for the process to exit; true once it has.
  bool waitTerminated(int timeoutMs) const;
  // SIGKILL to this launch. False when it has already ended, no longer runs its bundle's
  // executable (it replaced itself with another program), or the kernel refused the signal.
  bool forceTerminate() const;
  // Any signal, with the same checks as forceTerminate.
  bool sendSignal(int signal) const;

 private:
  pid_t pid_;
  std::uint64_t startTicks_;
  double launchDate_;
  fs::path executable_;
  fs::path bundle_;
  BundleInfo info_;
  int pidfd_;
};

using AppRef = std::shared_ptr<const Application>;

class ProcessTable {
 public:
  using FolderSource = std::function<std::vector<fs::path>()>;
  // `folders` is asked at every refresh (default: platform::applicationFolders()).
  explicit ProcessTable(FolderSource folders = {});

  // Rescans /proc. Returns the launches first seen by this scan, in launch order.
  std::vector<AppRef> refresh();
  // The applications alive at the last refresh, in launch order (start time, then pid).
  std::vector<AppRef> running() const;
  // The application with this pid at the last refresh, if any.
  AppRef find(pid_t pid) const;

 private:
  FolderSource folders_;
  std::map<pid_t, AppRef> known_;
  std::optional<double> bootTime_;
};

}  // namespace macsim

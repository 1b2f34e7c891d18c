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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macsim/exec_watch.h"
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
  // `fd` is the launch's pidfd; `exeFd` (or -1) an O_PATH descriptor of its /proc "exe" link,
  // which names this launch's task for good and reads its current executable without a lookup
  // in /proc. Both are owned from here on.
  Application(const ProcEntry& entry, int fd, fs::path bundle, BundleInfo info, double launchDateSeconds,
              int exeFd = -1);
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
  // Asked of every listed launch when a script names its application: worked out once.
  const std::string& name() const { return name_; }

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
  friend class ProcessTable;  // polls the pidfds of all listed launches at once, reads exeFd_

  pid_t pid_;
  std::uint64_t startTicks_;
  double launchDate_;
  fs::path executable_;
  fs::path bundle_;
  BundleInfo info_;
  std::string name_;
  int pidfd_;
  int exeFd_;
  // Set when a signal was refused because the launch runs another program now: the next full
  // refresh checks it at once instead of waiting for its turn.
  mutable std::atomic<bool> replaced_{false};
};

using AppRef = std::shared_ptr<const Application>;

// Keeps the running applications up to date at a cost that does not grow with their number:
//  - a listed launch is proven alive by its pidfd (all polled at once) and checked for an exec into
//    another program with one readlink of its executable;
//  - only pids allocated since the last scan (the kernel's last allocated pid, /proc/loadavg) are
//    examined: one by one when they are few, else by listing /proc; /proc is listed and every
//    listed launch's pidfd polled every few seconds anyway;
//  - a process that is no application is examined again on every scan while it is young (a child
//    first shows its parent's executable until it execs), though not twice within a few tens of
//    milliseconds, then every few seconds;
//  - an executable opened inside a bundle of the application folders (which every exec into an
//    application does; see ExecWatch) has the next scans check every listed launch for an exec and
//    examine every other process, whatever their age.
class ProcessTable {
 public:
  using FolderSource = std::function<std::vector<fs::path>()>;
  using LaunchSink = std::function<void(const std::vector<AppRef>&)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `folders` is asked at every full refresh and whenever a new process may be an application
  // (default: platform::applicationFolders()); `now` tells the time (default: the steady clock).
  explicit ProcessTable(FolderSource folders = {}, Now now = {});
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Brings the table up to date: ended launches and launches that replaced their program are
  // dropped (a launch older than two seconds is checked for an exec when a bundle executable was
  // just opened, at once after a signal to it was refused for that reason, and otherwise every ten
  // seconds), new ones added. Returns the launches first seen by this call, in launch order.
  std::vector<AppRef> refresh();
  // As refresh(), except that listed launches are not checked for an exec into another program
  // (one readlink each) unless a bundle executable was just opened, for callers that refresh
  // several times in a row.
  std::vector<AppRef> refreshExceptExecs();
  // The cheap part of refresh(), for frequent polling: examines only the processes that may have
  // become applications since the last scan; listed launches are re-checked only when a bundle
  // executable was just opened. Returns the launches first seen by this call, in launch order.
  std::vector<AppRef> refreshLaunches();
  // Checks one pid now as refresh() would (the listed launch's end or exec, else the process
  // itself). Returns the launch first seen by this call, if any.
  std::vector<AppRef> recheck(pid_t pid);
  // The applications running now for which `wanted` holds, in launch order: new launches are
  // picked up as by refreshLaunches(), and only the listed launches `wanted` selects are checked
  // as by recheck(). For callers that look for a few applications among many.
  std::vector<AppRef> runningWhere(const std::function<bool(const Application&)>& wanted);
  // The applications alive at the last refresh, in launch order (start time, then pid).
  std::vector<AppRef> running() const;
  // The application with this pid at the last refresh, if any.
  AppRef find(pid_t pid) const;
  // Moves whenever a launch is added to or dropped from the table, so a caller can keep what it
  // built from running() for as long as the number stays.
  std::uint64_t version() const { return version_; }
  // The exec watch's descriptor (-1 before the first scan or without one): readable when a scan
  // may find something new, for callers that wait for it between scans.
  int watchDescriptor() const;
  // Whether a caller waiting for watchDescriptor() must still scan every tenth of a second or so
  // to see launches at once: the watch does not see every exec into an application (none, not
  // complete, a walk due), or it reported an open whose exec may not have shown in /proc yet.
  bool wantsPolling();
  // Whether the exec watch sees every exec into an application (so wantsPolling() holds only for a
  // moment after each open it reports).
  bool watchSeesEveryExec() const;
  // Also hands `sink` the launches first seen by every later call (each call's in launch order),
  // whichever caller made it: several users of one table learn of every launch.
  void onLaunches(LaunchSink sink) { sink_ = std::move(sink); }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  // A process seen not to be an application (yet).
  struct Other {
    Instant firstSeen;
    Instant checked;
    // Its executable looked like a bundle's but it was not taken (another user, or a race):
    // examined again at every full refresh.
    bool candidate = false;
    // Its executable lies in a bundle outside every application folder (another simulated Mac's,
    // say): examined again at a full refresh only once the folders have changed.
    bool outside = false;
    // The folders' version when it was examined.
    std::uint64_t folders = 0;
    // A thread's id: examined no more (the next listing of /proc forgets it).
    bool thread = false;
    // Its executable could not be read (a zombie, a kernel thread, gone): not young.
    bool unreadable = false;
    // The last listing of /proc that showed it.
    std::uint64_t listing = 0;
  };

  enum class Depth { Launches, Ended, Full };
  void scan(Depth depth, Instant now, std::vector<AppRef>& fresh);
  // Whether this scan checks every process for an exec: the exec watch reported an open within
  // the last few hundred milliseconds and no scan checked within the last few tens.
  bool execMayHaveHappened(Instant now);
  // Examines a pid that is not listed; lists it when it is an application. A pid whose executable
  // cannot be read is remembered only with `keepUnreadable` (it was seen listed in /proc).
  void examine(pid_t pid, Instant now, Instant firstSeen, std::vector<AppRef>& fresh, bool keepUnreadable);
  // False when the listed launch no longer runs its executable (or cannot be read).
  static bool stillRunsItsProgram(const Application& app);
  // Forgets the listed launches that ended; their pids.
  std::vector<pid_t> dropEnded();
  // Adds a listed launch's pidfd to, or takes it out of, the set that reports ended launches.
  void watch(const Application& app);
  void unwatch(const Application& app);
  bool forget(pid_t pid);
  // Sorts this call's new launches and hands them to the sink.
  std::vector<AppRef> deliver(std::vector<AppRef> fresh);
  const std::vector<fs::path>& folders(Instant now, bool force);
  std::optional<fs::path> bundleFor(const fs::path& executable, Instant now);

  // When a listed launch was first seen and last checked for an exec into another program.
  struct ExecCheck {
    Instant firstSeen;
    Instant checked;
  };

  FolderSource folders_;
  Now now_;
  std::map<pid_t, AppRef> known_;
  std::map<pid_t, ExecCheck> execChecks_;
  std::map<pid_t, Other> others_;
  std::optional<double> bootTime_;
  std::optional<pid_t> lastPid_;  // last allocated pid at the last listing of /proc
  Instant lastSweep_{};  // last listing of /proc that also polled every listed launch
  bool listed_ = false;  // /proc has been listed at least once
  std::vector<fs::path> folderInput_;
  std::vector<fs::path> canonicalFolders_;
  std::optional<Instant> foldersComputed_;
  std::optional<Instant> foldersAsked_;
  std::uint64_t foldersVersion_ = 0;  // moves whenever canonicalFolders_ changes
  std::uint64_t version_ = 0;
  std::uint64_t listing_ = 0;  // listings of /proc so far
  int epoll_ = -1;  // the listed launches' pidfds (-1 not made yet, -2 cannot be made)
  std::unique_ptr<ExecWatch> execWatch_;  // made at the first scan
  std::uint64_t watchedFolders_ = 0;      // the folders' version it follows
  bool watchedOnce_ = false;
  std::optional<Instant> execSeen_;     // the last scan whose watch reported an open
  std::optional<Instant> execChecked_;  // the last scan that checked every process for an exec
  bool everyLaunchWatched_ = true;  // else dropEnded polls every pidfd
  LaunchSink sink_;
};

}  // namespace macsim

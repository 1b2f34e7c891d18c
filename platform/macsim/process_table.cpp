#include "platform/macsim/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "platform/mac_root.h"
#include "platform/macsim/pidfd.h"

namespace macsim {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kBundleExecutableInfix = ".app/Contents/MacOS/";

// How long a process stays young: examined on every scan, as it may still exec into an application.
constexpr auto kYoung = std::chrono::seconds(2);
// A young process is not examined again sooner than this: several callers scanning within one
// turn of the run loop learn nothing new from it, and the launch poll comes every 100 ms.
constexpr auto kYoungRecheck = std::chrono::milliseconds(40);
// How often older processes that are no application are examined again, in case one replaced
// itself with an application long after it started and the exec watch did not see it.
constexpr auto kRecheckOthers = std::chrono::seconds(5);
// At most this many pids allocated since the last scan are looked at one by one; more, and /proc
// is listed.
constexpr pid_t kProbeLimit = 64;
// How often /proc is listed, and all listed launches polled for their end, even when no pid seems
// to have been allocated (a pid chosen by its creator does not move the counter).
constexpr auto kSweepEvery = std::chrono::seconds(5);
// How often a listed launch older than kYoung is checked for an exec into another program (a
// readlink each, the bulk of a refresh with hundreds of applications) when nothing says it may
// have exec'd. A young one is checked at every full refresh. Every exec into an application opens
// its executable, which the exec watch reports: then every listed launch and every other process
// is checked at once, so this is only the net under execs the watch cannot see (a bundle nested
// too deep, inotify unavailable). Signals are only ever sent after the launch's program was read
// again, and a launch found to run another program then is checked at the next full refresh.
constexpr auto kExecRecheck = std::chrono::seconds(10);
// After the exec watch reported an open, scans within this window check for execs (no more often
// than kYoungRecheck): the open comes before the process runs its new program.
constexpr auto kExecSettle = std::chrono::milliseconds(300);
// How often the canonical application folders are recomputed when the folders named are the same.
constexpr auto kFoldersEvery = std::chrono::seconds(1);

// Reads a small /proc file with one read; none when it cannot be read.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[2048];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Field 22 (start time) of /proc/<pid>/stat and the state letter (field 3). The command name
// (field 2) may contain spaces and parentheses, so fields are counted after its last ')'.
struct StatFields {
  char state = '?';
  std::uint64_t startTicks = 0;
};

std::optional<StatFields> readStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  auto text = readProcFile(path);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  // Split on spaces: rest[0] is field 3 (state); field 22 is the 20th.
  StatFields out;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const auto token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token.empty()) break;
    ++field;
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      out.state = token[0];
    } else if (field == 22) {
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), out.startTicks);
      if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// A link's text as an executable path: " (deleted)" removed; none unless absolute.
std::optional<std::string_view> withoutDeletedSuffix(std::string_view s) {
  if (s.size() > kDeletedSuffix.size() && s.ends_with(kDeletedSuffix)) s.remove_suffix(kDeletedSuffix.size());
  if (s.empty() || s.front() != '/') return std::nullopt;
  return s;
}

// The executable of `pid` as the kernel reports it, " (deleted)" removed, read into `buf`.
std::optional<std::string_view> readExeInto(pid_t pid, char* buf, std::size_t size) {
  // Relative to a descriptor of /proc kept open: this is read for every listed launch.
  static const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char path[64];
  if (proc >= 0) std::snprintf(path, sizeof path, "%d/exe", static_cast<int>(pid));
  else std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  const ssize_t n = ::readlinkat(proc >= 0 ? proc : AT_FDCWD, path, buf, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return std::nullopt;
  return withoutDeletedSuffix(std::string_view(buf, static_cast<std::size_t>(n)));
}

// A descriptor of the "exe" link of `pid` in /proc (-1 when it cannot be opened): it stays bound to
// the task it was opened for, so it never reads another process that reuses the pid.
int openExeLink(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  return ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<fs::path> readExe(pid_t pid) {
  char buf[4096];
  auto text = readExeInto(pid, buf, sizeof buf);
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// A pid written alone in `s`, blanks and a newline around it allowed.
std::optional<pid_t> pidIn(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return pid;
}

// The last pid the kernel allocated in our pid namespace; it moves whenever a process or thread is
// created. Asked ten times a second by the launch poll, so the file stays open and is read again
// from its start: no path lookup each time. /proc/sys/kernel/ns_last_pid holds just the number;
// the fifth field of /proc/loadavg is the same number where that file cannot be read.
std::optional<pid_t> readLastPid() {
  static const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  static const int loadavg = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  char buf[256];
  auto readFrom = [&](int fd) -> std::optional<std::string_view> {
    if (fd < 0) return std::nullopt;
    ssize_t n;
    do n = ::pread(fd, buf, sizeof buf - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return std::string_view(buf, static_cast<std::size_t>(n));
  };
  if (auto text = readFrom(lastPid))
    if (auto pid = pidIn(*text)) return pid;
  auto text = readFrom(loadavg);
  if (!text) return std::nullopt;
  std::string_view s(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  const auto space = s.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return pidIn(s.substr(space + 1));
}

void sortByLaunch(std::vector<AppRef>& apps) {
  std::sort(apps.begin(), apps.end(), [](const AppRef& a, const AppRef& b) {
    return a->startTicks() != b->startTicks() ? a->startTicks() < b->startTicks() : a->pid() < b->pid();
  });
}

// Boot time in seconds since 1970, from /proc/stat. Read once per table: the kernel recomputes it
// when the wall clock is set, and a launch's date must not move.
std::optional<double> readBootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      std::uint64_t value = 0;
      const char* b = line.data() + 6;
      auto [p, ec] = std::from_chars(b, line.data() + line.size(), value);
      if (ec == std::errc()) return static_cast<double>(value);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool isInside(const fs::path& child, const fs::path& folder) {
  auto c = child.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (f->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *f) return false;
  }
  return c != child.end();
}

std::vector<fs::path> canonicalFolders(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const auto& f : folders) {
    if (f.empty() || !f.is_absolute()) continue;
    std::error_code ec;
    auto c = fs::weakly_canonical(f, ec);
    if (!ec) out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<ProcEntry> readProcEntry(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto before = readStat(pid);
  if (!before || before->state == 'Z' || before->state == 'X') return std::nullopt;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(pid));
  struct stat st {};
  if (::stat(dir, &st) != 0) return std::nullopt;
  auto exe = readExe(pid);
  if (!exe) return std::nullopt;
  // The pid may have been reused between the reads; the start time tells.
  auto after = readStat(pid);
  if (!after || after->startTicks != before->startTicks) return std::nullopt;
  return ProcEntry{pid, st.st_uid, before->startTicks, std::move(*exe)};
}

std::optional<fs::path> bundleForExecutable(const fs::path& executable, const std::vector<fs::path>& folders) {
  if (!executable.is_absolute()) return std::nullopt;
  std::vector<fs::path> parts(executable.begin(), executable.end());
  // parts[i] = "<Name>.app", then "Contents", "MacOS", and at least the executable itself.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (i + 3 >= parts.size()) continue;
    const std::string name = parts[i].string();
    if (name.size() <= 4 || !name.ends_with(".app")) continue;
    if (parts[i + 1] != "Contents" || parts[i + 2] != "MacOS") continue;
    fs::path bundle;
    for (std::size_t k = 0; k <= i; ++k) bundle /= parts[k];
    for (const auto& folder : folders)
      if (isInside(bundle, folder)) return bundle;
    return std::nullopt;
  }
  return std::nullopt;
}

Application::Application(const ProcEntry& entry, int fd, fs::path bundle, BundleInfo info,
                         double launchDateSeconds, int exeFd)
    : pid_(entry.pid),
      startTicks_(entry.startTicks),
      launchDate_(launchDateSeconds),
      executable_(entry.executable),
      bundle_(std::move(bundle)),
      info_(std::move(info)),
      name_(displayName(info_, bundle_)),
      pidfd_(fd),
      exeFd_(exeFd) {}

Application::~Application() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (exeFd_ >= 0) ::close(exeFd_);
}

bool Application::isTerminated() const { return pidfd::waitExited(pidfd_, 0); }

bool Application::waitTerminated(int timeoutMs) const { return pidfd::waitExited(pidfd_, timeoutMs); }

bool Application::forceTerminate() const { return sendSignal(SIGKILL); }

bool Application::sendSignal(int signal) const {
  if (isTerminated()) return false;
  // The process may have replaced itself with another program since first sight: then it is no
  // longer this application and must not be touched. Read what /proc shows for the pid, then make
  // sure our launch was still alive afterwards, so what was read was ours.
  auto entry = readProcEntry(pid_);
  if (!entry || entry->startTicks != startTicks_ || entry->executable != executable_) {
    if (entry && entry->startTicks == startTicks_) replaced_.store(true, std::memory_order_relaxed);
    return false;
  }
  if (isTerminated()) return false;
  return pidfd::sendSignal(pidfd_, signal) == 0;
}

ProcessTable::ProcessTable(FolderSource folders, Now now) : folders_(std::move(folders)), now_(std::move(now)) {
  if (!folders_) folders_ = [] { return platform::applicationFolders(); };
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

const std::vector<fs::path>& ProcessTable::folders(Instant now, bool force) {
  // Recomputed at most once per scan when forced by a miss; otherwise when the folders named
  // change, and once a second in case a link on their way was changed.
  // The folders named are asked once per scan too (a scan may examine many processes), unless a
  // miss forces a fresh look.
  if (foldersComputed_ == now || (!force && foldersAsked_ == now)) return canonicalFolders_;
  auto input = folders_();
  foldersAsked_ = now;
  if (force || !foldersComputed_ || input != folderInput_ || now - *foldersComputed_ >= kFoldersEvery) {
    auto canonical = canonicalFolders(input);
    if (canonical != canonicalFolders_) ++foldersVersion_;
    canonicalFolders_ = std::move(canonical);
    folderInput_ = std::move(input);
    foldersComputed_ = now;
  }
  return canonicalFolders_;
}

std::optional<fs::path> ProcessTable::bundleFor(const fs::path& executable, Instant now) {
  if (auto bundle = bundleForExecutable(executable, folders(now, false))) return bundle;
  // A folder may have appeared or moved since the folders were last resolved.
  return bundleForExecutable(executable, folders(now, true));
}

bool ProcessTable::stillRunsItsProgram(const Application& app) {
  char buf[4096];
  std::optional<std::string_view> exe;
  if (app.exeFd_ >= 0) {
    // An empty path reads the link the descriptor holds; once the task has ended it reads nothing.
    const ssize_t n = ::readlinkat(app.exeFd_, "", buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) exe = withoutDeletedSuffix(std::string_view(buf, static_cast<std::size_t>(n)));
  } else {
    exe = readExeInto(app.pid(), buf, sizeof buf);
  }
  return exe && *exe == app.executablePath().native();
}

void ProcessTable::examine(pid_t pid, Instant now, Instant firstSeen, std::vector<AppRef>& fresh,
                           bool keepUnreadable) {
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // Most processes are no application: one readlink and a look at the path tell.
  char buf[4096];
  auto exe = readExeInto(pid, buf, sizeof buf);
  if (!exe) {
    // Gone, a zombie, or a kernel thread: none of them becomes an application.
    if (keepUnreadable) others_[pid] = Other{firstSeen, now, false, false, true};
    else others_.erase(pid);
    return;
  }
  if (exe->find(kBundleExecutableInfix) == std::string_view::npos) {
    auto [it, first] = others_.try_emplace(pid, Other{firstSeen, now});
    if (!first) {
      it->second = Other{firstSeen, now};
      return;
    }
    // A thread's id (reached by probing new pids) would otherwise be read again and again while
    // young; only a process can exec into an application, and a pidfd tells the two apart.
    const int fd = pidfd::open(pid);
    if (fd >= 0) ::close(fd);
    else if (errno == EINVAL) it->second.thread = true;
    return;
  }
  auto refuse = [&] { others_[pid] = Other{firstSeen, now, true}; };
  // A bundle outside every application folder (another simulated Mac's, say) is no application:
  // the path alone tells, without reading the process's state.
  if (!bundleFor(fs::path(*exe), now)) {
    Other other{firstSeen, now};
    other.outside = true;
    other.folders = foldersVersion_;
    others_[pid] = other;
    return;
  }
  auto entry = readProcEntry(pid);
  if (!entry || entry->uid != ::getuid()) return refuse();
  auto bundle = bundleFor(entry->executable, now);
  if (!bundle) return refuse();
  const int fd = pidfd::open(pid);
  if (fd < 0 && errno == EINVAL) {
    // A thread of some process, reached by its id: never a process of its own.
    others_[pid] = Other{firstSeen, now, false, true};
    return;
  }
  if (fd < 0) return refuse();
  // Without it (descriptors running short) the exec check reads the link by its path.
  const int exeFd = openExeLink(pid);
  // The descriptors name whatever process held the pid when they were opened: keep them only if
  // that is still the launch read above.
  auto again = readProcEntry(pid);
  if (!again || again->startTicks != entry->startTicks || again->executable != entry->executable) {
    ::close(fd);
    if (exeFd >= 0) ::close(exeFd);
    return refuse();
  }
  if (!bootTime_) bootTime_ = readBootTime();
  auto info = readBundleInfo(*bundle);
  const double launch = (bootTime_ ? *bootTime_ : 0.0) +
                        static_cast<double>(entry->startTicks) / static_cast<double>(ticksPerSecond);
  auto app = std::make_shared<const Application>(*entry, fd, *bundle, info ? std::move(*info) : BundleInfo{},
                                                 launch, exeFd);
  others_.erase(pid);
  execChecks_[pid] = ExecCheck{now, now};
  if (auto k = known_.find(pid); k != known_.end()) unwatch(*k->second);
  watch(*app);
  known_[pid] = app;
  ++version_;
  fresh.push_back(std::move(app));
}

namespace {
// What an epoll event names: the launch's pid and its pidfd.
std::uint64_t watchKey(const Application& app, int fd) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(app.pid())) << 32) | static_cast<std::uint32_t>(fd);
}
}  // namespace

ProcessTable::~ProcessTable() {
  if (epoll_ >= 0) ::close(epoll_);
}

void ProcessTable::watch(const Application& app) {
  if (epoll_ == -1) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) epoll_ = -2;
  }
  if (epoll_ < 0 || app.pidfd_ < 0) {
    everyLaunchWatched_ = false;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = watchKey(app, app.pidfd_);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, app.pidfd_, &ev) != 0) everyLaunchWatched_ = false;
}

void ProcessTable::unwatch(const Application& app) {
  // The launch's descriptor may outlive the table's interest in it (callers hold the launch), so
  // it is taken out of the set explicitly.
  if (epoll_ >= 0 && app.pidfd_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, app.pidfd_, nullptr);
}

std::vector<pid_t> ProcessTable::dropEnded() {
  std::vector<pid_t> ended;
  auto drop = [&](std::map<pid_t, AppRef>::iterator it) {
    ended.push_back(it->first);
    unwatch(*it->second);
    execChecks_.erase(it->first);
    ++version_;
    return known_.erase(it);
  };
  if (everyLaunchWatched_ && epoll_ >= 0) {
    // Only the launches that ended are reported: the cost follows the ends, not the launches.
    epoll_event events[64];
    for (;;) {
      int ready;
      do ready = ::epoll_wait(epoll_, events, 64, 0);
      while (ready < 0 && errno == EINTR);
      if (ready < 0) break;
      for (int i = 0; i < ready; ++i) {
        const auto pid = static_cast<pid_t>(events[i].data.u64 >> 32);
        const auto fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        auto it = known_.find(pid);
        if (it != known_.end() && it->second->pidfd_ == fd) drop(it);
      }
      if (ready < 64) return ended;
    }
  }
  // One poll for the pidfds of all listed launches.
  std::vector<pollfd> fds;
  fds.reserve(known_.size());
  for (const auto& [pid, app] : known_) fds.push_back(pollfd{app->pidfd_, POLLIN, 0});
  int ready;
  do ready = ::poll(fds.data(), fds.size(), 0);
  while (ready < 0 && errno == EINTR);
  std::size_t i = 0;
  for (auto it = known_.begin(); it != known_.end(); ++i) {
    if (ready < 0 ? it->second->isTerminated() : fds[i].revents != 0) it = drop(it);
    else ++it;
  }
  return ended;
}

bool ProcessTable::execMayHaveHappened(Instant now) {
  if (!execWatch_) {
    execWatch_ = std::make_unique<ExecWatch>();
    folders(now, false);
  }
  if (!execWatch_->available()) return false;
  if (watchedFolders_ != foldersVersion_ || !watchedOnce_) {
    execWatch_->follow(canonicalFolders_);
    watchedFolders_ = foldersVersion_;
    watchedOnce_ = true;
  }
  if (execWatch_->opened(now)) execSeen_ = now;
  if (!execSeen_ || now - *execSeen_ > kExecSettle) return false;
  if (execChecked_ && now - *execChecked_ < kYoungRecheck) return false;
  execChecked_ = now;
  return true;
}

int ProcessTable::watchDescriptor() const { return execWatch_ ? execWatch_->descriptor() : -1; }

bool ProcessTable::watchSeesEveryExec() const { return execWatch_ && execWatch_->complete(); }

bool ProcessTable::wantsPolling() {
  if (!watchSeesEveryExec()) return true;
  // The open comes before the process runs its new program: the scans of the next moments look.
  return execSeen_ && now_() - *execSeen_ <= kExecSettle;
}

void ProcessTable::scan(Depth depth, Instant now, std::vector<AppRef>& fresh) {
  const bool full = depth == Depth::Full;
  // An executable inside a bundle was just opened: some process, listed or not, of any age, may
  // have replaced itself with an application.
  const bool execs = execMayHaveHappened(now);
  // /proc is listed only when a pid was allocated since the last listing, and every few seconds in
  // case the counter cannot be trusted (a pid chosen by its creator, the counter once around).
  const auto last = readLastPid();
  const bool sweep = !listed_ || now - lastSweep_ >= kSweepEvery;
  const bool list = sweep || !last || !lastPid_ || *last != *lastPid_;

  if (depth != Depth::Launches || sweep || execs) {
    // The pid of an ended launch may already name a new process (a pid chosen by its creator
    // does not move the counter).
    for (pid_t pid : dropEnded()) examine(pid, now, now, fresh, false);
  }
  if (full || execs) {
    // A live listed launch is still the same process (its pidfd says so): only an exec into
    // another program remains to be checked, and whether its folder is still an application folder.
    std::vector<pid_t> changed;
    for (const auto& [pid, app] : known_) {
      auto& check = execChecks_[pid];
      if (!execs && now - check.firstSeen >= kYoung && now - check.checked < kExecRecheck &&
          !app->replaced_.load(std::memory_order_relaxed))
        continue;
      check.checked = now;
      if (!stillRunsItsProgram(*app)) changed.push_back(pid);
    }
    if (full) {
      const auto version = foldersVersion_;
      const auto& current = folders(now, false);
      if (foldersVersion_ != version)
        for (const auto& [pid, app] : known_)
          if (!bundleForExecutable(app->executablePath(), current)) changed.push_back(pid);
    }
    for (pid_t pid : changed)
      if (forget(pid)) examine(pid, now, now, fresh, true);
  }

  // A few new pids are looked at one by one rather than listing all of /proc. They may be ids of
  // threads, which pidfds and the next listing tell apart.
  if (list && !sweep && listed_ && last && lastPid_ && *last > *lastPid_ && *last - *lastPid_ <= kProbeLimit) {
    for (pid_t pid = *lastPid_ + 1; pid <= *last; ++pid) {
      if (auto k = known_.find(pid); k != known_.end()) {
        if (!k->second->isTerminated()) continue;
        forget(pid);
      }
      examine(pid, now, now, fresh, false);
    }
    lastPid_ = last;
  } else if (list) {
    // A pid allocated since the last listing names a new process even if it was seen before.
    auto isNew = [&](pid_t pid) {
      if (!listed_ || !last || !lastPid_) return true;
      if (*lastPid_ == *last) return false;
      return *lastPid_ < *last ? (pid > *lastPid_ && pid <= *last) : (pid > *lastPid_ || pid <= *last);
    };
    DIR* dir = ::opendir("/proc");
    if (dir != nullptr) {
      ++listing_;
      std::vector<pid_t> toExamine;
      while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(e->d_name);
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
        if (auto k = known_.find(pid); k != known_.end()) {
          // A live listed launch holds its pid; an ended one may have lent it to a new process.
          if (!isNew(pid) || !k->second->isTerminated()) continue;
          forget(pid);
          toExamine.push_back(pid);
          continue;
        }
        if (auto o = others_.find(pid); o != others_.end() && !isNew(pid)) {
          o->second.listing = listing_;
          continue;
        }
        toExamine.push_back(pid);
      }
      ::closedir(dir);
      // Processes that are gone are forgotten (and a reused pid is examined anew).
      std::erase_if(others_, [&](const auto& entry) { return entry.second.listing != listing_; });
      for (pid_t pid : toExamine) examine(pid, now, now, fresh, true);
      lastPid_ = last;
      if (sweep) lastSweep_ = now;
      listed_ = true;
    }
  }

  // Processes seen as no application: young ones may yet exec into one, so they are examined on
  // every scan; older ones every few seconds; those that looked like an application at every full
  // refresh.
  std::vector<std::pair<pid_t, Instant>> again;
  for (const auto& [pid, other] : others_) {
    if (other.checked == now || other.thread) continue;
    const bool young = now - other.firstSeen < kYoung && !other.unreadable && now - other.checked >= kYoungRecheck;
    const bool foldersMoved = full && other.outside && other.folders != foldersVersion_;
    if (young || (execs && !other.unreadable) || now - other.checked >= kRecheckOthers || (full && other.candidate) ||
        foldersMoved)
      again.emplace_back(pid, other.firstSeen);
  }
  for (const auto& [pid, firstSeen] : again) examine(pid, now, firstSeen, fresh, true);
}

bool ProcessTable::forget(pid_t pid) {
  execChecks_.erase(pid);
  auto it = known_.find(pid);
  if (it == known_.end()) return false;
  unwatch(*it->second);
  known_.erase(it);
  ++version_;
  return true;
}

std::vector<AppRef> ProcessTable::deliver(std::vector<AppRef> fresh) {
  sortByLaunch(fresh);
  if (sink_ && !fresh.empty()) sink_(fresh);
  return fresh;
}

std::vector<AppRef> ProcessTable::refresh() {
  std::vector<AppRef> fresh;
  scan(Depth::Full, now_(), fresh);
  return deliver(std::move(fresh));
}

std::vector<AppRef> ProcessTable::refreshLaunches() {
  std::vector<AppRef> fresh;
  scan(Depth::Launches, now_(), fresh);
  return deliver(std::move(fresh));
}

std::vector<AppRef> ProcessTable::refreshExceptExecs() {
  std::vector<AppRef> fresh;
  scan(Depth::Ended, now_(), fresh);
  return deliver(std::move(fresh));
}

std::vector<AppRef> ProcessTable::recheck(pid_t pid) {
  std::vector<AppRef> fresh;
  if (pid <= 0) return fresh;
  const auto now = now_();
  Instant firstSeen = now;
  if (auto k = known_.find(pid); k != known_.end()) {
    if (!k->second->isTerminated() && stillRunsItsProgram(*k->second)) return fresh;
    forget(pid);
  } else if (auto o = others_.find(pid); o != others_.end()) {
    firstSeen = o->second.firstSeen;
  }
  examine(pid, now, firstSeen, fresh, true);
  return deliver(std::move(fresh));
}

std::vector<AppRef> ProcessTable::runningWhere(const std::function<bool(const Application&)>& wanted) {
  refreshLaunches();
  std::vector<pid_t> pids;
  for (const auto& [pid, app] : known_)
    if (wanted(*app)) pids.push_back(pid);
  std::vector<AppRef> out;
  for (pid_t pid : pids) {
    recheck(pid);
    // An exec may have made the pid another application, which must be wanted too.
    if (auto app = find(pid); app && wanted(*app)) out.push_back(std::move(app));
  }
  sortByLaunch(out);
  return out;
}

std::vector<AppRef> ProcessTable::running() const {
  std::vector<AppRef> out;
  out.reserve(known_.size());
  for (const auto& [pid, app] : known_) out.push_back(app);
  sortByLaunch(out);
  return out;
}

AppRef ProcessTable::find(pid_t pid) const {
  auto it = known_.find(pid);
  return it == known_.end() ? nullptr : it->second;
}

}  // namespace macsim

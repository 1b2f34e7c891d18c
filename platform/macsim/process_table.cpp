#include "platform/macsim/process_table.h"

#include <dirent.h>
#include <fcntl.h>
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

// The executable of `pid` as the kernel reports it, " (deleted)" removed.
std::optional<std::string> readExeText(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  char buf[4096];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view s(buf, static_cast<std::size_t>(n));
  if (s.size() > kDeletedSuffix.size() && s.ends_with(kDeletedSuffix)) s.remove_suffix(kDeletedSuffix.size());
  if (s.empty() || s.front() != '/') return std::nullopt;
  return std::string(s);
}

std::optional<fs::path> readExe(pid_t pid) {
  auto text = readExeText(pid);
  if (!text) return std::nullopt;
  return fs::path(*text);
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
                         double launchDateSeconds)
    : pid_(entry.pid),
      startTicks_(entry.startTicks),
      launchDate_(launchDateSeconds),
      executable_(entry.executable),
      bundle_(std::move(bundle)),
      info_(std::move(info)),
      pidfd_(fd) {}

Application::~Application() {
  if (pidfd_ >= 0) ::close(pidfd_);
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
  if (!entry || entry->startTicks != startTicks_ || entry->executable != executable_) return false;
  if (isTerminated()) return false;
  return pidfd::sendSignal(pidfd_, signal) == 0;
}

ProcessTable::ProcessTable(FolderSource folders) : folders_(std::move(folders)) {
  if (!folders_) folders_ = [] { return platform::applicationFolders(); };
}

std::vector<AppRef> ProcessTable::refresh() {
  const auto folders = canonicalFolders(folders_());
  if (!bootTime_) bootTime_ = readBootTime();
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const uid_t me = ::getuid();

  std::map<pid_t, AppRef> next;
  std::vector<AppRef> fresh;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    known_.clear();
    return fresh;
  }
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;

    // Most processes are no application: one readlink and a look at the path tell.
    auto exe = readExeText(pid);
    if (!exe || exe->find(".app/Contents/MacOS/") == std::string::npos) continue;
    auto entry = readProcEntry(pid);
    if (!entry || entry->uid != me) continue;
    auto bundle = bundleForExecutable(entry->executable, folders);
    if (!bundle) continue;

    if (auto it = known_.find(pid); it != known_.end()) {
      const auto& app = it->second;
      if (app->startTicks() == entry->startTicks && app->executablePath() == entry->executable &&
          !app->isTerminated()) {
        next.emplace(pid, app);
        continue;
      }
    }
    const int fd = pidfd::open(pid);
    if (fd < 0) continue;
    // The pidfd names whatever process held the pid when it was opened: keep it only if that is
    // still the launch read above.
    auto again = readProcEntry(pid);
    if (!again || again->startTicks != entry->startTicks || again->executable != entry->executable) {
      ::close(fd);
      continue;
    }
    auto info = readBundleInfo(*bundle);
    const double launch = (bootTime_ ? *bootTime_ : 0.0) +
                          static_cast<double>(entry->startTicks) / static_cast<double>(ticksPerSecond);
    auto app = std::make_shared<const Application>(*entry, fd, *bundle, info ? std::move(*info) : BundleInfo{},
                                                   launch);
    next.emplace(pid, app);
    fresh.push_back(app);
  }
  ::closedir(dir);
  known_ = std::move(next);
  std::sort(fresh.begin(), fresh.end(), [](const AppRef& a, const AppRef& b) {
    return a->startTicks() != b->startTicks() ? a->startTicks() < b->startTicks() : a->pid() < b->pid();
  });
  return fresh;
}

std::vector<AppRef> ProcessTable::running() const {
  std::vector<AppRef> out;
  out.reserve(known_.size());
  for (const auto& [pid, app] : known_) out.push_back(app);
  std::sort(out.begin(), out.end(), [](const AppRef& a, const AppRef& b) {
    return a->startTicks() != b->startTicks() ? a->startTicks() < b->startTicks() : a->pid() < b->pid();
  });
  return out;
}

AppRef ProcessTable::find(pid_t pid) const {
  auto it = known_.find(pid);
  return it == known_.end() ? nullptr : it->second;
}

}  // namespace macsim

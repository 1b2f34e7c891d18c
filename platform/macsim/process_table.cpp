#include "platform/macsim/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/mac_root.h"
#include "platform/macsim/pidfd.h"

namespace macsim {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Field 22 (start time) of /proc/<pid>/stat and the state letter (field 3). The command name
// (field 2) may contain spaces and parentheses, so fields are counted after its last ')'.
struct StatFields {
  char state = '?';
  std::uint64_t startTicks = 0;
};

std::optional<StatFields> readStat(pid_t pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3 (state); field 22 is fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  StatFields out;
  out.state = fields[0][0];
  const auto& start = fields[19];
  auto [p, ec] = std::from_chars(start.data(), start.data() + start.size(), out.startTicks);
  if (ec != std::errc() || p != start.data() + start.size()) return std::nullopt;
  return out;
}

std::optional<fs::path> readExe(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string s = target.string();
  if (s.size() > kDeletedSuffix.size() && s.ends_with(kDeletedSuffix)) s.resize(s.size() - kDeletedSuffix.size());
  if (s.empty() || s.front() != '/') return std::nullopt;
  return fs::path(s);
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
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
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

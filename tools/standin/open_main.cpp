// `open`, the stand-in of the Mac's opener, for the simulated Mac:
//
//   open x-apple.systempreferences:<pane>   Linux has no System Settings: the address and a line
//                                           feed are appended to /var/log/opened-settings.log (the
//                                           record the program's own opener keeps too)
//   open -n -a APP [ARG...]                 starts a new instance of the bundle APP (a path): its
//                                           Contents/MacOS/<CFBundleExecutable> with the ARGs, in a
//                                           session of its own (it outlives the caller, as an app
//                                           that launchd starts does), output appended to
//                                           /var/log/open-apps.log
//   open PATH                               a folder or file that exists: shown, which here means
//                                           only recorded
//
// Every call is appended to the simulated Mac's /var/log/open.log as one JSON object per line:
// {"argv": [...]} and, for a started application, its "pid". Exit status 0; 1 with the Mac's
// message on standard error when the target cannot be opened.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json.h"
#include "platform/mac_root.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/info_plist.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void record(const std::vector<std::string>& args, std::optional<pid_t> pid) {
  json::Ordered line = {{"argv", args}};
  if (pid) line["pid"] = *pid;
  if (auto done = macsim::appendLine(platform::macPath("/var/log/open.log"), json::dump_compact(line)); !done)
    std::fprintf(stderr, "open: cannot record the call: %s\n", done.error().c_str());
}

int openSettings(std::string_view target) {
  const fs::path log = platform::macPath("/var/log/opened-settings.log");
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "open: cannot record %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = std::string(target) + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "open: cannot record %s: %s\n", log.c_str(), std::strerror(n < 0 ? err : EIO));
    return 1;
  }
  return 0;
}

// The executable of the bundle at `app`, when it is an application.
std::optional<fs::path> executableOf(const fs::path& app) {
  auto info = macsim::readBundleInfo(app);
  if (!info || !info->executable || info->executable->find('/') != std::string::npos) return std::nullopt;
  const fs::path exe = app / "Contents" / "MacOS" / *info->executable;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return exe;
}

int launch(const std::vector<std::string>& all, const std::string& app, const std::vector<std::string>& rest) {
  auto exe = executableOf(app);
  if (!exe) {
    record(all, std::nullopt);
    std::fprintf(stderr, "Unable to find application named '%s'\n", app.c_str());
    return 1;
  }
  const fs::path output = platform::macPath("/var/log/open-apps.log");
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);

  std::vector<std::string> argvText{exe->string()};
  argvText.insert(argvText.end(), rest.begin(), rest.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing of the caller's reaches the application: its output pipes above all, which the caller
  // reads to their end.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    record(all, std::nullopt);
    std::fprintf(stderr, "The application %s cannot be opened: %s\n", app.c_str(), std::strerror(rc));
    return 1;
  }
  record(all, pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "-n" && args[1] == "-a")
    return launch(args, args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("-")) {
    std::fputs("open: the simulated Mac opens \"-n -a APP [ARG...]\", one folder or file, or a System Settings address\n",
               stderr);
    return 1;
  }
  const std::string& target = args[0];
  if (target.starts_with(kSettingsScheme)) {
    if (!printable(target)) {
      std::fputs("open: not a System Settings address\n", stderr);
      return 1;
    }
    record(args, std::nullopt);
    return openSettings(target);
  }
  record(args, std::nullopt);
  std::error_code ec;
  if (!fs::path(target).is_absolute() || !fs::exists(target, ec)) {
    std::fprintf(stderr, "The file %s does not exist.\n", target.c_str());
    return 1;
  }
  return 0;
}

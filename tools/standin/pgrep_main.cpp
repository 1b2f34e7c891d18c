// pgrep of the simulated Mac: `pgrep [-x] NAME` lists the processes named NAME (exactly with -x,
// else containing it) that run as the caller's user on the same simulated Mac, one pid a line, and
// exits 0 when it found any, 1 when none, 2 on a usage error. A process belongs to a simulated
// Mac through its environment (KELVANE_MAC_ROOT, else HOME/.kelvane-mac, as platform::macRoot()
// decides), so a test or a demo never sees, and never stops, another root's helper.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_file.h"
#include "platform/mac_root.h"
#include "platform/macsim/process_table.h"

namespace {

namespace fs = std::filesystem;

// Empty when the file cannot be read (the process may have ended meanwhile).
std::string readAll(const fs::path& p) { return platform::readProcFile(p).value_or(""); }

// The root a process with this environment block works on; none when unreadable.
std::optional<fs::path> rootOf(pid_t pid) {
  const std::string env = readAll("/proc/" + std::to_string(pid) + "/environ");
  if (env.empty()) return std::nullopt;
  std::optional<std::string> root, home;
  std::size_t start = 0;
  while (start < env.size()) {
    auto end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + start, end - start);
    if (entry.starts_with("KELVANE_MAC_ROOT=")) root = std::string(entry.substr(17));
    if (entry.starts_with("HOME=")) home = std::string(entry.substr(5));
    start = end + 1;
  }
  if (root && !root->empty()) return fs::path(*root);
  if (home && !home->empty()) return fs::path(*home) / ".kelvane-mac";
  return fs::path("/tmp/kelvane-mac");
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

int main(int argc, char** argv) {
  bool exact = false;
  std::optional<std::string> name;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-x") exact = true;
    else if (!a.starts_with("-") && !name) name = std::string(a);
    else {
      std::fprintf(stderr, "usage: pgrep [-x] pattern\n");
      return 2;
    }
  }
  if (!name || name->empty()) {
    std::fprintf(stderr, "usage: pgrep [-x] pattern\n");
    return 2;
  }
  const fs::path ours = normal(platform::macRoot());
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  bool found = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string d = e.path().filename().string();
    if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(d));
    if (pid == self) continue;
    auto entry = macsim::readProcEntry(pid);
    if (!entry || entry->uid != uid) continue;
    std::string comm = readAll(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (exact ? comm != *name : comm.find(*name) == std::string::npos) continue;
    auto root = rootOf(pid);
    if (!root || normal(*root) != ours) continue;
    std::printf("%d\n", static_cast<int>(pid));
    found = true;
  }
  return found ? 0 : 1;
}

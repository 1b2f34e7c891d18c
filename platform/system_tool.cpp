#include "platform/system_tool.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/mac_root.h"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

// Not pgrep: the real one sees the processes of every simulated Mac on the machine (other tests',
// another demo's), which the helper probe would count and the start-up clean-up would stop; only
// the simulated Mac's own pgrep keeps to its processes.
constexpr std::array<std::string_view, 3> kLinuxTools = {"kill", "hostname", "id"};
// The Mac's search path, inside the simulated Mac.
constexpr std::array<std::string_view, 3> kMacSearchPath = {"/usr/bin", "/bin", "/usr/sbin"};

bool executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_real_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = (env != nullptr && *env != '\0') ? env : "/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry means the current folder: never searched here.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string errno_text(int err) { return std::strerror(err); }

// Closes a descriptor once, at scope end or on request.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads both pipes until both reach end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
}

// argv for a child: argv[0] is the name the caller used, as a shell would pass it.
class ArgVector {
 public:
  ArgVector(std::string_view tool, const std::vector<std::string>& args) {
    store_.reserve(args.size() + 1);
    store_.emplace_back(tool);
    store_.insert(store_.end(), args.begin(), args.end());
    for (auto& a : store_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

}  // namespace

bool isLinuxTool(std::string_view name) {
  for (auto t : kLinuxTools)
    if (t == name) return true;
  return false;
}

std::optional<fs::path> resolveTool(std::string_view tool) {
  if (tool.empty()) return std::nullopt;
  const fs::path name(tool);
  if (tool.find('/') != std::string_view::npos) {
    if (tool.front() != '/') return std::nullopt;
    fs::path inside = macPath(name);
    if (executable_file(inside)) return inside;
    std::string last = name.filename().string();
    if (isLinuxTool(last)) return on_real_path(last);
    return std::nullopt;
  }
  for (auto dir : kMacSearchPath) {
    fs::path candidate = macPath(dir) / name;
    if (executable_file(candidate)) return candidate;
  }
  if (isLinuxTool(tool)) return on_real_path(tool);
  return std::nullopt;
}

std::expected<ToolOutput, std::string> ProcessSystemTool::run(std::string_view tool,
                                                              const std::vector<std::string>& args) {
  auto program = resolveTool(tool);
  if (!program) return std::unexpected("tool not found: " + std::string(tool));

  // Close-on-exec pipes: children started by other threads at the same moment must not inherit
  // our write ends, or our reads would wait for their exit too.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected("cannot start " + std::string(tool) + ": " + errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected("cannot start " + std::string(tool) + ": " + errno_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);

  ArgVector argv(tool, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.get(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + std::string(tool) + ": " + errno_text(rc));

  out_w.reset();
  err_w.reset();
  ToolOutput result;
  drain(out_r.get(), err_r.get(), result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("cannot wait for " + std::string(tool) + ": " + errno_text(errno));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::expected<void, std::string> ProcessSystemTool::start(std::string_view tool, const std::vector<std::string>& args) {
  auto program = resolveTool(tool);
  if (!program) return std::unexpected("tool not found: " + std::string(tool));
  ArgVector argv(tool, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.get(), environ);
  if (rc != 0) return std::unexpected("cannot start " + std::string(tool) + ": " + errno_text(rc));
  // Nobody waits for the tool's answer, but its exit must still be collected, or it would stay a
  // zombie for the life of this process.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is collected when this process ends.
  }
  return {};
}

SystemTool& systemTool() {
  static ProcessSystemTool tool;
  return tool;
}

}  // namespace platform

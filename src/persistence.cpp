/*
 * Starts the helper with posix_spawn and leaves a detached thread to wait for its end. The caller
 * gets the pid at once, or nothing when the helper is not found or cannot be started.
 */
#include "persistence.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "paths.h"
#include "shell/log.h"

extern char** environ;

namespace persistence {

namespace {
constexpr std::string_view kTarget = "kelvane_lib::persistence";
}

bool ensure_login_item() { return false; }

std::optional<pid_t> spawn_helper() {
  const auto helper = paths::helper();
  if (!helper) {
    klog::warn(kTarget, "helper executable not found — helper not started");
    return std::nullopt;
  }
  return spawn_helper_at(*helper);
}

std::optional<pid_t> spawn_helper_at(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper gets none of this process's descriptors (window system, web view, locks).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the thread that starts it; an empty one keeps signals
  // blocked here from staying blocked in the helper. The flag below is what makes the mask apply.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::string path = executable.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    klog::warn(kTarget, "could not start the helper ({})", std::strerror(err));
    return std::nullopt;
  }
  klog::info(kTarget, "helper started directly (pid {})", pid);
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which must then resume, or the child would stay unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    klog::info(kTarget, "helper (pid {}) ended", pid);
  }).detach();
  return pid;
}

}  // namespace persistence

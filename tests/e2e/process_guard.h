// Every program an end-to-end test starts ends with the test, grandchildren included (a helper the
// simulated launchd starts, a supervisor that left its parent), also when the test crashes.
//
// Before main, the test program splits in two: the process the test runner started stays behind
// as a guard, a subreaper that every orphaned descendant is handed to, and its child runs the
// tests (and dies with the guard). When the tests end, however they end, the guard gives what is
// left a few seconds to finish (programs already told to stop), then ends every descendant still
// there, names it on standard error and turns a pass into a failure: a leftover is a fault of the
// test. It answers with the tests' own status, or ends by the same signal when they crashed.
//
// Included by the end-to-end support headers; one guard per program, set up once.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_file.h"

namespace e2e::guard {

// How long the guard waits, after the tests ended, for what they stopped to be gone.
inline constexpr std::chrono::seconds kGrace{5};

inline pid_t tests_pid = -1;

// The processes below `root`, from /proc.
inline std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      const std::string text = platform::readProcFile(std::string("/proc/") + e->d_name + "/stat").value_or("");
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (state == 'Z') continue;  // ended; reaped by its parent (the guard, for orphans)
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

inline std::string command_line(pid_t pid) {
  std::string text = platform::readProcFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

inline void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

extern "C" inline void forward_signal(int sig) {
  if (tests_pid > 0) ::kill(tests_pid, sig);
}

// The guard's side: reaps orphans while the tests run, then ends what they left.
[[noreturn]] inline void stand_guard(pid_t tests) {
  tests_pid = tests;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &forward, nullptr);
  int status = 0;
  for (;;) {
    int s = 0;
    const pid_t ended = ::waitpid(-1, &s, 0);
    if (ended == tests) {
      status = s;
      break;
    }
    if (ended < 0 && errno != EINTR) break;
  }
  const pid_t self = ::getpid();
  const auto until = std::chrono::steady_clock::now() + kGrace;
  std::vector<pid_t> left = descendants_of(self);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap_orphans();
    left = descendants_of(self);
  }
  const bool leftovers = !left.empty();
  for (const pid_t pid : left) {
    std::fprintf(stderr, "leftover process %d, ended by the test guard: %s\n", static_cast<int>(pid),
                 command_line(pid).c_str());
  }
  for (int round = 0; round < 100 && !left.empty(); ++round) {
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap_orphans();
    left = descendants_of(self);
  }
  std::fflush(stderr);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(self, WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  ::_exit(code != 0 ? code : leftovers ? 1 : 0);
}

// Splits the program into the guard and the tests; answers in the tests' process only.
inline bool install() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  const pid_t guard = ::getpid();
  const pid_t tests = ::fork();
  if (tests < 0) return false;
  if (tests > 0) stand_guard(tests);
  // The tests end with their guard, whatever ends it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(1);
  return true;
}

inline const bool installed = install();

}  // namespace e2e::guard

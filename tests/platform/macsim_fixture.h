// Shared pieces of the simulated-Mac tests: a private simulated Mac (root and home in temporary
// folders), bundles made from the test application, real child processes that are always ended
// and reaped, and bounded polling.
#pragma once

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/input_file.h"
#include "platform/macsim/info_plist.h"
#include "tests/test_support.h"

extern char** environ;

namespace macsimtest {

namespace fs = std::filesystem;

inline fs::path binary(const std::string& name) { return fs::path(KELVANE_BINARY_DIR) / "bin" / name; }

// Polls `done` every 10 ms until it holds or `limit` has passed; returns its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `pid` has a handler installed for `signal` (so sending it does not end the process).
inline bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
  return false;
}

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

class SimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(applications()); }

  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Processes started by a tool are not our children: end them through a pidfd taken while they
    // were known to run, so a reused pid is never hit.
    for (int fd : adopted_) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }

  // Ends `pid` at the end of the test although it is not a child of the test.
  void adopt(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) adopted_.push_back(fd);
  }

  const fs::path& root() const { return root_.path(); }
  fs::path applications() const { return root() / "Applications"; }

  // <folder>/<name>.app with an Info.plist and a copy of the test application as its executable.
  fs::path makeBundle(const fs::path& folder, const std::string& name, std::optional<std::string> id,
                      std::vector<std::string> schemes = {}) {
    const auto bundle = folder / (name + ".app");
    fs::create_directories(bundle / "Contents" / "MacOS");
    macsim::BundleInfo info;
    info.identifier = std::move(id);
    info.name = name;
    info.executable = name;
    info.urlSchemes = std::move(schemes);
    std::ofstream(bundle / "Contents" / "Info.plist") << macsim::infoPlistXml(info);
    fs::copy_file(binary("macsim-testapp"), bundle / "Contents" / "MacOS" / name);
    return bundle;
  }

  static fs::path executableOf(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / bundle.stem();
  }

  // Starts `exe` as a child of the test; it is killed and reaped at the end of the test.
  pid_t spawn(const fs::path& exe, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << "cannot start " << exe;
    if (rc == 0) children_.push_back(pid);
    return pid;
  }

  // Starts `exe` under the given pid (free at the time) through clone3's set_tid. Needs
  // CAP_SYS_ADMIN: answers none without it.
  std::optional<pid_t> spawnWithPid(const fs::path& exe, pid_t wanted) {
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    pid_t tid = wanted;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
    args.set_tid_size = 1;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    if (pid < 0) return std::nullopt;
    children_.push_back(static_cast<pid_t>(pid));
    return static_cast<pid_t>(pid);
  }

  // Reaps a child the test ended; the wait status.
  int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(children_, pid);
    return status;
  }

  static bool alive(pid_t pid) {
    // A zombie still answers kill(0); its state letter tells.
    const std::string text = platform::readProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  // Runs one of the built tools against this simulated Mac and waits for it.
  ToolRun runTool(const std::string& name, const std::vector<std::string>& args) { return runProgram(binary(name), args); }

  // Runs `program` with `args` (no shell) and waits for it.
  ToolRun runProgram(const fs::path& program, const std::vector<std::string>& args) {
    const auto outFile = root_.path().parent_path() / (root_.path().filename().string() + ".out");
    const auto errFile = root_.path().parent_path() / (root_.path().filename().string() + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto exe = program.string();
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::error_code ec;
      fs::remove(p, ec);
      return s;
    };
    run.out = slurp(outFile);
    run.err = slurp(errFile);
    return run;
  }

 private:
  testsupport::TempDir root_;
  testsupport::TempDir home_;
  testsupport::ScopedEnv rootEnv_{"KELVANE_MAC_ROOT", root_.path().string()};
  testsupport::ScopedEnv homeEnv_{"HOME", home_.path().string()};
  std::vector<pid_t> children_;
  std::vector<int> adopted_;
};

}  // namespace macsimtest

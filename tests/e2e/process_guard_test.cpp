// The end-to-end programs' guard (process_guard.h): what a test leaves running (here a grandchild
// whose parent has already gone, as a program the simulated launchd starts) is ended when the test
// ends, and turns its pass into a failure; a test that crashes still leaves nothing behind and
// still reads as a crash.
#include "platform/input_file.h"
#include "process_guard.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

// Run only by the test below, in a program of its own: starts a grandchild that outlives its
// parent, then passes or crashes as KELVANE_GUARD_CASE says.
TEST(ProcessGuard, DISABLED_LeavesAGrandchildBehind) {
  const char* how = std::getenv("KELVANE_GUARD_CASE");
  const char* pid_file = std::getenv("KELVANE_GUARD_PID_FILE");
  if (how == nullptr || pid_file == nullptr) GTEST_SKIP() << "run by WhatATestLeavesRunningIsEndedAndFailsIt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(pid_file) << grandchild << "\n";
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  if (std::string(how) == "crash") std::abort();
}

bool runs(pid_t pid) {
  const std::string text = platform::readProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text.find("(sleep)") != std::string::npos &&
         text[close + 2] != 'Z';
}

TEST(ProcessGuard, WhatATestLeavesRunningIsEndedAndFailsIt) {
  for (const std::string how : {"pass", "crash"}) {
    SCOPED_TRACE(how);
    testsupport::TempDir tmp;
    const std::string pid_file = (tmp.path() / "grandchild.pid").string();
    const std::string err_file = (tmp.path() / "err").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KELVANE_GUARD_CASE=" + how);
    env.push_back("KELVANE_GUARD_PID_FILE=" + pid_file);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ProcessGuard.DISABLED_LeavesAGrandchildBehind"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t program = -1;
    ASSERT_EQ(::posix_spawn(&program, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);

    pid_t grandchild = -1;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0) << "the grandchild never started";
    EXPECT_FALSE(runs(grandchild)) << "the grandchild outlived its test";
    std::ifstream err_in(err_file);
    const std::string err{std::istreambuf_iterator<char>(err_in), {}};
    EXPECT_NE(err.find("leftover process " + std::to_string(grandchild) + ", ended by the test guard: sleep 600"),
              std::string::npos)
        << err;
    if (how == "pass") {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1) << "a leftover fails the test";
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGABRT) << "a crash still reads as one";
    }
  }
}

}  // namespace

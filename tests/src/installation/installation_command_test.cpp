// The installer's command runner with real processes: tools found inside a private simulated Mac,
// both pipes drained, the failure texts, and a command killed at its time limit.
#include "installation/command.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandRunnerTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  testsupport::ScopedEnv macRoot{"KELVANE_MAC_ROOT", root.path().string()};

  // A shell script installed as /usr/bin/<name> of the simulated Mac.
  void tool(const std::string& name, const std::string& body) {
    const fs::path bin = root.path() / "usr" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
};

TEST_F(CommandRunnerTest, HandsBackBothOutputsOrTheStatusWithTheTrimmedErrorText) {
  tool("both", "printf 'out:%s|' \"$@\"; printf 'err' >&2");
  tool("fails", "printf '  the reason \\n\\n' >&2; exit 3");
  tool("killed", "printf 'bye' >&2; kill -9 $$");
  tool("garbled", "printf 'bad \\377 byte' >&2; exit 1");
  struct Case {
    const char* name;
    installation::Command command;
    std::string out;     // on success
    std::string failure; // else
  };
  const std::vector<Case> cases = {
      {"success, arguments passed as they are", {"/usr/bin/both", {"a b", "$(touch x)", ""}},
       "out:a b|out:$(touch x)|out:|", ""},
      {"exit status 3", {"/usr/bin/fails", {}}, "", "exit status: 3: the reason"},
      {"ended by a signal", {"/usr/bin/killed", {}}, "", "signal: 9 (SIGKILL): bye"},
      {"standard error that is not UTF-8", {"/usr/bin/garbled", {}}, "", "exit status: 1: bad \xEF\xBF\xBD byte"},
      {"no such tool", {"/usr/bin/missing", {}}, "", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = installation::command_output(c.command);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->out, c.out);
      EXPECT_EQ(result->err, "err");
      EXPECT_EQ(result->status, 0);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
    }
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "x")) << "never run through a shell";
}

// More than a pipe holds, on both pipes at once: a runner that read them one after the other would
// wait for ever on a child blocked writing to the other.
TEST_F(CommandRunnerTest, DrainsAMebibyteOnEachPipe) {
  tool("chatty", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2");
  auto result = installation::command_output({"/usr/bin/chatty", {}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, std::string(1048576, 'o'));
  EXPECT_EQ(result->err, std::string(1048576, 'e'));
}

// The children of this test process, alive or not yet reaped.
std::vector<pid_t> ourChildren() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(CommandRunnerTest, ACommandPastItsLimitIsKilledAndReportedAsTimedOut) {
  tool("sleeper", "exec sleep 600");
  ASSERT_TRUE(ourChildren().empty());
  auto result = installation::command_with_timeout({"/usr/bin/sleeper", {}}, {.limit = 200ms, .poll = 5ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "command timed out");
  EXPECT_TRUE(ourChildren().empty()) << "the command is killed and reaped";
}

}  // namespace

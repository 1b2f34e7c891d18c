/*
 * Exercises how system tools are found, run and started. Each test points the Mac root at a fresh
 * temporary directory and writes small shell scripts there as tools, then asks for them by name or
 * path. Completed runs are judged by their captured output, exit code or signal, while a tool that
 * cannot be found or started comes back as an error text. Only a few tools, such as id and kill,
 * may come from the real system.
 */
#include "platform/system_tool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "platform/mac_root.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, std::string_view text, fs::perms perms) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so the script must be closed before it is run.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

class SystemToolTest : public ::testing::Test {
 protected:
  // Declared before `env_`, which reads its path; on destruction the variable is restored before
  // the directory goes.
  testsupport::TempDir root_;
  testsupport::ScopedEnv env_{"KELVANE_MAC_ROOT", root_.path().string()};
  void tool(std::string_view macDir, std::string_view name, std::string_view script) {
    write_file(platform::macPath(macDir) / name, script, kExec);
  }
};

TEST_F(SystemToolTest, ResolvesInsideTheSimulatedMacFirst) {
  tool("/usr/bin", "sips", "#!/bin/sh\n");
  tool("/bin", "launchctl", "#!/bin/sh\n");
  tool("/usr/sbin", "scutil", "#!/bin/sh\n");
  tool("/usr/bin", "pgrep", "#!/bin/sh\n");  // a simulated copy wins over the real one
  write_file(platform::macPath("/usr/bin/defaults"), "#!/bin/sh\n", fs::perms::owner_read);  // not executable
  // Directories normally carry execute bits as well, so a check of the permissions alone would
  // take this one for a tool.
  fs::create_directories(platform::macPath("/usr/bin/folder"));

  // Bare names are searched for in several directories and absolute paths are mapped into the Mac
  // root. A relative path with a slash finds nothing, even though sips was written above.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"sips", platform::macPath("/usr/bin/sips")},
      {"launchctl", platform::macPath("/bin/launchctl")},
      {"scutil", platform::macPath("/usr/sbin/scutil")},
      {"/bin/launchctl", platform::macPath("/bin/launchctl")},
      {"/usr/bin/pgrep", platform::macPath("/usr/bin/pgrep")},
      {"pgrep", platform::macPath("/usr/bin/pgrep")},
      {"defaults", std::nullopt},
      {"folder", std::nullopt},
      {"/usr/bin/sips-missing", std::nullopt},
      // A Mac tool missing from the simulated Mac is never taken from the real PATH.
      {"open", std::nullopt},
      {"/usr/bin/open", std::nullopt},
      {"sh", std::nullopt},
      {"usr/bin/sips", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(platform::resolveTool(name), want) << name;
}

TEST_F(SystemToolTest, LinuxToolsComeFromTheRealPath) {
  for (const char* name : {"kill", "id", "/bin/kill", "/usr/bin/id"}) {
    auto p = platform::resolveTool(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_FALSE(p->string().starts_with(root_.path().string())) << name;
    // Only the file name is compared, because the directory holding these tools differs between
    // Linux systems.
    EXPECT_EQ(p->filename(), fs::path(name).filename()) << name;
  }
  // pgrep only ever comes from the simulated Mac, which keeps to its own processes.
  fs::remove(platform::macPath("/usr/bin/pgrep"));
  EXPECT_EQ(platform::resolveTool("pgrep"), std::nullopt);
  EXPECT_EQ(platform::resolveTool("/usr/bin/pgrep"), std::nullopt);
  // The real tool runs: `id -u` prints our user id.
  auto out = platform::systemTool().run("id", {"-u"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->succeeded());
  // The trailing newline is expected too: output is returned untrimmed.
  EXPECT_EQ(out->out, std::to_string(::getuid()) + "\n");
}

TEST_F(SystemToolTest, ArgumentsReachTheToolUnchangedAndOutputIsCaptured) {
  tool("/usr/bin", "echoargs",
       "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho \"to stderr\" >&2\nexit 3\n");
  // A shell would split, expand, substitute, unquote or drop these, or end the command at the
  // semicolon. The script prints each in brackets, so the empty one shows as [].
  const std::vector<std::string> args = {"a b", "*", "$(echo no)", "'q'", "", ";ls"};
  auto out = platform::systemTool().run("echoargs", args);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->out, "[a b]\n[*]\n[$(echo no)]\n['q']\n[]\n[;ls]\n");
  EXPECT_EQ(out->err, "to stderr\n");
  // A nonzero exit is still a completed run: the result holds a value, and only succeeded() turns
  // false.
  EXPECT_EQ(out->exitCode, 3);
  EXPECT_FALSE(out->signal.has_value());
  EXPECT_FALSE(out->succeeded());
}

TEST_F(SystemToolTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams, so reading one at a time would deadlock.
  tool("/usr/bin", "chatty", "#!/bin/sh\nhead -c 300000 /dev/zero >&2\nhead -c 500000 /dev/zero\n");
  auto out = platform::systemTool().run("chatty", {});
  ASSERT_TRUE(out.has_value()) << out.error();
  // The output is all zero bytes, so the size is right only if capture does not stop at the first
  // NUL.
  EXPECT_EQ(out->out.size(), 500000u);
  EXPECT_EQ(out->err.size(), 300000u);
  EXPECT_TRUE(out->succeeded());
}

TEST_F(SystemToolTest, FailuresToStartAndSignals) {
  auto missing = platform::systemTool().run("nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "tool not found: nope");

  // The file is executable but has neither a known binary format nor an interpreter line, so it is
  // found and then fails to start.
  tool("/usr/bin", "garbage", "\x01\x02 not a program");
  auto garbage = platform::systemTool().run("garbage", {});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().starts_with("cannot start garbage: ")) << garbage.error();

  tool("/usr/bin", "killed", "#!/bin/sh\necho partial\nkill -9 $$\n");
  auto killed = platform::systemTool().run("killed", {});
  ASSERT_TRUE(killed.has_value()) << killed.error();
  // The script kills itself, so there is a signal and no exit code, and what it printed before
  // that is kept.
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->exitCode.has_value());
  EXPECT_FALSE(killed->succeeded());
  EXPECT_EQ(killed->out, "partial\n");
}

TEST_F(SystemToolTest, ConcurrentRunsKeepTheirOwnOutput) {
  tool("/usr/bin", "say", "#!/bin/sh\nprintf '%s' \"$1\"\n");
  // Sized before the threads start, so each writes to its own element and needs no lock.
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto out = platform::systemTool().run("say", {"run-" + std::to_string(i)});
      // Keeping the error text in the slot makes a failed run show its reason in the comparison
      // below.
      got[i] = out ? out->out : out.error();
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "run-" + std::to_string(i));
}

}  // namespace

namespace {

// A started tool runs on its own: the call returns before the tool has finished, and the tool
// still receives its arguments.
TEST_F(SystemToolTest, StartReturnsWithoutWaitingAndPassesArguments) {
  const fs::path gate = root_.path() / "gate";
  const fs::path seen = root_.path() / "seen";
  // Waits until the test opens the gate, then records its arguments.
  tool("/usr/bin", "slow", "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\nprintf '%s|%s' \"$1\" \"$2\" > \"$3.tmp\"\nmv \"$3.tmp\" \"$3\"\n");
  auto started = platform::systemTool().start("/usr/bin/slow", {gate.string(), "a b", seen.string()});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(fs::exists(seen));  // the tool cannot have finished: the gate is still closed
  // The script tests only that the gate exists, so an empty file opens it.
  std::ofstream(gate) << "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The script renames a finished temporary file to this name, so the text is complete once the
  // file exists. After 20 s the read gives an empty string and the comparison fails.
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, gate.string() + "|a b");

  // A tool that cannot be resolved is reported by start itself, in the same words as run uses.
  auto missing = platform::systemTool().start("/usr/bin/open", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "tool not found: /usr/bin/open");
}

}  // namespace

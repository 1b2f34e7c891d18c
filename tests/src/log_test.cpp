/*
 * Drives the process-wide logger through its file output and checks what lands on disk. The
 * fixture points logging at a fresh folder before each of its tests and shuts it down afterwards,
 * so no test writes into another's files. The tests then log by target and level and read both log
 * files back as text, and they look through /proc/self/fd to see how the logger holds them. Cases
 * without the fixture cover a folder that cannot be made and the default location.
 */
#include "shell/log.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How our descriptors of `p` are marked: none open, all closed on exec, or one that a program we
// start would inherit.
enum class Descriptors { none, closedOnExec, inherited };
// Compares the link target of each open descriptor with the canonical path. A descriptor still
// held on a deleted file reads as a different path, so after a restart this sees the new file.
// `canonical` throws if `p` does not exist.
Descriptors descriptors_of(const fs::path& p) {
  Descriptors seen = Descriptors::none;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Entries can vanish during the walk, such as the iterator's own descriptor, so a failed read
    // must not throw.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::canonical(p)) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // One inheritable descriptor decides the answer, even if others of the same file are closed on
    // exec.
    if (flags < 0 || !(flags & FD_CLOEXEC)) return Descriptors::inherited;
    seen = Descriptors::closedOnExec;
  }
  return seen;
}

// Logging is process-wide: each test starts its own files and ends on the console again.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = klog::init({.dir = dir.path() / "Logs", .console = false});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Runs before `dir` is destroyed, so the files are let go while their folder object still
  // exists.
  void TearDown() override { klog::shutdown(); }
  fs::path file(std::string_view name) const { return dir.path() / "Logs" / name; }
  testsupport::TempDir dir;
};

TEST_F(Logging, LinesCarryTargetAndLevelAndLowLevelsAreDropped) {
  klog::info("kelvane_lib::blocking", "applied generation {}", 7);
  klog::debug("kelvane_lib::blocking", "debug is below the level");
  klog::trace("kelvane_lib::blocking", "trace too");
  klog::info("http::curl", "chatty transport");
  klog::warn("http::curl", "transport warning");
  klog::warn("kelvane_lib::db", "w");
  klog::error("kelvane_lib::db", "e {}", "x");
  klog::info("httpish", "only the first path component counts");

  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");
  for (auto name : {klog::kAppFileName, klog::kSecondFileName}) {
    auto lines = lines_of(file(name));
    ASSERT_EQ(lines.size(), 5u) << name;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    // The stamp is 12 characters of date and 10 of time, brackets included, which makes 22.
    auto tail = [&](std::size_t i) { return lines[i].substr(22); };  // after the time stamp
    EXPECT_EQ(tail(0), "[kelvane_lib::blocking][INFO] applied generation 7");
    EXPECT_EQ(tail(1), "[http::curl][WARN] transport warning");
    EXPECT_EQ(tail(2), "[kelvane_lib::db][WARN] w");
    EXPECT_EQ(tail(3), "[kelvane_lib::db][ERROR] e x");
    EXPECT_EQ(tail(4), "[httpish][INFO] only the first path component counts");
  }
  EXPECT_FALSE(klog::enabled(klog::Level::debug, "kelvane_lib::db"));
  // The bare target `http` is held to warnings just like `http::curl`, while `httpish` above
  // passes at info.
  EXPECT_FALSE(klog::enabled(klog::Level::info, "http"));
  for (auto name : {klog::kAppFileName, klog::kSecondFileName})
    EXPECT_EQ(descriptors_of(file(name)), Descriptors::closedOnExec) << name << ": the programs we start would hold it";
}

TEST_F(Logging, AFileReachingTwoMebibytesIsDeletedAndRestarted) {
  const std::string filler(1000, 'x');
  std::uintmax_t before = 0;
  int restarted_at = -1;
  // Each line takes 1060 bytes with its newline, so 1978 fit in two mebibytes and 2300 rounds are
  // enough to force a restart.
  for (int i = 0; i < 2300 && restarted_at < 0; ++i) {
    klog::info("kelvane_lib::test", "line {:05} {}", i, filler);
    auto size = fs::file_size(file(klog::kAppFileName));
    ASSERT_LE(size, klog::kMaxFileBytes);
    // Appending can only grow the file, so a smaller size means it was started again by this very
    // line.
    if (size < before) restarted_at = i;
    before = size;
  }
  ASSERT_GT(restarted_at, 0) << "never restarted";
  for (auto name : {klog::kAppFileName, klog::kSecondFileName})
    EXPECT_EQ(descriptors_of(file(name)), Descriptors::closedOnExec) << name << " after its restart";
  for (auto name : {klog::kAppFileName, klog::kSecondFileName}) {
    auto lines = lines_of(file(name));
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find(fmt::format("line {:05} ", restarted_at)), std::string::npos) << name;
    // The lines before the restart fitted; with the restarting one they would not have.
    EXPECT_LE(static_cast<std::uint64_t>(restarted_at) * (lines[0].size() + 1), klog::kMaxFileBytes);
    // With 1060-byte lines, 1978 make 2096680 bytes and 1979 make 2097740, on either side of
    // 2097152.
    EXPECT_GT(static_cast<std::uint64_t>(restarted_at + 1) * (lines[0].size() + 1), klog::kMaxFileBytes);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "Logs")) ++files;
  EXPECT_EQ(files, 2u) << "no dated copies are kept";
}

TEST_F(Logging, AnotherRunAppendsAndShutdownStopsTheFiles) {
  klog::info("kelvane_lib::a", "first run");
  // Starts logging again on the same folder without a shutdown; the first line must survive it.
  ASSERT_TRUE(klog::init({.dir = dir.path() / "Logs", .console = false}).has_value());
  klog::info("kelvane_lib::a", "second run");
  klog::shutdown();
  klog::info("kelvane_lib::a", "console only");
  auto lines = lines_of(file(klog::kSecondFileName));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("first run"));
  EXPECT_TRUE(lines[1].ends_with("second run"));
}

TEST(LoggingInit, FailsWhenTheFolderCannotBeMade) {
  testsupport::TempDir dir;
  // A regular file stands where a parent folder is needed. The temporary stream closes at the end
  // of the statement, so the file exists before `init` runs.
  std::ofstream(dir.path() / "file") << "x";
  auto r = klog::init({.dir = dir.path() / "file" / "Logs", .console = false});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot create log folder ")) << r.error();
}

TEST(LoggingInit, DefaultFolderIsUnderHome) {
  testsupport::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(klog::default_dir(), fs::path("/home/someone/Library/Logs/in.kelvane.desktop"));
  testsupport::ScopedEnv none("HOME", std::nullopt);
  EXPECT_EQ(klog::default_dir().error(), "HOME is not set");
}

}  // namespace

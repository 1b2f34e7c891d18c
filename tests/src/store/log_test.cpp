/*
 * Checks the logger by writing through it and reading back the files it leaves. Logging state
 * belongs to the whole process, so the fixture starts it in a temporary folder before each test
 * and shuts it down afterwards; tests outside the fixture that start it do the same by hand. Both
 * log files get the same lines, so the checks usually loop over the two names. Covered are level
 * filtering, the restart at the size limit, permissions, appending across runs, quoting of outside
 * text and the choice of folder.
 */
#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A missing file gives no lines, so a test then fails on its line count. The newline that ends the
// last line adds no empty entry.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How our descriptors of `p` are marked: none open, all closed on exec, or one that a program we
// start would inherit.
enum class Descriptors { none, closedOnExec, inherited };
// Links in /proc/self/fd hold resolved paths, so p is made canonical before comparing; it has to
// exist, or canonical throws. One descriptor without the close-on-exec flag decides the answer at
// once, and a failed fcntl counts as such.
Descriptors descriptors_of(const fs::path& p) {
  Descriptors seen = Descriptors::none;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::canonical(p)) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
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
  // Filtering compares the whole part before "::". So "http::curl" loses its info line while
  // "httpish" keeps its own, which leaves five of the eight lines written here.
  klog::info("httpish", "only the first path component counts");

  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");
  for (auto name : {klog::kAppFileName, klog::kSecondFileName}) {
    auto lines = lines_of(file(name));
    ASSERT_EQ(lines.size(), 5u) << name;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    // The stamp is 22 characters long: 12 for the bracketed date and 10 for the bracketed time.
    auto tail = [&](std::size_t i) { return lines[i].substr(22); };  // after the time stamp
    EXPECT_EQ(tail(0), "[kelvane_lib::blocking][INFO] applied generation 7");
    EXPECT_EQ(tail(1), "[http::curl][WARN] transport warning");
    EXPECT_EQ(tail(2), "[kelvane_lib::db][WARN] w");
    EXPECT_EQ(tail(3), "[kelvane_lib::db][ERROR] e x");
    EXPECT_EQ(tail(4), "[httpish][INFO] only the first path component counts");
  }
  EXPECT_FALSE(klog::enabled(klog::Level::debug, "kelvane_lib::db"));
  EXPECT_FALSE(klog::enabled(klog::Level::info, "http"));
  for (auto name : {klog::kAppFileName, klog::kSecondFileName})
    EXPECT_EQ(descriptors_of(file(name)), Descriptors::closedOnExec) << name << ": the programs we start would hold it";
}

// A burst of lines (refusals a page could provoke) must not erase what came before it.
TEST_F(Logging, AFileReachingTwoMebibytesMovesToItsPreviousNameAndRestarts) {
  const std::string filler(1000, 'x');
  std::uintmax_t before = 0;
  std::vector<int> restarts;
  for (int i = 0; i < 4600 && restarts.size() < 2; ++i) {
    // The number is padded to five digits so that all lines are equally long; the size sums below
    // depend on it.
    klog::info("kelvane_lib::test", "line {:05} {}", i, filler);
    auto size = fs::file_size(file(klog::kAppFileName));
    // Checked after each line: the file has to restart before a line that would pass the limit,
    // not after it.
    ASSERT_LE(size, klog::kMaxFileBytes);
    // A smaller file than one line ago means it was restarted, and line i is the first in the new
    // one.
    if (size < before) restarts.push_back(i);
    before = size;
  }
  ASSERT_EQ(restarts.size(), 2u) << "never restarted twice";
  // The number of lines in one full file. Two restarts are needed to show that the second replaces
  // the previous file instead of adding to it.
  const int restarted_at = restarts[1] - restarts[0];
  for (auto name : {klog::kAppFileName, klog::kSecondFileName})
    EXPECT_EQ(descriptors_of(file(name)), Descriptors::closedOnExec) << name << " after its restart";
  for (auto name : {klog::kAppFileName, klog::kSecondFileName}) {
    auto lines = lines_of(file(name));
    // The loop stops right after the second restart, so the current file holds just the line that
    // caused it.
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find(fmt::format("line {:05} ", restarts[1])), std::string::npos) << name;
    // The lines before the restart fitted; with the restarting one they would not have.
    EXPECT_LE(static_cast<std::uint64_t>(restarted_at) * (lines[0].size() + 1), klog::kMaxFileBytes);
    EXPECT_GT(static_cast<std::uint64_t>(restarted_at + 1) * (lines[0].size() + 1), klog::kMaxFileBytes);
    // The previous file holds the lines just before, from the last restart on; older ones are gone.
    auto previous = lines_of(file(std::string(name) + std::string(klog::kPreviousSuffix)));
    ASSERT_EQ(previous.size(), static_cast<std::size_t>(restarted_at)) << name;
    EXPECT_NE(previous.front().find(fmt::format("line {:05} ", restarts[0])), std::string::npos) << name;
    EXPECT_NE(previous.back().find(fmt::format("line {:05} ", restarts[1] - 1)), std::string::npos) << name;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "Logs")) ++files;
  // Two current files and two previous ones.
  EXPECT_EQ(files, 4u) << "one previous file each, no dated copies";
}

// The lines name the account and what the user blocks: nobody else may read them, whatever the
// umask, also files an earlier run left readable.
TEST(LoggingFiles, FolderAndFilesAreTheUsersAloneWhateverTheUmask) {
  testsupport::TempDir dir;
  const fs::path logs = dir.path() / "Logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms::all);
  std::ofstream(logs / klog::kAppFileName) << "from an earlier run\n";
  fs::permissions(logs / klog::kAppFileName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                   fs::perms::others_read);
  // A umask of 0 takes no bits away, so narrow modes can only come from the logger itself. It is
  // put back before the first ASSERT can leave the test.
  const mode_t old = ::umask(0);
  auto r = klog::init({.dir = logs, .console = false});
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error();
  klog::info("kelvane_lib::test", "a line");
  klog::shutdown();
  EXPECT_EQ(fs::status(logs).permissions(), fs::perms::owner_all);
  for (auto name : {klog::kAppFileName, klog::kSecondFileName}) {
    EXPECT_EQ(fs::status(logs / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // The earlier line is still first: the file was narrowed and appended to, not replaced.
  EXPECT_EQ(lines_of(logs / klog::kAppFileName).front(), "from an earlier run");
}

TEST_F(Logging, AnotherRunAppendsAndShutdownStopsTheFiles) {
  klog::info("kelvane_lib::a", "first run");
  // Starting again without a shutdown in between must keep the first line and go on behind it.
  ASSERT_TRUE(klog::init({.dir = dir.path() / "Logs", .console = false}).has_value());
  klog::info("kelvane_lib::a", "second run");
  klog::shutdown();
  // Logged after the shutdown, so it must not reach the file; that is why two lines are expected
  // and not three.
  klog::info("kelvane_lib::a", "console only");
  auto lines = lines_of(file(klog::kSecondFileName));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("first run"));
  EXPECT_TRUE(lines[1].ends_with("second run"));
}

// Line breaks become \r and \n, other control bytes \x with two hex digits, and quotes and
// backslashes get a backslash. Text from outside therefore cannot end its quotes or begin a log
// line of its own.
TEST(LoggingQuoted, OutsideTextStaysOneTokenOfOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"one\r\ntwo\nthree", R"("one\r\ntwo\nthree")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\x07")"},
      {"caf\xc3\xa9 \xff", R"("café \xff")"},                 // UTF-8 kept, a stray byte escaped
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},        // a separator some viewers break on
  };
  for (const auto& c : cases) EXPECT_EQ(klog::quoted(c.in), c.out) << c.in;
  // Long text is cut at a character boundary and says how long it was.
  const std::string long_text = std::string(klog::kMaxQuotedBytes - 1, 'a') + "\xc3\xa9" + std::string(100, 'b');
  // The two-byte é begins on the last allowed byte and would end one past the limit, so it is
  // dropped whole instead of being split. The length named is that of the full input: the limit
  // plus 101 bytes.
  EXPECT_EQ(klog::quoted(long_text),
            "\"" + std::string(klog::kMaxQuotedBytes - 1, 'a') + "\"… (" + std::to_string(long_text.size()) + " bytes)");
}

TEST(LoggingInit, FailsWhenTheFolderCannotBeMade) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where the parent folder should be, so the folder cannot be created even
  // by root.
  auto r = klog::init({.dir = dir.path() / "file" / "Logs", .console = false});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot create log folder ")) << r.error();
}

TEST(LoggingInit, DefaultFolderIsUnderHome) {
  testsupport::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(klog::default_dir(), fs::path("/home/someone/Library/Logs/in.kelvane.desktop"));
  // default_dir reads HOME on each call, so this second override changes its answer from a path to
  // an error.
  testsupport::ScopedEnv none("HOME", std::nullopt);
  EXPECT_EQ(klog::default_dir().error(), "HOME is not set");
}

}  // namespace

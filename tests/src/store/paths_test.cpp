/*
 * Runs the path functions against real files: replacing a file atomically, creating and tightening
 * the support folder, and finding the helper and resources. Tests that create files do so inside a
 * TempDir, and the support folder tests point HOME into it. HOME, the umask and the file size
 * limit belong to the whole process, so they are changed through scoped objects that put them
 * back. The tests therefore count on not sharing a process with others running at the same time.
 */
#include "store/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so only a comparison with non-empty
  // text also proves that the file exists.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists the folder's direct entries, hidden ones included, so a leftover temporary file shows up
// whatever its name. directory_iterator promises no order, hence the sort.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, WriteAtomicReplacesTheTargetAndLeavesNothingElse) {
  testsupport::TempDir dir;
  fs::path target = dir.path() / "BlockConfig.json";
  ASSERT_TRUE(paths::write_atomic(target, "one").has_value());
  ASSERT_TRUE(paths::write_atomic(target, "two").has_value());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"BlockConfig.json"});
}

// A failed write or rename keeps the target's old bytes and takes its temporary file away.
TEST(Paths, AFailedWriteKeepsTheOldBytesAndRemovesItsTemporaryFile) {
  testsupport::TempDir dir;
  fs::path target = dir.path() / "HardLocks.json";
  ASSERT_TRUE(paths::write_atomic(target, "old").has_value());
  {
    // The 32 new bytes cannot fit under a limit of 4, so this write has to fail. The limit holds
    // for the whole process, so the inner block ends it before the checks that follow.
    testsupport::ScopedFileSizeLimit limit(4);
    auto r = paths::write_atomic(target, "new bytes, longer than the limit");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"HardLocks.json"});

  // The rename fails when the target is a folder with content.
  fs::create_directories(dir.path() / "Busy.json" / "inner");
  EXPECT_FALSE(paths::write_atomic(dir.path() / "Busy.json", "x").has_value());
  // The extra parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Busy.json", "HardLocks.json"}));
}

// Links left beside the target, at the temporary names earlier versions used or at the target
// itself, never lead the write anywhere else: the files they name keep their bytes.
TEST(Paths, WriteAtomicNeverWritesThroughALink) {
  testsupport::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  const fs::path support = dir.path() / "support";
  fs::create_directories(support);
  for (const char* link : {"BlockConfig.tmp", "BlockConfig.json.tmp", "BlockConfig.json"}) {
    SCOPED_TRACE(link);
    std::ofstream(victim) << "precious";
    // The first two rounds leave a regular BlockConfig.json behind, because the removal at the end
    // of a round takes only that round's .tmp name. Without this line create_symlink would throw
    // in the third round, as the name is taken.
    fs::remove(support / link);
    fs::create_symlink(victim, support / link);
    ASSERT_TRUE(paths::write_atomic(support / "BlockConfig.json", "{}").has_value());
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(support / "BlockConfig.json"), "{}");
    EXPECT_FALSE(fs::is_symlink(support / "BlockConfig.json"));
    fs::remove(support / link);
  }
}

TEST(Paths, SupportDir) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", (dir.path() / "home").string());
  auto d = paths::support_dir();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, dir.path() / "home/Library/Application Support/in.kelvane.desktop");
  EXPECT_TRUE(fs::is_directory(*d));
  // Removing the folder between calls shows that returning a remembered path is not enough: each
  // call has to make sure the folder exists.
  fs::remove_all(*d);
  ASSERT_TRUE(paths::support_dir().has_value());
  EXPECT_TRUE(fs::is_directory(*d)) << "recreated on the next call";

  fs::remove_all(dir.path() / "home/Library");
  std::ofstream(dir.path() / "home/Library") << "in the way";
  auto blocked = paths::support_dir();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().rfind("cannot create support dir: ", 0), 0u) << blocked.error();
}

// Scoped process umask; the usual 022 would leave the program's files readable by everyone.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// symlink_status looks at the entry itself, so for a link this gives the link's mode and not its
// target's.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }
constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

TEST(Paths, TheSupportFolderAndWhatIsWrittenThereAreTheUsersAlone) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", (dir.path() / "home").string());
  // A umask of 0 masks nothing off: new folders come out as 0777 and new files as 0666 unless the
  // code narrows them, so the tight modes below must come from the code.
  ScopedUmask open_umask(0);
  auto d = paths::support_dir();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(mode_of(*d), fs::perms::owner_all);
  EXPECT_EQ(mode_of(d->parent_path()), fs::perms::all) << "the shared parents are not ours to narrow";
  ASSERT_TRUE(paths::write_atomic(*d / "BlockConfig.json", "{}").has_value());
  EXPECT_EQ(mode_of(*d / "BlockConfig.json"), kOwnerRw);
}

TEST(Paths, MakePrivateTightensTheFolderAndItsFilesOnly) {
  testsupport::TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path d = dir.path() / "support";
  fs::create_directories(d / "sub");
  for (const char* name : {"kelvane.db", "kelvane.db-journal", "HelperHealth.json"}) std::ofstream(d / name) << "x";
  // This sets 0741. Tightening has to clear the group and other bits and end at 0700, not force
  // every file to 0600.
  fs::permissions(d / "HelperHealth.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  std::ofstream(dir.path() / "outside") << "x";
  fs::create_symlink(dir.path() / "outside", d / "link");

  paths::make_private(d);
  EXPECT_EQ(mode_of(d), fs::perms::owner_all);
  EXPECT_EQ(mode_of(d / "kelvane.db"), kOwnerRw);
  EXPECT_EQ(mode_of(d / "kelvane.db-journal"), kOwnerRw);
  EXPECT_EQ(mode_of(d / "HelperHealth.json"), fs::perms::owner_all) << "the owner's own bits stay";
  EXPECT_EQ(mode_of(dir.path() / "outside"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::group_write | fs::perms::others_read |
                                                 fs::perms::others_write)
      << "a link's target is not ours to change";
  EXPECT_EQ(mode_of(d / "sub"), fs::perms::all);
}

TEST(Paths, SupportDirWithoutHome) {
  testsupport::ScopedEnv home("HOME", std::nullopt);
  auto d = paths::support_dir();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "HOME is not set");
  // The byte 0xFF cannot occur in UTF-8, and such a HOME is reported as if it were unset. The two
  // ScopedEnv objects unwind in reverse: this one unsets HOME again, then the first restores the
  // value from before the test.
  testsupport::ScopedEnv bad("HOME", "/tmp/\xff");
  EXPECT_EQ(paths::support_dir().error(), "HOME is not set");
}

TEST(Paths, HelperLookupPrecedence) {
  testsupport::TempDir dir;
  fs::path macos = dir.path() / "App/Contents/MacOS";
  fs::path res = dir.path() / "App/Contents/Resources";
  fs::path dev = dir.path() / "dev";
  fs::create_directories(macos);
  fs::create_directories(res / "KelvaneHelper.app/Contents/MacOS");
  fs::create_directories(dev);
  // These files get no execute permission, so the look-up has to go by presence alone.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "#"; };

  EXPECT_EQ(paths::detail::helper_in(macos, dev), std::nullopt);
  // From here helpers are added from the lowest precedence to the highest and the earlier ones
  // stay, so each new result shows one place winning over those below it.
  touch(macos / "kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(macos, dev), macos / "kelvane-helper");
  // A resource look-up falls back to the development location, so a helper there comes before
  // the executable's own folder.
  touch(dev / "kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(macos, dev), dev / "kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(macos, std::nullopt), macos / "kelvane-helper");
  touch(res / "kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(macos, dev), res / "kelvane-helper");
  touch(res / "KelvaneHelper.app/Contents/MacOS/kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(macos, dev), res / "KelvaneHelper.app/Contents/MacOS/kelvane-helper");
  EXPECT_EQ(paths::detail::helper_in(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Paths, ResourcePrefersBundleOverDevLocation) {
  testsupport::TempDir dir;
  fs::path macos = dir.path() / "App/Contents/MacOS";
  fs::path dev = dir.path() / "dev";
  fs::create_directories(macos);
  fs::create_directories(dev / "icons");
  EXPECT_EQ(paths::detail::resource_in(macos, dev, "icons"), dev / "icons");
  fs::create_directories(dir.path() / "App/Contents/Resources/icons");
  // Both folders exist now. Paths compare element by element, so a result spelled
  // Contents/MacOS/../Resources would not be equal.
  EXPECT_EQ(paths::detail::resource_in(macos, dev, "icons"), dir.path() / "App/Contents/Resources/icons");
  EXPECT_EQ(paths::detail::resource_in(macos, std::nullopt, "nothing"), std::nullopt);
}

TEST(Paths, ExeDirIsAbsolute) {
  auto d = paths::exe_dir();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_absolute());
}

}  // namespace

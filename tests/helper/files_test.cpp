/*
 * Checks the helper's file functions against a real temporary folder: replacing files whole,
 * skipping a rewrite that would change nothing, and telling apart the reasons a read fails. The
 * write tests put pipes, links and folders in the way and then compare both the contents and the
 * folder listing, so leftover temporary files show up. Each test has its own folder.
 */
#include "helper/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no fixed order; the tests compare the complete listing.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HelperFiles, AtomicWritesReplaceWholeAndLeaveNoTemporaryBehind) {
  testsupport::TempDir dir;
  fs::path target = dir.path() / "HelperHealth.json";
  ASSERT_TRUE(helper::writeFileAtomically(target, "one"));
  ASSERT_TRUE(helper::writeFileAtomically(target, "two"));
  EXPECT_EQ(helper::readFile(target).value(), "two");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"HelperHealth.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type bits. The file must be readable by other users and writable by
  // its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  fs::path adopted = dir.path() / "AdoptedLocks.json";
  ASSERT_TRUE(helper::writeFileViaTmp(adopted, "{}"));
  EXPECT_EQ(helper::readFile(adopted).value(), "{}");
  EXPECT_FALSE(fs::exists(dir.path() / "AdoptedLocks.json.tmp"));

  // A pipe or a link left at the temporary name neither holds the write nor redirects it.
  ::mkfifo((dir.path() / "AdoptedLocks.json.tmp").c_str(), 0644);
  // Opening a pipe for writing blocks until a reader comes, so a write that reused the leftover
  // entry would hang here.
  ASSERT_TRUE(helper::writeFileViaTmp(adopted, "[1]"));
  EXPECT_EQ(helper::readFile(adopted).value(), "[1]");
  fs::path elsewhere = dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, dir.path() / "AdoptedLocks.json.tmp");
  // Here the temporary name leads to another file; the check further down that it still says keep
  // covers this write too.
  ASSERT_TRUE(helper::writeFileViaTmp(adopted, "[2]"));
  EXPECT_EQ(helper::readFile(adopted).value(), "[2]");
  // A link at the target is replaced, not written through.
  fs::path status = dir.path() / "AutomationStatus.json";
  fs::create_symlink(elsewhere, status);
  ASSERT_TRUE(helper::writeFileAtomically(status, "{}"));
  EXPECT_EQ(helper::readFile(status).value(), "{}");
  EXPECT_EQ(helper::readFile(elsewhere).value(), "keep");
  fs::remove(elsewhere);
  fs::remove(status);
}

TEST(HelperFiles, FailedWriteKeepsTheOldFile) {
  testsupport::TempDir dir;
  fs::path target = dir.path() / "x.json";
  ASSERT_TRUE(helper::writeFileAtomically(target, "old"));
  // A folder in the way of the rename: the write fails and the target keeps its bytes.
  fs::path blocked = dir.path() / "folder.json";
  // A file cannot be renamed over a folder, and the child inside keeps the folder from being
  // cleared away as an empty one.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(helper::writeFileAtomically(blocked, "new"));
  // The missing parent is not created, as the listing at the end confirms.
  EXPECT_FALSE(helper::writeFileAtomically(dir.path() / "missing" / "x.json", "new"));
  EXPECT_EQ(helper::readFile(target).value(), "old");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"folder.json", "x.json"}));
}

// Writing the same text again is left out only while the file written last is still in place and
// untouched; whatever happened to it, the path holds the text after the write.
TEST(HelperFiles, ARewrittenFileHoldsItsTextWhateverHappenedToItInBetween) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "StudyRoomObservations.json";
  const fs::path elsewhere = dir.path() / "elsewhere";
  // Looks at the entry itself and does not follow a link, so a link put in place of the file shows
  // a different number.
  auto inode = [&] {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    const char* name;
    std::function<void()> meddle;
    bool kept;  // the file written last may stay as it is
  };
  const std::vector<Case> cases = {
      {"left alone", [] {}, true},
      {"removed", [&] { fs::remove(target); }, false},
      {"replaced by another file", [&] {
         // The replacement holds the very same bytes, so neither size nor content gives it away;
         // only the identity of the file does.
         std::ofstream(elsewhere) << "{\"version\":1,\"events\":[]}";
         fs::rename(elsewhere, target);
       }, false},
      {"changed in place, same size", [&] {
         // Opened for reading and writing so the file is not truncated: the first byte changes and
         // the length stays the same.
         std::fstream f(target, std::ios::in | std::ios::out);
         f << "X";
         f.close();
         // Moves the modification time far back, so the change is visible even where timestamps
         // are coarse. The stream is closed first, or its late flush would set the time again.
         struct timespec times[2] = {{1, 0}, {1, 0}};
         ::utimensat(AT_FDCWD, target.c_str(), times, 0);
       }, false},
      {"a link put there", [&] {
         std::ofstream(elsewhere) << "keep";
         fs::remove(target);
         fs::create_symlink(elsewhere, target);
       }, false},
  };
  const std::string text = "{\"version\":1,\"events\":[]}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper::RewrittenFile file(target);
    // A different text goes first, so the file under test comes from a real write and not from the
    // previous case.
    ASSERT_TRUE(file.write("{}"));
    ASSERT_TRUE(file.write(text));
    const auto before = inode();
    c.meddle();
    ASSERT_TRUE(file.write(text));
    EXPECT_EQ(helper::readFile(target).value(), text);
    // The other cases do not compare inodes, because the system may give a freed number to the new
    // file.
    if (c.kept) {
      EXPECT_EQ(inode(), before) << "an untouched file is not written again";
    }
    // Only the link case still has this file; the replacement case renamed it away.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(helper::readFile(elsewhere).value(), "keep") << "never written through a link";
      fs::remove(elsewhere);
    }
  }
}

TEST(HelperFiles, ReadDistinguishesMissingUnreadableAndTooLarge) {
  testsupport::TempDir dir;
  EXPECT_EQ(helper::readFile(dir.path() / "nope").error(), helper::ReadError::missing);
  // A folder exists but has no bytes to read, so it must not be reported as missing.
  EXPECT_EQ(helper::readFile(dir.path()).error(), helper::ReadError::unreadable);
  std::ofstream(dir.path() / "f") << "12345";
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(helper::readFile(dir.path() / "f", 5).value(), "12345");
  EXPECT_EQ(helper::readFile(dir.path() / "f", 4).error(), helper::ReadError::tooLarge);
  EXPECT_TRUE(helper::entryExists(dir.path() / "f"));
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // The link counts as an entry although its target does not exist, so the check must not follow
  // links.
  EXPECT_TRUE(helper::entryExists(dir.path() / "dangling"));
  EXPECT_FALSE(helper::entryExists(dir.path() / "gone"));
}

}  // namespace

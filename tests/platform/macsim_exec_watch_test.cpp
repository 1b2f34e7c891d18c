// The exec watch of the simulated Mac's process table: which opens under the application folders
// it reports, and that bundles made after it started are watched too.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/macsim/exec_watch.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExecWatchTest : public macsimtest::SimulatedMac {
 protected:
  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  static void open(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ::close(fd);
  }
  static void list(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) (void)e;
  }
};

TEST_F(ExecWatchTest, ReportsOpensOfFilesInsideABundlesExecutableFolderOnly) {
  const auto apps = applications();
  touch(apps / "Plain.app/Contents/MacOS/Plain");
  touch(apps / "Plain.app/Contents/Resources/icon.png");
  touch(apps / "Plain.app/Contents/Info.plist");
  touch(apps / "Utilities/Nested.app/Contents/MacOS/Nested");
  touch(apps / "Host.app/Contents/Resources/Inner.app/Contents/MacOS/bin/Inner");
  touch(apps / "readme.txt");
  touch(root() / "Elsewhere.app/Contents/MacOS/Elsewhere");

  macsim::ExecWatch watch;
  ASSERT_TRUE(watch.available());
  watch.follow({apps});
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.opened(now)) << "the first walk: whatever ran before it went unseen";
  EXPECT_FALSE(watch.opened(now));

  struct Case {
    const char* name;
    std::function<void()> act;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"a bundle's executable", [&] { open(apps / "Plain.app/Contents/MacOS/Plain"); }, true},
      {"a bundle in a subfolder", [&] { open(apps / "Utilities/Nested.app/Contents/MacOS/Nested"); }, true},
      {"a bundle inside a bundle, below MacOS",
       [&] { open(apps / "Host.app/Contents/Resources/Inner.app/Contents/MacOS/bin/Inner"); }, true},
      {"a resource", [&] { open(apps / "Plain.app/Contents/Resources/icon.png"); }, false},
      {"the Info.plist", [&] { open(apps / "Plain.app/Contents/Info.plist"); }, false},
      {"a file of the folder", [&] { open(apps / "readme.txt"); }, false},
      {"the executables' folder listed", [&] { list(apps / "Plain.app/Contents/MacOS"); }, false},
      {"a bundle outside the folders", [&] { open(root() / "Elsewhere.app/Contents/MacOS/Elsewhere"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    now += 1s;
    EXPECT_EQ(watch.opened(now), c.reported);
    EXPECT_FALSE(watch.opened(now)) << "reported once";
  }
}

TEST_F(ExecWatchTest, BundlesAndFoldersMadeAfterTheStartAreWatched) {
  const auto apps = applications();
  const auto home = root() / "home" / "Applications";  // missing at the start
  macsim::ExecWatch watch;
  ASSERT_TRUE(watch.available());
  watch.follow({apps, home});
  auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch.opened(now));

  struct Case {
    const char* name;
    fs::path executable;
  };
  const std::vector<Case> cases = {{"a bundle made later", apps / "Late.app/Contents/MacOS/Late"},
                                   {"in a subfolder made later", apps / "Games/Deep.app/Contents/MacOS/Deep"},
                                   {"in a folder made later", home / "Mine.app/Contents/MacOS/Mine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    touch(c.executable);
    now += 1s;
    // The new directories are walked: reported, as anything may have run there before.
    EXPECT_TRUE(watch.opened(now));
    EXPECT_FALSE(watch.opened(now));
    open(c.executable);
    EXPECT_TRUE(watch.opened(now));
  }
}

}  // namespace

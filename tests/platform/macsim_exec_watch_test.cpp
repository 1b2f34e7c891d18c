// The exec watch of the simulated Mac's process table: which opens under the application folders
// it reports, and that bundles made after it started are watched too.
#include <fcntl.h>
#include <poll.h>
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

// A caller may wait for the descriptor instead of asking: whatever opened() would report, a folder
// made where an application folder was missing included, makes it readable, and complete() says
// whether the watch sees every exec.
TEST_F(ExecWatchTest, TheDescriptorWakesAWaiterAndCompleteSaysWhenItCanBeTrusted) {
  const auto apps = applications();
  const auto home = root() / "home" / "Applications";  // missing, and so is its parent
  touch(apps / "A.app/Contents/MacOS/A");
  touch(apps / "B.app/Contents/MacOS/B");
  auto readable = [](const macsim::ExecWatch& w) {
    pollfd p{w.descriptor(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  macsim::ExecWatch watch;
  ASSERT_GE(watch.descriptor(), 0);
  EXPECT_FALSE(watch.complete()) << "not walked yet";
  watch.follow({apps, home});
  auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch.opened(now));
  EXPECT_TRUE(watch.complete());
  watch.opened(now);  // the walk's own listings
  EXPECT_FALSE(readable(watch));

  open(apps / "A.app/Contents/MacOS/A");
  EXPECT_TRUE(readable(watch));
  EXPECT_TRUE(watch.opened(now));
  EXPECT_FALSE(readable(watch));

  // The missing folder's parent is made: seen, and the folders are walked again once allowed.
  fs::create_directories(home.parent_path());
  EXPECT_TRUE(readable(watch));
  EXPECT_FALSE(watch.opened(now)) << "walked again only after a pause";
  EXPECT_FALSE(watch.complete()) << "a walk is due";
  now += 1s;
  EXPECT_TRUE(watch.opened(now));
  EXPECT_TRUE(watch.complete());
  watch.opened(now);
  touch(home / "Mine.app/Contents/MacOS/Mine");
  EXPECT_TRUE(readable(watch));
  now += 1s;
  EXPECT_TRUE(watch.opened(now));
  watch.opened(now);
  open(home / "Mine.app/Contents/MacOS/Mine");
  EXPECT_TRUE(readable(watch));
  EXPECT_TRUE(watch.opened(now));

  // Too many directories to watch them all: the caller must keep asking.
  macsim::ExecWatch capped(3);
  capped.follow({apps});
  capped.opened(now);
  EXPECT_FALSE(capped.complete());
}

}  // namespace

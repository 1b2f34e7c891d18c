// The window's first size on screens of several sizes, each a virtual display of its own: the
// configured 1,440 × 900 where it fits, the screen itself where it is smaller, never below the
// 1,080 × 700 minimum.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "test_support.h"

// Each case starts a private X server of one screen size, launches the program on it through
// DISPLAY, and compares the size the program reports for its window with the expected one.
// VirtualScreen owns the server process from its constructor to its destructor and hands out only
// the display string, which stays empty when the start failed. The screen has to outlive the
// program that draws on it, so the order of declarations in the loop matters.
extern char** environ;

namespace {

using e2e::Program;
using namespace std::chrono_literals;

// An Xvfb of the given size; the display number comes from Xvfb itself (-displayfd).
class VirtualScreen {
 public:
  VirtualScreen(int width, int height) {
    int fds[2];
    // A failed pipe leaves pid_ at -1 and display_ empty, so the caller sees the failure through
    // display().
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Once the parent's write end is closed below, a server that exits without writing a number
    // gives end of file, and the read loop ends instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    // Xvfb writes the number and a newline once it accepts clients.
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualScreen() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(WindowFitE2E, TheWindowOpensInsideTheScreenAndNeverBelowItsMinimum) {
  struct Case {
    int screen_width, screen_height;
    int width, height;
  };
  // 1600 × 1000 has room for the full 1440 × 900, while 1024 × 640 is under the minimum both ways,
  // so there the window is larger than its screen.
  const Case cases[] = {
      {1080, 700, 1080, 700},
      {1280, 800, 1280, 800},
      {1600, 1000, 1440, 900},
      {1024, 640, 1080, 700},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height);
    SCOPED_TRACE(name);
    VirtualScreen screen(c.screen_width, c.screen_height);
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    testsupport::TempDir home, out;
    Program app(Program::Options{home.path(), true, out.path(), "kelvane"}, Program::Launch{{}, {"DISPLAY=" + screen.display()}});
    app.wait_ready();
    app.poll_until([&] { return app.call({{"op", "window"}})["visible"] == true; }, 30s, "the window never showed");
    const auto window = app.call({{"op", "window"}});
    EXPECT_EQ(window["width"], c.width);
    EXPECT_EQ(window["height"], c.height);
    // The program and its web engine are gone before the iteration ends and the screen's
    // destructor stops the X server.
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(30s).has_value()) << "the program did not end";
    app.wait_web_engine_gone(30s);
  }
}

}  // namespace

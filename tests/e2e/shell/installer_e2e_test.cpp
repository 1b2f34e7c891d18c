// The real program started from its installer image in a simulated Mac: with the program installed,
// the start hands over to the installed copy (`open -n -a`, with only the program's own link) and
// ends without a window, and the installed copy, a normal start, then ejects that image; without
// it, the guide dialog appears on the display and its first button shows the image's volume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "program.h"
#include "test_support.h"
// Last: Xlib's macros.
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class InstallerE2E : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    ctl({"install-tools"});
    ctl({"launchd", "throttle", "300"});
  }
  void TearDown() override {
    // The copy `open` started lives in a session of its own, outside the test program's group.
    if (started_ > 0) {
      ::kill(-started_, SIGKILL);
      for (int i = 0; i < 200 && ::kill(started_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    ctl({"launchd", "shutdown"});
    for (int i = 0; i < 400 && supervisor_running(); ++i) std::this_thread::sleep_for(50ms);
  }
  bool supervisor_running() const {
    const int fd = ::open((root() / "launchd" / "supervisor.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  static fs::path bundle() { return fs::path(KELVANE_BINARY_DIR) / "Kelvane.app"; }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }

  std::string ctl(std::vector<std::string> args) {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [text, status] = e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
    EXPECT_EQ(status, 0) << what;
    return text;
  }
  std::string launched_output() const { return e2e::read_file(root() / "var" / "log" / "open-apps.log"); }

  std::string attach_installer() {
    std::string mount = ctl({"image", "attach", "/Users/u/Downloads/Kelvane.dmg", "--volume", "Kelvane", "--app",
                             bundle().string()});
    if (!mount.empty()) mount.pop_back();  // the line feed
    return mount;
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
  pid_t started_ = -1;
};

TEST_F(InstallerE2E, AStartFromTheInstallerImageOpensTheInstalledCopyWhichEjectsTheImage) {
  ASSERT_EQ(ctl({"install-app", bundle().string()}), "installed\n");
  const std::string mount = attach_installer();
  ASSERT_EQ(mount, (root() / "Volumes" / "Kelvane").string());

  Program fromImage(Program::Options{home(), true, out.path(), "image"},
                    Program::Launch{fs::path(mount) / "Kelvane.app" / "Contents" / "MacOS" / "kelvane",
                                    {"KELVANE_MAC_ROOT=" + root().string()}},
                    {"kelvane://focus?from=image", "--not-a-link"});
  const auto status = fromImage.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the start from the image did not end";
  EXPECT_EQ(*status, 0) << fromImage.err();
  EXPECT_FALSE(fs::exists(fromImage.socket_path())) << "the shell never came up: no window";

  const std::string installed = (root() / "Applications" / "Kelvane.app").string();
  const auto calls = e2e::read_file(root() / "var" / "log" / "open.log");
  const Json call = Json::parse(calls.substr(0, calls.find('\n')), nullptr, false);
  ASSERT_TRUE(call.is_object()) << calls;
  EXPECT_EQ(call["argv"], Json({"-n", "-a", installed, "kelvane://focus?from=image"}));
  ASSERT_TRUE(call["pid"].is_number_integer()) << calls;
  started_ = call["pid"].get<pid_t>();

  // The copy that was opened is the installed one, and its start is a normal one: it stays, and its
  // clean-up ejects the image of its own version.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started_) + "/exe", ec),
            fs::path(installed) / "Contents" / "MacOS" / "kelvane");
  const auto deadline = e2e::Clock::now() + 120s;
  while (!ctl({"image", "list"}).empty() && e2e::Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ctl({"image", "list"}), "") << launched_output();
  EXPECT_FALSE(fs::exists(mount));
  EXPECT_NE(ctl({"hdiutil-log"}).find(Json({"detach", mount}).dump()), std::string::npos);
  EXPECT_EQ(::kill(started_, 0), 0) << "the installed copy keeps running: " << launched_output();
}

TEST_F(InstallerE2E, WithoutAnInstalledCopyTheGuideShowsTheInstallationVolume) {
  const std::string mount = attach_installer();
  ASSERT_EQ(mount, (root() / "Volumes" / "Kelvane").string());
  Program fromImage(Program::Options{home(), true, out.path(), "guide"},
                    Program::Launch{fs::path(mount) / "Kelvane.app" / "Contents" / "MacOS" / "kelvane",
                                    {"KELVANE_MAC_ROOT=" + root().string()}});

  // The dialog waits for the user: Return chooses its first button, "Show Installation".
  const auto dialog = x11::wait_window("Finish installing Kelvane", 60s);
  ASSERT_TRUE(dialog.has_value()) << "no guide on the display: " << fromImage.err();
  EXPECT_FALSE(fs::exists(fromImage.socket_path())) << "the shell never came up";
  ASSERT_TRUE(x11::press_return(*dialog));
  const auto status = fromImage.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the start did not end after the answer";
  EXPECT_EQ(*status, 0) << fromImage.err();
  // The image the program runs from is never the installer it points to: the guide shows the folder
  // holding the running copy, that volume.
  const auto calls = e2e::read_file(root() / "var" / "log" / "open.log");
  EXPECT_EQ(Json::parse(calls.substr(0, calls.find('\n')), nullptr, false), Json({{"argv", Json::array({mount})}})) << calls;
  EXPECT_EQ(ctl({"image", "list"}), "/Users/u/Downloads/Kelvane.dmg\tread-only\t" + mount + "\n");
}

}  // namespace

// Ejecting the installer image after a normal start, in a simulated Mac with its own hdiutil and
// codesign: only the image of exactly this version is ejected, a detach that keeps failing gives up
// after three attempts with pauses between them, and one clean-up thread runs at a time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "installation/cleanup.h"
#include "installer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installerfixture::InstallerMac;

// Runs the clean-up against the simulated tools with its pauses replaced, so no test waits out the
// real two seconds. Tests either call eject_installer directly or start the thread through
// cleanup_after_launch, and must then call waitCleanupEnd before they read what the thread
// recorded.
class InstallerCleanupTest : public InstallerMac {
 protected:
  std::vector<std::chrono::milliseconds> pauses;
  // Guards `pauses`, which the clean-up thread may append to.
  std::mutex mutex;

  // The returned function holds a pointer to the fixture, so no thread may still be using it when
  // the fixture is destroyed. TearDown sees to that.
  installation::Pause recordPause() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      pauses.push_back(d);
    };
  }
  // Only the pause is exchanged; the other dependencies stay native, so the real thread start and
  // tool calls are tested.
  installation::CleanupDeps deps(installation::Pause pause) {
    auto native = installation::native_cleanup_deps();
    native.pause = std::move(pause);
    return native;
  }
  // Polls the flag instead of joining, as the tests hold no handle to the thread. The limit of 60
  // seconds turns a hang into a failure.
  void waitCleanupEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (installation::CLEANUP_RUNNING.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(installation::CLEANUP_RUNNING.load());
  }
  void TearDown() override { waitCleanupEnd(); }

  // This also puts the copy in place, so call it once per test and before requirement(), which
  // reads the same bundle.
  installation::Bundle running() { return installation::read_bundle(copy(apps() / "Kelvane.app")).value(); }
  std::string requirement() { return installation::designated_requirement(apps() / "Kelvane.app").value(); }
  installation::DiskImage listed(const fs::path& mount) {
    const auto images = installation::read_images().value();
    for (const auto& image : images)
      if (image.mountPoints == std::vector<fs::path>{mount}) return image;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty image handed back.
    ADD_FAILURE() << "no image at " << mount;
    return {};
  }
};

TEST_F(InstallerCleanupTest, ADetachThatKeepsFailingIsTriedThreeTimesWithPauses) {
  installerfixture::LogCapture log;
  const auto self = running();
  const fs::path mount = attach("Kelvane");
  script([](standin::DiskImages& s) {
    // Five failures outlast the three attempts, so the disk stays busy throughout.
    s.detachFailures = 5;
    s.detachError = "hdiutil: couldn't unmount \"disk4\" - Resource busy";
  });
  installation::NativeDisks disks;
  EXPECT_FALSE(installation::eject_installer(listed(mount), self, requirement(), disks, recordPause()));
  EXPECT_EQ(log.count("installation: disk remains mounted: exit status: 16: hdiutil: couldn't unmount"), 3u);
  // Three attempts have two gaps between them; there is no pause after the last failure.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_EQ(attachedMounts(), std::vector<std::string>{mount.string()});

  // A busy disk that frees up is ejected on the next attempt.
  pauses.clear();
  // One failure now means a failed attempt, one pause and a successful second attempt.
  script([](standin::DiskImages& s) { s.detachFailures = 1; });
  EXPECT_TRUE(installation::eject_installer(listed(mount), self, requirement(), disks, recordPause()));
  EXPECT_EQ(log.count("installation: ejected installation disk"), 1u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_TRUE(attachedMounts().empty());
}

TEST_F(InstallerCleanupTest, AnImageThatChangedBeforeAnAttemptIsLeftAlone) {
  const auto self = running();
  const fs::path mount = attach("Kelvane");
  // Listed before the volume changes, so the record still describes a proper installer. The eject
  // must look at the volume again and not rely on the listing.
  const installation::DiskImage image = listed(mount);
  installation::NativeDisks disks;
  std::ofstream(mount / "Read me.txt") << "now more than the installer";
  EXPECT_FALSE(installation::eject_installer(image, self, requirement(), disks, recordPause()));
  EXPECT_EQ(installation::eject_installer({image.imagePath, false, {mount, mount}}, self, requirement(), disks,
                                         recordPause()),
            false);
  EXPECT_EQ(attachedMounts(), std::vector<std::string>{mount.string()});
  // The refusal has to come before hdiutil is asked to detach, not from a detach that failed.
  for (const auto& call : hdiutilCalls()) EXPECT_EQ(call.find("detach"), std::string::npos) << call;
}

TEST_F(InstallerCleanupTest, ANormalStartEjectsOnlyTheInstallerOfThisVersion) {
  copy(apps() / "Kelvane.app");
  // Three images are attached and differ in version or writeability. Only the first is read-only
  // and of the running version 0.2.16.
  const fs::path installer = attach("Kelvane");
  const fs::path other = attach("Kelvane Old", false, "0.2.15");
  const fs::path writeable = attach("Scratch", true);
  ASSERT_TRUE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), deps(recordPause())));
  waitCleanupEnd();
  EXPECT_EQ(attachedMounts(), (std::vector<std::string>{other.string(), writeable.string()}));
  EXPECT_FALSE(fs::exists(installer));
  // The thread has ended by now, so `pauses` can be read without the lock.
  EXPECT_EQ(pauses.front(), 2000ms) << "the clean-up starts after a pause";

  // Started from anywhere but an Applications folder, nothing starts.
  const fs::path elsewhere = copy(root() / "Users" / "u" / "Kelvane.app");
  EXPECT_FALSE(installation::cleanup_after_launch(exe(elsewhere), deps(recordPause())));
  EXPECT_FALSE(installation::cleanup_after_launch(exe(other / "Kelvane.app"), deps(recordPause())));
  EXPECT_FALSE(installation::cleanup_after_launch(std::nullopt, deps(recordPause())));
}

TEST_F(InstallerCleanupTest, TriggersWhileACleanupRunsStartNothingAndEveryEndAllowsTheNext) {
  copy(apps() / "Kelvane.app");
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false;
  // Holds the thread at its first pause until the test lets go, which makes the overlap certain
  // and not a matter of timing. It refers to local variables, so the thread must end before this
  // test returns.
  installation::Pause held = [&](std::chrono::milliseconds) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return released; });
  };
  ASSERT_TRUE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), deps(held)));
  EXPECT_TRUE(installation::CLEANUP_RUNNING.load());
  EXPECT_FALSE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), deps(recordPause())));
  {
    // Changed under the lock, so the waiting thread cannot miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  waitCleanupEnd();
  EXPECT_TRUE(pauses.empty()) << "the second trigger started no thread";

  // A clean-up that ends early (here: no images listed) clears the flag too.
  script([](standin::DiskImages& s) { s.infoFailure = "hdiutil: info failed"; });
  // That this start succeeds shows the flag was cleared by the run before it.
  ASSERT_TRUE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), deps(recordPause())));
  waitCleanupEnd();

  // A thread that cannot start is logged and skipped; the next trigger starts one.
  installerfixture::LogCapture log;
  auto failing = deps(recordPause());
  // Stands for a system that is out of threads, by throwing the exception std::thread would throw.
  failing.spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_FALSE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), failing));
  // The flag is taken before the thread starts, so a failed start has to give it back or no
  // clean-up could run again.
  EXPECT_FALSE(installation::CLEANUP_RUNNING.load());
  EXPECT_EQ(log.count("installation: could not start the clean-up thread: "), 1u);
  EXPECT_TRUE(installation::cleanup_after_launch(exe(apps() / "Kelvane.app"), deps(recordPause())));
}

}  // namespace

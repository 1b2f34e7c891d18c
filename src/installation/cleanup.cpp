/*
 * Ejects the installer image in the background once the program runs from an applications folder.
 * cleanup_after_launch checks the location on the caller's thread, claims CLEANUP_RUNNING and
 * spawns clean_up, which waits, reads the bundle and its requirement, and passes matching images
 * to eject_installer. The claim is held until that work ends, so triggers arriving meanwhile
 * return false. Detaching, pausing and spawning come in through CleanupDeps and can be replaced.
 */
#include "installation/cleanup.h"

#include <system_error>
#include <thread>

#include "installation/command.h"
#include "store/log.h"

namespace installation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane_lib::installation";
constexpr int kEjectAttempts = 3;

// Clears CLEANUP_RUNNING however the clean-up thread ends.
struct ClearOnExit {
  ~ClearOnExit() { CLEANUP_RUNNING.store(false); }
};

void clean_up(const fs::path& bundle, DiskHost& disks, const Pause& pause) {
  // Declared before the try block, so the flag is cleared after an early return and after a caught
  // exception alike.
  ClearOnExit clear;
  try {
    pause(kCleanupDelay);
    const auto running = read_bundle(bundle);
    if (!running) return;
    const auto requirement = designated_requirement(running->path);
    if (!requirement) return;
    const auto images = read_images();
    if (!images) return;
    for (const auto& image : *images)
      if (matching_installer(image, *running, *requirement)) eject_installer(image, *running, *requirement, disks, pause);
  } catch (const std::exception& e) {
    // Nothing may leave a detached thread; the image simply stays for the next trigger.
    klog::warn(kTarget, "installation: clean-up ended early: {}", e.what());
  }
}

}  // namespace

std::expected<void, std::string> NativeDisks::detach(const fs::path& mount_point) {
  auto ran = command_output({"/usr/bin/hdiutil", {"detach", mount_point.string()}});
  if (!ran) return std::unexpected(ran.error());
  return {};
}

bool eject_installer(const DiskImage& image, const Bundle& running, const std::string& requirement, DiskHost& disks,
                     const Pause& pause) {
  if (image.mountPoints.size() != 1) return false;
  const fs::path& mount = image.mountPoints.front();
  for (int attempt = 1; attempt <= kEjectAttempts; ++attempt) {
    // The list may have changed during a pause: eject only what is still this installer.
    const auto images = read_images();
    // Without a fresh list nothing shows what is mounted at that path now, so the remaining
    // attempts are given up.
    if (!images) return false;
    bool still_there = false;
    for (const auto& now : *images)
      if (now.writeable == image.writeable && now.imagePath == image.imagePath && now.mountPoints.size() == 1 &&
          now.mountPoints.front() == mount && matching_installer(now, running, requirement)) {
        still_there = true;
        break;
      }
    if (!still_there) return false;
    auto detached = disks.detach(mount);
    if (detached) {
      klog::info(kTarget, "installation: ejected installation disk");
      return true;
    }
    klog::info(kTarget, "installation: disk remains mounted: {}", detached.error());
    // Three attempts have at most two pauses between them; the last failure returns at once.
    if (attempt < kEjectAttempts) pause(kEjectRetryPause);
  }
  return false;
}

CleanupDeps native_cleanup_deps() {
  return {std::make_shared<NativeDisks>(), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          [](std::function<void()> work) { std::thread(std::move(work)).detach(); }};
}

bool cleanup_after_launch(const std::optional<fs::path>& executable, CleanupDeps deps) {
  if (!executable) return false;
  const auto bundle = app_bundle(*executable);
  if (!bundle) return false;
  std::error_code ec;
  // installed_location compares `path` as given, so links must be resolved beforehand.
  const fs::path canonical = fs::canonical(*bundle, ec);
  if (ec) return false;
  if (!installed_location(canonical, applications_roots())) return false;
  // Test and claim are one atomic step, so of two simultaneous triggers one goes on. It comes
  // after the location checks, whose early returns would otherwise leave the flag set.
  if (CLEANUP_RUNNING.exchange(true)) return false;
  try {
    // Everything is captured by value because the work outlives this call; the copied pointer
    // keeps the disk host alive.
    deps.spawn([canonical, disks = deps.disks, pause = deps.pause] { clean_up(canonical, *disks, pause); });
  } catch (const std::system_error& e) {
    // clean_up never ran, so its ClearOnExit cannot release the claim; left set, it would block
    // later clean-ups in this process.
    CLEANUP_RUNNING.store(false);
    klog::warn(kTarget, "installation: could not start the clean-up thread: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace installation

// After a normal start from an Applications folder: the installer image of exactly this version,
// still attached, is ejected by one background thread.
//
// `cleanup_after_launch` runs on the main thread (run events, handed-over second starts) and
// returns at once; at most one clean-up thread exists at a time (`CLEANUP_RUNNING`).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installation/bundle.h"

namespace installation {

// True while a clean-up thread exists; the thread clears it as its last action.
inline std::atomic<bool> CLEANUP_RUNNING{false};

class DiskHost {
 public:
  virtual ~DiskHost() = default;
  // Ejects the image mounted at `mount_point`, without forcing. Error: why it stays mounted.
  virtual std::expected<void, std::string> detach(const std::filesystem::path& mount_point) = 0;
};

// `hdiutil detach`.
class NativeDisks final : public DiskHost {
 public:
  std::expected<void, std::string> detach(const std::filesystem::path& mount_point) override;
};

// How long the clean-up waits: before it starts, and between two attempts to eject.
using Pause = std::function<void(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kCleanupDelay{2000};
inline constexpr std::chrono::milliseconds kEjectRetryPause{2000};

// Ejects `image` when it is still the installer of exactly `running` (with one mount point): up to
// three attempts, each on a fresh image list, `pause` of kEjectRetryPause between them. True when it
// was detached.
bool eject_installer(const DiskImage& image, const Bundle& running, const std::string& requirement, DiskHost& disks,
                     const Pause& pause);

// What the clean-up uses; the defaults are the real ones.
struct CleanupDeps {
  std::shared_ptr<DiskHost> disks;
  Pause pause;
  // Starts the clean-up thread (detached); throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> spawn;
};
CleanupDeps native_cleanup_deps();

// The clean-up for the running executable `executable` (none: unknown). Returns at once; true when
// a clean-up thread was started. A thread that cannot start is logged and skipped, and a later
// trigger tries again.
bool cleanup_after_launch(const std::optional<std::filesystem::path>& executable, CleanupDeps deps);

}  // namespace installation

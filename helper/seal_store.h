// SealStore: the helper's memory of hard locks ("seals"). Each tick it reads the desktop
// program's HardLocks.json and the helper's own AdoptedLocks.json, drops released seals, counts
// served time per seal on the monotonic clock, and publishes the applications and domains of the
// live, unsuspended seals. It also carries the manual unlock (UNLOCK marker, ten-minute
// countdown), the boot guard, README-UNLOCK.txt and the self-removal (manual_unlock.cpp).
// Bookkeeping persists in HardLockState.json.
//
// Served time: per tick the store adds the monotonic time since the previous tick, capped at
// 5,000 ms, to every seal still in the files. Sleep therefore counts at most one capped step, a
// stopped helper counts nothing, and moving the wall clock neither ends a seal early (it still has
// to serve its length) nor keeps it past its length.
//
// Clock changes: the store follows how far the wall clock has moved against the continuous clock
// (which keeps counting in sleep), summed over ticks. Once that sum passes one second either way,
// it moves the wall times of every seal enforced in this boot by the whole sum ("rebase": their
// end, their 24-hour age bound and their five-minute future bound) and starts summing again.
// Moves under a second therefore add up rather than vanish, and moves back and forth cancel.
// Invariant: after any sequence of clock changes, a seal enforced this boot is live (unless it is
// released or unlocked) until its served time reaches its length or real elapsed time since its
// start reaches its length, whichever comes first (the second is what ends it across sleep), to
// within one second. A change made while the helper was
// stopped is found at start from the last tick kept in HardLockState.json (same boot only) and
// rebased the same way. A seal met for the first time, or first after a restart of the machine,
// is judged on its stamps as written, so a damaged stamp never locks anyone out.
//
// Served time and rebase entries are kept for the helper's lifetime whatever the files hold for a
// tick: a seal that leaves HardLocks.json and comes back keeps them.
//
// One instance per helper, built at start-up; main thread only (the one-second tick).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/environment.h"
#include "helper/files.h"
#include "helper/records.h"

namespace helper {

// The desktop program's release state from HardLocks.json.
struct ReleaseState {
  std::set<std::string> ids;      // keys of `released`
  double releasedAllBeforeMs = 0;  // `releasedAllBeforeMs`, 0 when absent
};

// The text of README-UNLOCK.txt, ending in "Questions: " and the build's help address.
std::string unlockReadmeText();

class SealStore {
 public:
  // Builds the paths from the folder of `configPath`, restores HardLockState.json, records this
  // start in the boot list and writes README-UNLOCK.txt when absent.
  SealStore(const std::filesystem::path& configPath, const Environment& env);
  virtual ~SealStore() = default;
  SealStore(const SealStore&) = delete;
  SealStore& operator=(const SealStore&) = delete;

  // The per-second step: served time, liveness, the unlock countdown, HardLockState.json.
  virtual void tick();
  // Adopts the given live hard schedule windows as seals (AdoptedLocks.json).
  virtual void adoptHardWindows(const std::vector<ScheduleWindow>& windows);
  // The release state of HardLocks.json; missing, undecodable or version != 1 gives the empty state.
  virtual ReleaseState appReleaseState();
  // The application was removed: deletes the three seal files and boots the launchd jobs out,
  // the job that runs this process last. The caller then ends the process.
  virtual void selfDestruct();

  // Bundle identifiers of the live, unsuspended seals, as written (exact match).
  const std::set<std::string>& sealApps() const { return sealApps_; }
  // Their domains, lower-cased, in seal order, duplicates kept.
  const StringList& sealDomains() const { return sealDomains_; }
  // Every live seal of the last tick, suspended ones included.
  const std::vector<Seal>& liveSeals() const { return liveSeals_; }
  // Wall ms of the last completed manual unlock; 0 = never.
  virtual double unlockedAtMs() const { return unlockedAtMs_; }
  // Seals, schedule windows and the room policy are disabled while wall now < this; 0 = never.
  virtual double sealsDisabledUntilMs() const { return sealsDisabledUntilMs_; }

  static constexpr double kMaxSealMs = 43'200'000;
  static constexpr double kMaxSealAgeMs = 86'400'000;
  static constexpr double kMaxSuspendMs = 1'800'000;
  static constexpr double kUnlockWaitMs = 600'000;
  // Served time per tick is capped here: a longer gap is sleep or a stalled helper.
  static constexpr double kMaxStepMs = 5'000;
  // Wall-clock moves against the monotonic time, summed, are rebased once they pass this; below
  // it they are the jitter of reading two clocks one after the other.
  static constexpr double kClockJitterMs = 1'000;
  // A move of more than this is logged as a jump.
  static constexpr double kWallJumpMs = 300'000;
  static constexpr std::size_t kMaxBoots = 16;
  static constexpr double kBootWindowMs = 120'000;
  static constexpr std::size_t kMaxBootsInWindow = 7;
  static constexpr double kBootGuardMs = 600'000;
  // The most of HardLockState.json read back: its bookkeeping grows by one entry per seal ever
  // served (some tens of bytes each), so it has room for many years of sessions.
  static constexpr std::size_t kStateFileLimit = 8u << 20;

  // The launchd jobs that run the helper, in the order they are booted out when neither is known
  // to run this process.
  static constexpr const char* kLaunchAgentLabel = "in.kelvane.desktop.helper";
  static constexpr const char* kBackgroundItemLabel = "in.kelvane.desktop.agent";

 protected:
  const Environment& env_;
  std::filesystem::path dir_;
  std::filesystem::path sealsPath_;    // HardLocks.json
  std::filesystem::path adoptedPath_;  // AdoptedLocks.json
  std::filesystem::path statePath_;    // HardLockState.json
  std::set<std::string> sealApps_;
  StringList sealDomains_;
  std::vector<Seal> liveSeals_;
  double unlockedAtMs_ = 0;
  double sealsDisabledUntilMs_ = 0;

 private:
  // Result of reading one of the two seal files.
  enum class FileState { missing, unreadable, ok };
  struct SealRead {
    FileState state = FileState::missing;
    SealFile file;
  };
  FileState readSealFile(const std::filesystem::path& path, SealFile& out);

  void restoreState();
  void writeState();
  void pruneAdopted(const std::set<std::string>& ids);
  bool isLive(const Seal& seal, double served, double wall) const;
  // Moves the wall times of the seals enforced this boot by a wall-clock move of `moved` ms.
  void rebaseSeals(double moved);
  // A clock change made while no helper ran, within this boot: rebased like one seen at a tick.
  void rebaseForClockChangeWhileStopped();
  // Manual unlock, boot guard and the README (manual_unlock.cpp).
  void runUnlockCountdown(double step, double wallNow);
  void fireUnlock(double wallNow);
  void recordBoot();
  void writeReadme();

  // Served time and accumulated wall jumps per seal id, never forgotten while the helper runs.
  std::map<std::string, double> served_;
  std::map<std::string, double> rebase_;
  // How far each seal's wall times moved with the clock in this boot: its age and future bounds
  // move by this much (its end by its whole rebase, earlier boots' included).
  std::map<std::string, double> movedThisBoot_;
  // Every seal live at a tick of this boot: the ones a clock change moves.
  std::set<std::string> enforcedThisBoot_;
  double lastMono_ = 0;
  double lastWall_ = 0;
  // How far the wall clock moved against the monotonic one since the last rebase.
  double unrebasedMs_ = 0;
  // What HardLockState.json last received, apart from its times: a tick that changes nothing but
  // the clock rewrites it only once a minute, or when the wall clock moved against the monotonic one.
  std::string writtenContent_;
  double writtenOffsetMs_ = 0;
  double writtenMonoMs_ = 0;
  // The last tick as HardLockState.json recorded it when the helper started (same boot only).
  struct LastTick {
    double wallMs = 0;
    double continuousMs = 0;
    double unrebasedMs = 0;
  };
  std::optional<LastTick> restoredTick_;
  std::optional<std::string> bootSession_;
  // The two seal files, decoded again only when they changed.
  WatchedFile<SealRead> hardLocksFile_;
  WatchedFile<SealRead> adoptedFile_;
  std::optional<double> unlockStartedAtMs_;
  double unlockServedMs_ = 0;
  std::vector<double> boots_;
};

}  // namespace helper

// SealStore: the helper's memory of hard locks ("seals"). Each tick it reads the desktop
// program's HardLocks.json and the helper's own AdoptedLocks.json, drops released seals, counts
// served time per seal on the monotonic clock, and publishes the applications and domains of the
// live, unsuspended seals. It also carries the manual unlock (UNLOCK marker, ten-minute
// countdown), the boot guard, README-UNLOCK.txt and the self-removal. Bookkeeping persists in
// HardLockState.json.
//
// One instance per helper, built at start-up; main thread only (the one-second tick).
//
// The public operations are final; their bodies (and the private steps behind them) are built by
// the seal-store and manual-unlock work. Until then the store holds no seal: nothing is read or
// written, every set is empty, and both cut-offs are 0.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/environment.h"
#include "helper/records.h"

namespace helper {

// The desktop program's release state from HardLocks.json.
struct ReleaseState {
  std::set<std::string> ids;      // keys of `released`
  double releasedAllBeforeMs = 0;  // `releasedAllBeforeMs`, 0 when absent
};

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
  // The application was removed: deletes the three seal files and boots the launchd jobs out.
  // The caller then ends the process.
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
};

}  // namespace helper

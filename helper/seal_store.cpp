#include "helper/seal_store.h"

#include "helper/command_line.h"

namespace helper {

SealStore::SealStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      dir_(supportDirOf(configPath)),
      sealsPath_(dir_ / "HardLocks.json"),
      adoptedPath_(dir_ / "AdoptedLocks.json"),
      statePath_(dir_ / "HardLockState.json") {
  // Not built yet: restoring HardLockState.json, recordBoot(), writeReadme().
}

// Not built yet: the seal tick (served time, liveness, unlock countdown, writeState()).
void SealStore::tick() {}

// Not built yet: adoption of hard schedule windows into AdoptedLocks.json.
void SealStore::adoptHardWindows(const std::vector<ScheduleWindow>& /*windows*/) {}

// Not built yet: reading the release state of HardLocks.json.
ReleaseState SealStore::appReleaseState() { return {}; }

// Not built yet: deleting the seal files and booting out the launchd jobs.
void SealStore::selfDestruct() {}

}  // namespace helper

#include "helper/schedule_store.h"

#include "helper/command_line.h"

namespace helper {

ScheduleStore::ScheduleStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env), path_(supportDirOf(configPath) / "Schedules.json") {}

// Not built yet: reading Schedules.json and selecting the live windows.
void ScheduleStore::tick(double /*wallNow*/, double /*unlockedAtMs*/, const std::set<std::string>& /*released*/,
                         double /*releasedAllBeforeMs*/, bool /*enabled*/) {
  apps_.clear();
  domains_.clear();
  live_.clear();
}

}  // namespace helper

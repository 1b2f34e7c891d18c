// ScheduleStore: the schedule occurrences the desktop program writes to Schedules.json, turned
// each tick into what is enforced now: the open windows that are not released and not cut off by
// id, their applications (exact case) and domains (lower-cased, duplicates kept).
// Keeps no state across ticks and writes nothing.
//
// Windows are enforced from the file alone, so schedules hold while the desktop program is
// closed. An unreadable file is deleted (nothing stays blocked by a damaged file).
//
// One instance per helper; main thread only.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "helper/environment.h"
#include "helper/files.h"
#include "helper/records.h"

namespace helper {

class ScheduleStore {
 public:
  // `path` = Schedules.json in the folder of `configPath`. Reads nothing.
  ScheduleStore(const std::filesystem::path& configPath, const Environment& env);
  virtual ~ScheduleStore() = default;
  ScheduleStore(const ScheduleStore&) = delete;
  ScheduleStore& operator=(const ScheduleStore&) = delete;

  // Rebuilds `apps`, `domains` and `live` from the file at `wallNow`; with `enabled` false they
  // stay empty and the file is not read.
  // An occurrence whose id is in `released` (by the desktop program, a manual unlock or an older
  // file's cut-off) is not enforced.
  virtual void tick(double wallNow, const std::set<std::string>& released, bool enabled);

  const std::set<std::string>& apps() const { return apps_; }
  const StringList& domains() const { return domains_; }
  // The live windows of the last tick, in file order.
  const std::vector<ScheduleWindow>& live() const { return live_; }

  static constexpr double kMaxWindowMs = 90'000'000;

 protected:
  const Environment& env_;
  std::filesystem::path path_;
  // Schedules.json as last decoded; none when the file was missing.
  WatchedFile<std::optional<std::expected<ScheduleFile, std::string>>> file_;
  std::set<std::string> apps_;
  StringList domains_;
  std::vector<ScheduleWindow> live_;
};

}  // namespace helper

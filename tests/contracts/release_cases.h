// What a release covers besides its seals, as a table both programs' tests run: the desktop
// program's account switch (the ids it writes into `released`) and the helper's manual unlock
// (the ids it keeps) must name the same occurrences and the same study-room id for the same files.
// Times are offsets from the moment of the release.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace contracts {

struct ReleaseCase {
  const char* name;
  std::vector<std::pair<std::string, double>> occurrences;  // occId, start offset
  std::optional<double> roomStart;                          // the room policy's start offset; none: no room
  std::vector<std::string> released;                        // the ids besides the seals
};

inline const std::vector<ReleaseCase>& releaseCases() {
  static const std::vector<ReleaseCase> cases = {
      {"nothing present", {}, std::nullopt, {}},
      {"occurrences begun, at the moment, and to come",
       {{"occ.begun", -60'000}, {"occ.now", 0}, {"occ.later", 60'000}},
       std::nullopt,
       {"occ.begun", "occ.now"}},
      {"a room that has begun", {}, -60'000.0, {"room-session"}},
      {"a room armed to begin later", {}, 600'000.0, {"room-session"}},
      {"both", {{"occ.begun", -1}}, 1.0, {"occ.begun", "room-session"}},
  };
  return cases;
}

// Schedules.json and StudyRoom.json as the desktop program writes them, for a release at `at`.
inline std::string releaseSchedulesText(const ReleaseCase& c, double at) {
  json::Value windows = json::Value::array();
  for (const auto& [id, offset] : c.occurrences)
    windows.push_back({{"occId", id}, {"label", "L"}, {"startsAtMs", at + offset}, {"endsAtMs", at + 3'600'000},
                       {"apps", json::Value::array()}, {"domains", json::Value::array()}, {"hard", false}});
  return json::dump_compact(json::Value{{"version", 1}, {"updatedAtMs", at}, {"windows", windows}});
}

inline std::string releaseRoomText(const ReleaseCase& c, double at) {
  if (!c.roomStart) return R"({"version":1,"policy":null})";
  const double starts = at + *c.roomStart;
  json::Value policy = {{"policyId", "room-policy"}, {"sessionId", "room-session"}, {"roomId", "room"},
                        {"startsAtMs", starts},      {"endsAtMs", starts + 3'600'000}, {"armedAtMs", at - 1'000},
                        {"apps", json::Value::array({"com.example.Game"})}, {"domains", json::Value::array()},
                        {"hardLock", false}};
  return json::dump_compact(json::Value{{"version", 1}, {"policy", policy}});
}

}  // namespace contracts

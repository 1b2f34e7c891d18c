// What a release covers besides the seals it names, as one rule for both programs: the desktop
// program's account switch writes these ids into HardLocks.json's `released`, the helper's manual
// unlock keeps the same ids, and the helper applies the desktop program's ids exactly as written.
// Pure functions of their inputs; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace release_scope {

// A schedule occurrence (Schedules.json): its id and its start.
struct Occurrence {
  std::string occId;
  double startsAtMs = 0;
};

// The study-room policy (StudyRoom.json).
struct Room {
  std::string policyId;
  std::string sessionId;
  double startsAtMs = 0;
};

// The ids a release at `now` covers besides the seals, in this order: every occurrence that has
// begun (startsAtMs at or before now; a later one is the schedule's future and stays), then the
// study room's session when a policy is present, begun or not (the room the user is in; its
// session id covers every policy of that session).
std::vector<std::string> covered_ids(const std::vector<Occurrence>& occurrences, const std::optional<Room>& room,
                                     double now);

}  // namespace release_scope

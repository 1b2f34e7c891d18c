/*
 * Collects ids in one pass over the input, keeping its order and any duplicates.
 */
#include "platform/release_scope.h"

namespace release_scope {

std::vector<std::string> covered_ids(const std::vector<Occurrence>& occurrences, const std::optional<Room>& room,
                                     double now) {
  // With now 1000, starts 1000 and 1001 keep only the first.
  std::vector<std::string> ids;
  for (const auto& o : occurrences)
    if (o.startsAtMs <= now) ids.push_back(o.occId);
  if (room) ids.push_back(room->sessionId);
  return ids;
}

}  // namespace release_scope

// Whether a configuration the desktop program decoded or wrote and one the helper decoded say the
// same thing, field by field (the two programs keep their own records of BlockConfig.json).
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocking/blocking.h"
#include "helper/records.h"

namespace fuzz {

inline bool sameOwner(const blocking::OwnerProjection& d, const helper::OwnerProjection& h) {
  return d.instanceId == h.instanceId && d.kind == h.kind && d.apps == h.apps && d.domains == h.domains &&
         d.mode == h.mode && d.hard == h.hard && d.endsAtMs == h.endsAtMs && d.resumeAtMs == h.resumeAtMs;
}

inline bool sameConfig(const blocking::BlockConfig& d, const helper::BlockConfig& h) {
  if (d.protocolVersion.has_value() != h.protocolVersion.has_value()) return false;
  if (d.protocolVersion && static_cast<std::int64_t>(*d.protocolVersion) != *h.protocolVersion) return false;
  if (d.owners.has_value() != h.owners.has_value()) return false;
  if (d.owners) {
    if (d.owners->size() != h.owners->size()) return false;
    for (std::size_t i = 0; i < d.owners->size(); ++i)
      if (!sameOwner((*d.owners)[i], (*h.owners)[i])) return false;
  }
  return d.epoch == h.epoch && d.generation == h.generation && d.sessionId == h.sessionId && d.apps == h.apps &&
         d.domains == h.domains && d.mode == h.mode && d.hardLock == h.hardLock && d.adult == h.adult &&
         d.endsAtMs == h.endsAtMs;
}

}  // namespace fuzz

#include "blocking/owner_projection.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace owner_projection {

using blocking::BlockConfig;
using blocking::OwnerProjection;

std::expected<void, std::string> check_owners(const std::vector<OwnerProjection>& owners) {
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const OwnerProjection& o = owners[i];
    auto fail = [i](std::string_view why) {
      return std::unexpected("owner " + std::to_string(i) + ": " + std::string(why));
    };
    if (o.instanceId.empty()) return fail("empty instanceId");
    if (!seen.insert(o.instanceId).second) return fail("duplicate instanceId");
    if (!std::isfinite(o.endsAtMs)) return fail("endsAtMs is not finite");
    // The helper takes an owner without a break as one whose break ended at 0.
    const double resume = o.resumeAtMs.value_or(0.0);
    if (!std::isfinite(resume)) return fail("resumeAtMs is not finite");
    if (!(resume >= 0.0)) return fail("resumeAtMs is negative");
    if (!(resume <= o.endsAtMs))
      return fail(o.resumeAtMs ? "resumeAtMs after endsAtMs" : "endsAtMs before 1970 without resumeAtMs");
    if (o.mode != "blocklist" && o.mode != "allowlist") return fail("mode is neither blocklist nor allowlist");
  }
  return {};
}

bool has_live_owner(const BlockConfig& config, double now) {
  if (config.is_owner_projection()) {
    if (!config.owners) return false;
    for (const OwnerProjection& o : *config.owners)
      if (o.endsAtMs > now && (!o.apps.empty() || !o.domains.empty() || o.mode == "allowlist")) return true;
    return false;
  }
  if (!config.endsAtMs || !(*config.endsAtMs > now)) return false;
  return !config.apps.empty() || !config.domains.empty() || config.mode == "allowlist";
}

namespace {

// Everything but the pair itself. Doubles compare by value (and optionals as both absent or both
// present and equal), so a projection that reads back the same keeps its generation.
bool same_projection(const BlockConfig& a, const BlockConfig& b) {
  return a.hardLock == b.hardLock && a.adult == b.adult && a.protocolVersion == b.protocolVersion &&
         a.owners == b.owners && a.sessionId == b.sessionId && a.apps == b.apps && a.domains == b.domains &&
         a.mode == b.mode && a.endsAtMs == b.endsAtMs;
}

}  // namespace

void assign_projection(BlockConfig& config, const std::optional<BlockConfig>& previous, std::string_view epoch,
                       std::uint64_t& counter) {
  // A file without a generation is never kept as it is: the helper refuses a protocol-2 file
  // without one, and the session would go unenforced.
  if (previous && previous->epoch && *previous->epoch == epoch && previous->generation &&
      same_projection(config, *previous)) {
    config.epoch = previous->epoch;
    config.generation = previous->generation;
    if (*previous->generation > counter) counter = *previous->generation;
    return;
  }
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  config.epoch = std::string(epoch);
  config.generation = counter;
}

}  // namespace owner_projection

// Decisions over the owner projection (protocol 2 of the block configuration): which owner lists
// the helper will enforce, whether a configuration blocks anything at a given time, and which
// epoch and generation a configuration about to be written gets. Pure functions of their inputs;
// any thread. The caller of assign_projection holds the projection lock that guards the counter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/blocking.h"

namespace owner_projection {

// Checks the owners in list order; the error names the first owner that breaks a rule and the
// rule. An owner is valid when its instanceId is non-empty and unique in the list (byte for
// byte), its endsAtMs is finite, its mode is exactly "blocklist" or "allowlist", and its break
// start — resumeAtMs, or 0 when it has none — is finite, not negative and not after endsAtMs.
// (The last rule makes an owner without resumeAtMs that ends before 1970 invalid: the helper
// would refuse the whole file over it, so it is refused here rather than written.)
std::expected<void, std::string> check_owners(const std::vector<blocking::OwnerProjection>& owners);

// Whether the configuration has an owner that blocks something at `now` (ms since 1970): in
// protocol 2 an owner ending after now with apps, domains or allowlist mode (a break does not
// count); in any other form the top level, which needs an end after now.
bool has_live_owner(const blocking::BlockConfig& config, double now);

// Stamps a protocol-2 configuration with epoch and generation. The pair of `previous` (the file
// as it is) is kept when that file carries this process's epoch, a generation and the same
// projection; otherwise the counter advances (saturating at the largest 64-bit value) and the
// configuration gets `epoch` and the new counter value. A kept generation larger than the counter
// raises it.
void assign_projection(blocking::BlockConfig& config, const std::optional<blocking::BlockConfig>& previous,
                       std::string_view epoch, std::uint64_t& counter);

}  // namespace owner_projection

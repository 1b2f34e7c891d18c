#include "helper/study_room_store.h"

#include "helper/command_line.h"

namespace helper {

StudyRoomStore::StudyRoomStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      path_(supportDirOf(configPath) / "StudyRoom.json"),
      observationsPath_(supportDirOf(configPath) / "StudyRoomObservations.json"),
      releasePath_(supportDirOf(configPath) / "StudyRoomState.json") {
  // Not built yet: restoring StudyRoomState.json, writeObservations().
}

// Not built yet: reading, validating, releasing, expiring and adopting the policy.
void StudyRoomStore::tick(double /*wallNow*/, double /*monoNow*/, double /*unlockedAtMs*/,
                          const std::set<std::string>& /*released*/, double /*releasedAllBeforeMs*/,
                          bool /*enabled*/) {}

std::optional<StudyRoomPolicy> StudyRoomStore::activePolicy(double wallNow, double monoNow) const {
  if (!policy_) return std::nullopt;
  if (policy_->startsAtMs <= wallNow && wallNow < policy_->endsAtMs && monoNow < expiresAtMono_) return policy_;
  return std::nullopt;
}

// Not built yet: the grace period after arming and adoption.
std::optional<StudyRoomPolicy> StudyRoomStore::reportingPolicy(double /*wallNow*/, double /*monoNow*/) const {
  return std::nullopt;
}

// Not built yet.
bool StudyRoomStore::blocksApp(std::string_view /*bundleID*/, double /*wallNow*/, double /*monoNow*/) const {
  return false;
}

// Not built yet.
bool StudyRoomStore::blocksHost(std::string_view /*host*/, double /*wallNow*/, double /*monoNow*/) const {
  return false;
}

// Not built yet.
bool StudyRoomStore::appsAreClear(const std::optional<StudyRoomPolicy>& /*policy*/,
                                  const std::vector<std::string>& /*runningBundleIDs*/) {
  return true;
}

json::Value StudyRoomStore::healthFields(double wallNow, double monoNow) const {
  auto active = activePolicy(wallNow, monoNow);
  json::Value f = json::Value::object();
  f["studyRoomProtocol"] = 1;
  f["studyRoomPolicyId"] = active ? json::Value(active->policyId) : json::Value(nullptr);
  f["studyRoomSessionId"] = active ? json::Value(active->sessionId) : json::Value(nullptr);
  // A valid policy's end is a whole number of milliseconds within 2^53, so the conversion is exact;
  // the range test only keeps the conversion defined.
  bool endFits = active && active->endsAtMs >= 0 && active->endsAtMs < 18446744073709551616.0;
  f["studyRoomEndsAtMs"] = endFits ? json::Value(static_cast<std::uint64_t>(active->endsAtMs)) : json::Value(nullptr);
  f["studyRoomActive"] = active.has_value();
  f["studyRoomReleasedPolicyId"] = releasedPolicyId_ ? json::Value(*releasedPolicyId_) : json::Value(nullptr);
  f["studyRoomExpiredPolicyId"] = expiredPolicyId_ ? json::Value(*expiredPolicyId_) : json::Value(nullptr);
  return f;
}

// Not built yet.
void StudyRoomStore::confirmTermination(const BlockedProcess& /*process*/, const StudyRoomPolicy& /*expected*/,
                                        double /*wallNow*/, double /*monoNow*/) {}

// Not built yet.
void StudyRoomStore::redirected(const BrowserTabID& /*tab*/, std::string_view /*host*/,
                                const StudyRoomPolicy& /*expected*/, double /*wallNow*/, double /*monoNow*/) {}

// Not built yet.
void StudyRoomStore::observeNavigation(const BrowserTabID& /*tab*/, std::string_view /*url*/, double /*wallNow*/,
                                       double /*monoNow*/) {}

}  // namespace helper

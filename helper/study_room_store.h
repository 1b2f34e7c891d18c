// StudyRoomStore: the blocking policy of a study room, handed over by the desktop program in
// StudyRoom.json. Each tick it checks the policy strictly, decides whether it is released,
// expired or in force (bounded by its wall window and a monotonic deadline fixed at first
// acceptance), and keeps one adopted policy whose applications and domains the enforcer blocks.
// It reports through the seven study-room keys of HelperHealth.json, StudyRoomObservations.json
// (blocked attempts) and StudyRoomState.json (released and expired ids, kept across restarts).
//
// Built by the enforcer; main thread only.
//
// The operations are final. `activePolicy` and `healthFields` read the store's fields and are
// complete; the rest (tick, validation, adoption, observations, the two files) is built by the
// study-room work. Until then no policy is ever adopted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/environment.h"
#include "helper/process_identity.h"
#include "helper/records.h"
#include "platform/json.h"

namespace helper {

class StudyRoomStore {
 public:
  // Derives the three paths from the folder of `configPath`, restores StudyRoomState.json and
  // writes StudyRoomObservations.json (an empty list).
  StudyRoomStore(const std::filesystem::path& configPath, const Environment& env);
  virtual ~StudyRoomStore() = default;
  StudyRoomStore(const StudyRoomStore&) = delete;
  StudyRoomStore& operator=(const StudyRoomStore&) = delete;

  virtual void tick(double wallNow, double monoNow, double unlockedAtMs, const std::set<std::string>& released,
                    double releasedAllBeforeMs, bool enabled);

  // The adopted policy while in force: wall in [startsAtMs, endsAtMs) and mono before the deadline.
  std::optional<StudyRoomPolicy> activePolicy(double wallNow, double monoNow) const;
  // The adopted policy once attempts may be recorded (in force and past the grace period).
  std::optional<StudyRoomPolicy> reportingPolicy(double wallNow, double monoNow) const;
  bool blocksApp(std::string_view bundleID, double wallNow, double monoNow) const;
  bool blocksHost(std::string_view host, double wallNow, double monoNow) const;
  // True when `policy` is none or none of its applications (the program's own left out) runs.
  static bool appsAreClear(const std::optional<StudyRoomPolicy>& policy, const std::vector<std::string>& runningBundleIDs);
  // The seven study-room keys of HelperHealth.json, always all present.
  json::Value healthFields(double wallNow, double monoNow) const;

  void confirmTermination(const BlockedProcess& process, const StudyRoomPolicy& expected, double wallNow, double monoNow);
  void redirected(const BrowserTabID& tab, std::string_view host, const StudyRoomPolicy& expected, double wallNow,
                  double monoNow);
  void observeNavigation(const BrowserTabID& tab, std::string_view url, double wallNow, double monoNow);

  const std::optional<std::string>& releasedPolicyId() const { return releasedPolicyId_; }
  void setReleasedPolicyId(std::optional<std::string> id) { releasedPolicyId_ = std::move(id); }

  static constexpr double kMaxDurationMs = 46'740'000;
  static constexpr double kObservationTTLMs = 30'000;
  static constexpr std::size_t kObservationLimit = 256;
  static constexpr double kGraceMs = 3'000;
  static constexpr double kArmingToleranceMs = 5'000;

 protected:
  const Environment& env_;
  std::filesystem::path path_;              // StudyRoom.json
  std::filesystem::path observationsPath_;  // StudyRoomObservations.json
  std::filesystem::path releasePath_;       // StudyRoomState.json
  std::optional<StudyRoomPolicy> accepted_;
  std::optional<StudyRoomPolicy> policy_;
  double adoptedAtMs_ = 0;
  double adoptedAtMono_ = 0;
  double expiresAtMono_ = 0;
  std::vector<StudyRoomObservation> observations_;
  std::optional<std::string> releasedPolicyId_;
  std::optional<std::string> expiredPolicyId_;
};

}  // namespace helper

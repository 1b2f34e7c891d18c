// StudyRoomStore: the blocking policy of a study room, handed over by the desktop program in
// StudyRoom.json. Each tick it checks the policy strictly, decides whether it is released,
// expired or in force (bounded by its wall window and a monotonic deadline fixed at first
// acceptance), and keeps one adopted policy whose applications and domains the enforcer blocks.
// It reports through the seven study-room keys of HelperHealth.json, StudyRoomObservations.json
// (blocked attempts) and StudyRoomState.json (released and expired ids, kept across restarts).
//
// Built by the enforcer; main thread only.
//
// Text rules, on Unicode scalars: the three ids, application ids and domains hold 1 to 256 bytes of
// UTF-8 and no Cc or Cf character; application ids and domains also neither begin nor end with
// white space or a line break (refused, never trimmed). Hosts and domains are compared after full
// Unicode lower-casing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helper/environment.h"
#include "helper/files.h"
#include "helper/process_identity.h"
#include "helper/records.h"
#include "platform/exchange_files.h"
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

  // Released for good, by id only: a session in `released` (the desktop program's, an older
  // file's cut-off) or a policy in `releasedPolicies` (a manual unlock).
  virtual void tick(double wallNow, double monoNow, const std::set<std::string>& released,
                    const std::set<std::string>& releasedPolicies, bool enabled);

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
  // StudyRoom.json is read only up to this size; StudyRoomState.json only up to kReleaseStateLimit.
  static constexpr std::size_t kPolicyFileLimit = exchange::kStudyRoom.maxBytes;
  static constexpr std::size_t kReleaseStateLimit = 4'096;
  // The desktop program ignores an observations file larger than this, so the oldest observations
  // give way before the file would grow past it (only reachable with very long policy ids).
  static constexpr std::size_t kObservationFileLimit = 131'072;

 protected:
  // A redirect made for the room, waiting for its tab to show the block page.
  struct PendingWeb {
    StudyRoomPolicy policy;  // the policy under which the redirect was made
    std::string site;        // lower-cased host without a leading "www."
    double requestedAtMs = 0;
  };
  // An application launch already recorded as an attempt.
  struct CountedProcess {
    BlockedProcess process;
    double at = 0;  // wall ms of the record
  };

  // Whether `policy` may be enforced at all: identifiers, times, window and lists as a room
  // protection must have them.
  static bool valid(const StudyRoomPolicy& policy);
  static bool validID(std::string_view id);
  // No adopted policy and nothing of it held; the accepted policy and its deadline stay.
  void clearPolicy();
  void writeReleaseState();
  void writeObservations();
  // Drops every entry of the three collections older than the observation lifetime or stamped
  // after `wallNow` (the clock went back).
  void prune(double wallNow);
  void record(std::string_view kind, const StudyRoomPolicy& expected, double wallNow, double monoNow);
  // The id of a new observation: a random UUID in lower case. Tests substitute fixed ids.
  virtual std::string newObservationId();
  bool inForce(double wallNow, double monoNow) const;
  bool isBlockPage(const std::string& lowerHost) const;


  const Environment& env_;
  std::filesystem::path path_;              // StudyRoom.json
  RewrittenFile observationsFile_;          // StudyRoomObservations.json
  std::filesystem::path releasePath_;       // StudyRoomState.json
  // The policy of StudyRoom.json when it is a valid version-1 file, decoded again only on a change.
  WatchedFile<std::optional<StudyRoomPolicy>> policyFile_;
  std::optional<StudyRoomPolicy> accepted_;
  std::optional<StudyRoomPolicy> policy_;
  double adoptedAtMs_ = 0;
  double adoptedAtMono_ = 0;
  double expiresAtMono_ = 0;
  std::vector<StudyRoomObservation> observations_;
  std::unordered_map<std::int32_t, CountedProcess> countedProcesses_;
  std::unordered_map<BrowserTabID, PendingWeb> pendingWeb_;
  std::optional<std::string> releasedPolicyId_;
  std::optional<std::string> expiredPolicyId_;
  // The adopted policy's domains, lower-cased once at adoption.
  std::vector<std::string> lowerDomains_;
};

}  // namespace helper

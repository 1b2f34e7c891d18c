// Enforcer: the helper's central object. Each tick it reloads BlockConfig.json into the projection
// it enforces (mode, blocked applications, blocked domains), force-terminates blocked
// applications at launch and on every sweep, checks the front tab of the frontmost supported
// browser and sends a blocked one to the block page, and at the end of the tick acknowledges what
// it verifiably enforced: the projection (epoch and generation for the heartbeat) and the
// study-room policy. Blocking sources, asked in this order: the study-room policy, the seals, the
// live schedule windows, then the projection; the first three block what they list in any mode,
// the projection's mode applies to its own lists only.
//
// Files: reads BlockConfig.json (each reload) and AutomationProbe.json (consumed once valid);
// writes AutomationStatus.json (replaced whole, never written through a link). Owns the StudyRoomStore and the BlockEvents
// (BlockStats.json).
//
// One instance per helper; main thread only (the tick, and launch notices delivered on the main
// run loop). Without a workspace in the environment it sees no application; without an
// AppleScript engine no script runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "helper/block_events.h"
#include "helper/browser_scripts.h"
#include "helper/environment.h"
#include "helper/files.h"
#include "helper/records.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "helper/study_room_store.h"
#include "platform/apple_script.h"
#include "platform/json.h"
#include "platform/workspace.h"

namespace helper {

// One supported browser: the application name its scripts address and its script dialect.
struct SupportedBrowser {
  std::string name;
  bool chromium = false;
  BrowserScripts::Dialect dialect() const {
    return chromium ? BrowserScripts::Dialect::chromium : BrowserScripts::Dialect::safari;
  }
};

// The six supported browsers by bundle identifier.
const std::map<std::string, SupportedBrowser, std::less<>>& supportedBrowsers();

// The Automation permission state of the application `bundleID`, without ever asking the user:
// "granted", "undetermined", "denied", "not-running" or "unknown" (also without a consent query).
std::string automationStatus(std::string_view bundleID, platform::AutomationPermission* automation);

// Whether `host` is some entry of `list` or a sub-domain of one ("." + entry at its end). Byte for
// byte; nothing is normalised.
bool hostIn(const StringList& list, std::string_view host);

// Whether a protocol-2 configuration's owners are acceptable: identifiers non-empty and unique,
// ends finite, modes exactly "blocklist" or "allowlist", and 0 <= resumeAtMs (0 when absent) <=
// endsAtMs.
bool ownersAreValid(const std::vector<OwnerProjection>& owners);

// A termination that fell under a study-room policy, waiting for the process to end so the room
// store can record the blocked attempt.
struct PendingRoomTermination {
  platform::RunningApplicationRef app;
  BlockedProcess process;
  StudyRoomPolicy policy;
  double requestedAtMs = 0;
};

class Enforcer {
 public:
  // Builds the StudyRoomStore on `configPath`, the BlockEvents on BlockStats.json beside it, the
  // paths of AutomationStatus.json and AutomationProbe.json, then reloads once with wall ms now.
  Enforcer(const std::filesystem::path& configPath, SealStore& seals, ScheduleStore& schedules,
           const Environment& env);
  virtual ~Enforcer() = default;
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Clears this tick's acknowledgement state, advances the study-room store, reads
  // BlockConfig.json and recomputes the projection at `now` (wall ms). A missing file ends the
  // projection; an unreadable or undecodable file, a protocol-2 file lacking owners, epoch or
  // generation, invalid owners, a stale generation of the same epoch or another protocol version
  // is ignored and the last accepted configuration stays in force.
  virtual void reload(double now);
  virtual bool isAppBlocked(std::string_view bundleID);
  // At each launch notice: force-terminates the application when it is blocked.
  virtual void enforceApp(const platform::RunningApplicationRef& app);
  // Terminates every blocked running application, then verifies with fresh lists whether any
  // application of the projection or of the room policy still runs.
  virtual void sweepApps();
  // Checks the front tab of the frontmost supported browser (or force-quits one that refuses
  // Automation) and sets the two web flags of the tick.
  virtual void sweepWeb();
  // Consumes AutomationProbe.json: sends each listed supported browser the probe script, then
  // rewrites AutomationStatus.json.
  virtual void processProbes();
  // AutomationStatus.json: every supported browser's permission state, compact, keys sorted.
  virtual void writeAutomationStatus();
  virtual void acknowledgeStudyRoomEnforcement();
  virtual void acknowledgeProjectionEnforcement();
  // Whether a host (lower-cased) must not be shown: never the product's web domain or its
  // sub-domains; then the room policy, the seals, the schedule windows, the projection (in
  // allowlist mode every host outside its domains).
  bool shouldBlockWeb(std::string_view host);

  // The seven study-room keys of HelperHealth.json; "studyRoomActive" is false unless this
  // helper enforced that same policy in the last tick.
  virtual json::Value studyRoomHealthFields();
  // The configuration acknowledged in this tick, if any.
  virtual const std::optional<BlockConfig>& appliedProjection() const { return appliedProjection_; }
  std::optional<std::string> appliedEpoch() const;
  std::optional<std::uint64_t> appliedGeneration() const;

  BlockEvents& events() { return events_; }
  StudyRoomStore& studyRoom() { return studyRoom_; }

  // The enforced projection and this tick's flags, for inspection.
  const std::string& mode() const { return mode_; }
  const std::set<std::string>& blockedApps() const { return blockedApps_; }
  const StringList& blockedDomains() const { return blockedDomains_; }
  const std::optional<BlockConfig>& lastValidProjection() const { return lastValidProjection_; }
  bool projectionAppsVerified() const { return projectionAppsVerified_; }
  bool projectionWebVerified() const { return projectionWebVerified_; }
  bool studyRoomAppsVerified() const { return studyRoomAppsVerified_; }
  bool studyRoomWebVerified() const { return studyRoomWebVerified_; }
  const std::optional<std::string>& enforcedStudyRoomPolicyId() const { return enforcedStudyRoomPolicyId_; }
  const std::unordered_map<std::int32_t, PendingRoomTermination>& pendingRoomTerminations() const {
    return pendingRoomTerminations_;
  }
  const std::string& blockPage() const { return blockPage_; }

  static constexpr std::size_t kPendingRoomTerminationLimit = 256;
  static constexpr double kRoomTerminationWindowMs = 30'000;

 protected:
  const Environment& env_;
  std::filesystem::path configPath_;
  SealStore& seals_;
  ScheduleStore& schedules_;
  StudyRoomStore studyRoom_;
  BlockEvents events_;
  RewrittenFile automationFile_;           // AutomationStatus.json
  std::filesystem::path probePath_;       // AutomationProbe.json
  // BlockConfig.json decoded (none: unreadable or undecodable), again only when it changed.
  WatchedFile<std::optional<BlockConfig>> configFile_;
  std::set<std::string> blockedApps_;
  StringList blockedDomains_;
  std::string mode_ = "blocklist";
  std::optional<std::string> enforcedStudyRoomPolicyId_;
  bool studyRoomAppsVerified_ = false;
  bool studyRoomWebVerified_ = false;
  std::unordered_map<std::int32_t, PendingRoomTermination> pendingRoomTerminations_;
  std::string blockPage_;
  std::optional<BlockConfig> lastValidProjection_;
  std::optional<BlockConfig> appliedProjection_;
  bool projectionAppsVerified_ = false;
  bool projectionWebVerified_ = false;

 private:
  // Whether a decoded configuration replaces the last accepted one.
  bool accepts(const BlockConfig& config) const;
  // mode_, blockedApps_ and blockedDomains_ from lastValidProjection_ at `now`.
  void computeProjection(double now);
  void terminateBlockedApp(const platform::RunningApplicationRef& app);
  void confirmRoomTerminations();
  // Running applications that have not ended; empty without a workspace.
  std::vector<platform::RunningApplicationRef> liveApplications();
  // Runs a script; an execution error is logged and gives none.
  std::optional<platform::AppleEventDescriptor> executeAppleScript(const std::string& source);
  // Whether the frontmost application's bundle declares an "http" or "https" URL scheme.
  bool opensWebLinks(const platform::RunningApplication& app) const;
};

}  // namespace helper

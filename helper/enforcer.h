// Enforcer: the helper's central object. Each tick it reloads BlockConfig.json into the projection
// it enforces (mode, blocked applications, blocked domains), force-terminates blocked
// applications at launch and on every sweep, checks the front browser tab, and at the end of the
// tick acknowledges what it verifiably enforced: the projection (epoch and generation for the
// heartbeat) and the study-room policy. Blocking sources, asked in this order: the study-room
// policy, the seals, the live schedule windows, then the projection.
//
// It owns the StudyRoomStore and the BlockEvents. One instance per helper; main thread only (the
// tick, and launch notices delivered on the main run loop).
//
// The operations are final. Built here: construction, `appliedProjection`, `appliedEpoch`,
// `appliedGeneration` and `studyRoomHealthFields`. The bodies of the reload, the sweeps, the
// acknowledgements, the probes and the automation status are built by the enforcement work;
// until then nothing is accepted, blocked or acknowledged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helper/block_events.h"
#include "helper/environment.h"
#include "helper/records.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "helper/study_room_store.h"
#include "platform/json.h"
#include "platform/workspace.h"

namespace helper {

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
  // BlockConfig.json and recomputes the projection at `now` (wall ms).
  virtual void reload(double now);
  virtual bool isAppBlocked(std::string_view bundleID);
  // At each launch notice: force-terminates the application when it is blocked.
  virtual void enforceApp(const platform::RunningApplicationRef& app);
  virtual void sweepApps();
  virtual void sweepWeb();
  virtual void processProbes();
  virtual void writeAutomationStatus();
  virtual void acknowledgeStudyRoomEnforcement();
  virtual void acknowledgeProjectionEnforcement();

  // The seven study-room keys of HelperHealth.json; "studyRoomActive" is false unless this
  // helper enforced that same policy in the last tick.
  virtual json::Value studyRoomHealthFields();
  // The configuration acknowledged in this tick, if any.
  virtual const std::optional<BlockConfig>& appliedProjection() const { return appliedProjection_; }
  std::optional<std::string> appliedEpoch() const;
  std::optional<std::uint64_t> appliedGeneration() const;

  BlockEvents& events() { return events_; }
  StudyRoomStore& studyRoom() { return studyRoom_; }

 protected:
  const Environment& env_;
  std::filesystem::path configPath_;
  SealStore& seals_;
  ScheduleStore& schedules_;
  StudyRoomStore studyRoom_;
  BlockEvents events_;
  std::filesystem::path automationPath_;  // AutomationStatus.json
  std::filesystem::path probePath_;       // AutomationProbe.json
  std::set<std::string> blockedApps_;
  StringList blockedDomains_;
  std::string mode_ = "blocklist";
  std::optional<std::string> enforcedStudyRoomPolicyId_;
  bool studyRoomAppsVerified_ = false;
  bool studyRoomWebVerified_ = false;
  std::optional<BlockConfig> lastValidProjection_;
  std::optional<BlockConfig> appliedProjection_;
  bool projectionAppsVerified_ = false;
  bool projectionWebVerified_ = false;
};

}  // namespace helper

#include "helper/enforcer.h"

#include "helper/command_line.h"

namespace helper {

Enforcer::Enforcer(const std::filesystem::path& configPath, SealStore& seals, ScheduleStore& schedules,
                   const Environment& env)
    : env_(env),
      configPath_(configPath),
      seals_(seals),
      schedules_(schedules),
      studyRoom_(configPath, env),
      events_(supportDirOf(configPath) / "BlockStats.json", env),
      automationPath_(supportDirOf(configPath) / "AutomationStatus.json"),
      probePath_(supportDirOf(configPath) / "AutomationProbe.json") {
  reload(env_.wallMs());
}

// Clears this tick's state. Not built yet: the study-room tick, reading and accepting
// BlockConfig.json, computing the projection.
void Enforcer::reload(double /*now*/) {
  projectionAppsVerified_ = false;
  projectionWebVerified_ = false;
  appliedProjection_.reset();
  enforcedStudyRoomPolicyId_.reset();
  studyRoomAppsVerified_ = false;
  studyRoomWebVerified_ = false;
}

// Not built yet.
bool Enforcer::isAppBlocked(std::string_view /*bundleID*/) { return false; }

// Not built yet.
void Enforcer::enforceApp(const platform::RunningApplicationRef& /*app*/) {}

// Not built yet.
void Enforcer::sweepApps() {}

// Not built yet.
void Enforcer::sweepWeb() {}

// Not built yet.
void Enforcer::processProbes() {}

// Not built yet.
void Enforcer::writeAutomationStatus() {}

// Not built yet.
void Enforcer::acknowledgeStudyRoomEnforcement() {}

// Not built yet.
void Enforcer::acknowledgeProjectionEnforcement() {}

json::Value Enforcer::studyRoomHealthFields() {
  json::Value fields = studyRoom_.healthFields(env_.wallMs(), env_.continuousMs());
  std::optional<std::string> reported;
  if (auto it = fields.find("studyRoomPolicyId"); it != fields.end() && it->is_string())
    reported = it->get<std::string>();
  if (reported != enforcedStudyRoomPolicyId_) fields["studyRoomActive"] = false;
  return fields;
}

std::optional<std::string> Enforcer::appliedEpoch() const {
  const auto& applied = appliedProjection();
  return applied ? applied->epoch : std::nullopt;
}

std::optional<std::uint64_t> Enforcer::appliedGeneration() const {
  const auto& applied = appliedProjection();
  return applied ? applied->generation : std::nullopt;
}

}  // namespace helper

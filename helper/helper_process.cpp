#include "helper/helper_process.h"

#include <cmath>

#include "helper/files.h"

namespace helper {

namespace fs = std::filesystem;

std::unique_ptr<InstanceLock> takeInstanceLock(const CommandLine& commandLine, const Environment& env) {
  fs::path dir = supportDirOf(commandLine.configPath);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  auto lock = std::make_unique<InstanceLock>(dir / "helper.lock");
  switch (lock->state()) {
    case InstanceLock::State::held:
      break;
    case InstanceLock::State::unavailable:
      env.log("lock file unavailable; continuing without it");
      break;
    case InstanceLock::State::link:
      env.log("lock file is a symbolic link; refusing to follow it, continuing without it");
      break;
    case InstanceLock::State::heldElsewhere:
      env.log("another instance already holds the lock; exiting");
      return nullptr;
  }
  return lock;
}

HelperProcess::Builders HelperProcess::realStores() {
  return Builders{
      [](const fs::path& config, const Environment& env) { return std::make_unique<SealStore>(config, env); },
      [](const fs::path& config, const Environment& env) { return std::make_unique<ScheduleStore>(config, env); },
      [](const fs::path& config, SealStore& seals, ScheduleStore& schedules, const Environment& env) {
        return std::make_unique<Enforcer>(config, seals, schedules, env);
      },
  };
}

HelperProcess::HelperProcess(CommandLine commandLine, const Environment& env, Builders builders)
    : commandLine_(std::move(commandLine)), env_(env), builders_(std::move(builders)) {}

void HelperProcess::start() {
  parentPid_ = env_.parentProcessId();
  // A background helper has no Dock icon or menu bar; nothing on this platform to switch off.
  sealStore_ = builders_.sealStore(commandLine_.configPath, env_);
  scheduleStore_ = builders_.scheduleStore(commandLine_.configPath, env_);
  enforcer_ = builders_.enforcer(commandLine_.configPath, *sealStore_, *scheduleStore_, env_);
  env_.log("started, watching " + commandLine_.configPath.string());
  if (auto* workspace = env_.platform().workspace)
    workspace->observeLaunches([this](const platform::RunningApplicationRef& app) { onLaunch(app); });
  healthPath_ = supportDirOf(commandLine_.configPath) / "HelperHealth.json";
  startedAtMs_ = env_.wallMs();
  tickCount_ = 0;
  enforcer_->writeAutomationStatus();
  writeHelperHealth();
}

HelperProcess::TickOutcome HelperProcess::tick() {
  // 1. Dev mode: the desktop program that started us is gone. A helper whose parent was launchd
  //    (process 1) at start never takes this exit.
  if (commandLine_.devMode && parentPid_ != 1 && env_.parentProcessId() != parentPid_) {
    env_.log("parent app gone (dev mode); exiting");
    return TickOutcome::exitProcess;
  }
  // 2. The application was removed: release everything and leave. Nothing else runs this tick.
  if (env_.ownExecutableIsGone()) {
    sealStore_->selfDestruct();
    return TickOutcome::exitProcess;
  }
  // 3. The desktop program's release state.
  ReleaseState release = sealStore_->appReleaseState();
  // 4. Boot guard, as the seal store left it at its previous tick (or construction).
  bool disabled = sealStore_->sealsDisabled();
  // 5. Schedule windows.
  scheduleStore_->tick(env_.wallMs(), release.ids, !disabled);
  // 6. Hard windows become seals (an empty list is passed as well).
  if (!disabled) {
    std::vector<ScheduleWindow> hard;
    for (const auto& w : scheduleStore_->live())
      if (w.hard) hard.push_back(w);
    sealStore_->adoptHardWindows(hard);
  }
  // 7.-13.
  sealStore_->tick();
  enforcer_->reload(env_.wallMs());
  enforcer_->processProbes();
  enforcer_->sweepApps();
  enforcer_->sweepWeb();
  enforcer_->acknowledgeStudyRoomEnforcement();
  enforcer_->acknowledgeProjectionEnforcement();
  // 14. Heartbeat every second tick, automation status every fifth (health first when both).
  ++tickCount_;
  if (tickCount_ % 2 == 0) writeHelperHealth();
  if (tickCount_ % 5 == 0) enforcer_->writeAutomationStatus();
  return TickOutcome::keepRunning;
}

void HelperProcess::writeHelperHealth() {
  // Times are written in whole milliseconds (floored): a stamp with a fraction can lie up to 1 ms
  // ahead of a reader that truncates its own clock, which would read as a heartbeat from the
  // future.
  double updated = std::floor(env_.wallMs());
  double started = std::floor(startedAtMs_);
  if (!std::isfinite(updated) || !std::isfinite(started)) return;
  json::Value health = json::Value::object();
  health["ownerProjectionV2"] = true;
  health["version"] = env_.helperVersion();
  health["pid"] = static_cast<std::int64_t>(env_.processId());
  health["startedAtMs"] = started;
  health["updatedAtMs"] = updated;
  json::Value room = enforcer_->studyRoomHealthFields();
  if (room.is_object())
    for (auto it = room.begin(); it != room.end(); ++it) {
      // A number that is not finite cannot be written as JSON: skip this write.
      if (it->is_number_float() && !std::isfinite(it->get<double>())) return;
      health[it.key()] = it.value();
    }
  if (const auto& applied = enforcer_->appliedProjection()) {
    if (applied->epoch) health["appliedEpoch"] = *applied->epoch;
    if (applied->generation) health["appliedGeneration"] = *applied->generation;
  }
  // Keys come out sorted (the generic JSON value keeps them in byte order), compact.
  [[maybe_unused]] auto ignored = writeFileAtomically(healthPath_, json::dump_compact(health));
}

void HelperProcess::onLaunch(const platform::RunningApplicationRef& app) {
  if (app) enforcer_->enforceApp(app);
}

}  // namespace helper

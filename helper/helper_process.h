// HelperProcess: the spine of kelvane-helper. Start-up builds the stores in their fixed order
// (SealStore, ScheduleStore, then the Enforcer, which owns the StudyRoomStore and BlockEvents),
// registers the launch observer and writes the first heartbeat; `tick()` is the one-second step
// that calls the stores and the enforcer in a fixed order; HelperHealth.json is the heartbeat.
//
// Single-threaded: construction, `start`, `tick` and launch notices all run on the main run loop.
// The process ends only through the two exits `tick` reports (dev-mode parent gone, own executable
// removed); the caller ends the process with status 0 then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "helper/command_line.h"
#include "helper/enforcer.h"
#include "helper/environment.h"
#include "helper/instance_lock.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"

namespace helper {

// Start-up up to the lock: creates the support directory (failure ignored), opens "helper.lock"
// and takes the lock. Logs and answers none when another instance holds it (the caller exits 0
// at once, before anything else is read or written); when the file cannot be opened, logs and
// answers a lock in the `unavailable` state, and the helper runs without it.
std::unique_ptr<InstanceLock> takeInstanceLock(const CommandLine& commandLine, const Environment& env);

class HelperProcess {
 public:
  // How the three stores are made; tests substitute recording ones.
  struct Builders {
    std::function<std::unique_ptr<SealStore>(const std::filesystem::path&, const Environment&)> sealStore;
    std::function<std::unique_ptr<ScheduleStore>(const std::filesystem::path&, const Environment&)> scheduleStore;
    std::function<std::unique_ptr<Enforcer>(const std::filesystem::path&, SealStore&, ScheduleStore&,
                                            const Environment&)>
        enforcer;
  };
  static Builders realStores();

  enum class TickOutcome { keepRunning, exitProcess };

  HelperProcess(CommandLine commandLine, const Environment& env, Builders builders = realStores());

  // Start-up after the lock: dev mode and parent, the stores, the log line, the launch observer,
  // the start time, the automation status and the first heartbeat.
  void start();
  // One tick. Reports whether the process must now exit (with status 0).
  TickOutcome tick();
  // Writes HelperHealth.json atomically; any failure leaves the previous file.
  void writeHelperHealth();
  // A launch notice from the workspace.
  void onLaunch(const platform::RunningApplicationRef& app);

  const std::filesystem::path& healthPath() const { return healthPath_; }
  std::int64_t tickCount() const { return tickCount_; }
  double startedAtMs() const { return startedAtMs_; }
  SealStore& sealStore() { return *sealStore_; }
  ScheduleStore& scheduleStore() { return *scheduleStore_; }
  Enforcer& enforcer() { return *enforcer_; }

 private:
  CommandLine commandLine_;
  const Environment& env_;
  Builders builders_;
  pid_t parentPid_ = 0;
  std::unique_ptr<SealStore> sealStore_;
  std::unique_ptr<ScheduleStore> scheduleStore_;
  std::unique_ptr<Enforcer> enforcer_;
  std::filesystem::path healthPath_;
  double startedAtMs_ = 0;
  std::int64_t tickCount_ = 0;
};

}  // namespace helper

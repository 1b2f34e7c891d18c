// A helper Environment on in-memory fakes, for the helper's unit tests.
#pragma once

#include <memory>

#include "helper/environment.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_workspace.h"
#include "platform/fake/manual_clock.h"
#include "platform/fake/recording_launchctl.h"
#include "platform/fake/recording_system_log.h"
#include "platform/fake/scripted_apple_script.h"

namespace helpertest {

struct FakePlatform {
  platform::fake::ManualClock clock;
  platform::fake::RecordingSystemLog log;
  platform::fake::FakeMainBundle mainBundle;
  platform::fake::FakeBundleInfo bundleInfo;
  platform::fake::FakeWorkspace workspace;
  platform::fake::ScriptedAppleScript appleScript;
  platform::fake::FakeAutomationPermission automation;
  platform::fake::RecordingLaunchctl launchctl;

  // A new Environment over these fakes; `ownExecutable` as resolved at start.
  std::unique_ptr<helper::Environment> environment(std::optional<std::filesystem::path> ownExecutable = std::nullopt) {
    return std::make_unique<helper::Environment>(
        helper::Environment::Platform{&clock, &log, &mainBundle, &bundleInfo, &workspace, &appleScript, &automation,
                                      &launchctl},
        std::move(ownExecutable));
  }
};

}  // namespace helpertest

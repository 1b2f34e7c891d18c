// The Linux stand-ins of the simulated Mac behind the platform interfaces: bundles read with
// libplist, the workspace backed by real processes, the browsers' scripting bridge, Automation
// consent, and the simulated Mac's /bin/launchctl. Each works on platform::macRoot() as it is when
// the object is made; the workspace, scripting and Automation stand-ins made for one root share
// one process table while any of them lives.
//
// Threads: the workspace belongs to the run loop it was made with (its launch notices are that
// loop's callbacks); the others may be called from any thread.
#pragma once

#include <memory>

#include "platform/apple_script.h"
#include "platform/automation_permission.h"
#include "platform/bundle_info.h"
#include "platform/launchctl.h"
#include "platform/run_loop.h"
#include "platform/system_tool.h"
#include "platform/workspace.h"

namespace macsim {

std::unique_ptr<platform::BundleInfo> makeBundleInfo();

// Applications are processes whose executable lies in "<Name>.app/Contents/MacOS/" inside the
// simulated Mac's application folders; the frontmost one is named by the root's "frontmost" file.
// Once a launch observer is registered, new processes are looked for every 100 ms from a timer
// of `loop`, and each new launch is announced there once.
std::unique_ptr<platform::Workspace> makeWorkspace(platform::RunLoop& loop);

std::unique_ptr<platform::AppleScript> makeAppleScript();
std::unique_ptr<platform::AutomationPermission> makeAutomationPermission();

// Runs "/bin/launchctl" through `tools`, which finds it inside the simulated Mac.
std::unique_ptr<platform::Launchctl> makeLaunchctl(platform::SystemTool& tools = platform::systemTool());

}  // namespace macsim

// kelvane-helper [BlockConfig.json] [--dev]: the enforcement helper. Builds its platform,
// takes the single-instance lock, starts, and ticks once a second on the main run loop until one
// of the tick's exits. Always ends with status 0.
#include <chrono>
#include <string>
#include <vector>

#include "helper/command_line.h"
#include "helper/environment.h"
#include "helper/helper_process.h"
#include "helper/settings.h"
#include "platform/clock.h"
#include "platform/macsim/stand_ins.h"
#include "platform/main_bundle.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"

int main(int argc, char** argv) {
  using namespace helper;

  // The simulated Mac's stand-ins for bundles, the workspace, AppleScript, Automation consent and
  // launchctl. The workspace announces launches from the main run loop, so the loop comes first.
  auto loop = platform::makePollRunLoop();
  auto bundleInfo = macsim::makeBundleInfo();
  auto workspace = macsim::makeWorkspace(*loop);
  auto appleScript = macsim::makeAppleScript();
  auto automation = macsim::makeAutomationPermission();
  auto launchctl = macsim::makeLaunchctl();
  auto mainBundle = platform::makeProcessMainBundle(bundleInfo.get());
  auto ownExecutable = resolveOwnExecutable(mainBundle->executablePath(), argc > 0 ? argv[0] : "");
  Environment env(
      Environment::Platform{
          .clock = &platform::systemClock(),
          .log = &platform::stderrSystemLog(),
          .mainBundle = mainBundle.get(),
          .bundleInfo = bundleInfo.get(),
          .workspace = workspace.get(),
          .appleScript = appleScript.get(),
          .automation = automation.get(),
          .launchctl = launchctl.get(),
      },
      ownExecutable);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine commandLine = parseCommandLine(args, homeDirectory().value_or("/"));

  auto lock = takeInstanceLock(commandLine, env);
  if (!lock) return 0;
  // Settings are read after the lock, so a second instance reads nothing.
  env.webDomain = loadHelperSettings(supportDirOf(commandLine.configPath), env).webDomain;

  HelperProcess helperProcess(commandLine, env);
  helperProcess.start();
  loop->addRepeatingTimer(std::chrono::seconds(1), [&] {
    if (helperProcess.tick() == HelperProcess::TickOutcome::exitProcess) loop->stop();
  });
  loop->run();
  return 0;
}

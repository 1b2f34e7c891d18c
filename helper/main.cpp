// kelvane-helper [BlockConfig.json] [--dev]: the enforcement helper. Builds its platform,
// takes the single-instance lock, starts, and ticks once a second on the main run loop until one
// of the tick's exits. Always ends with status 0.
#include <chrono>
#include <string>
#include <vector>

#include "helper/command_line.h"
#include "helper/environment.h"
#include "helper/helper_process.h"
#include "platform/clock.h"
#include "platform/main_bundle.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"

int main(int argc, char** argv) {
  using namespace helper;

  // The bundle reader, workspace, AppleScript, Automation consent and launchctl stand-ins are
  // wired in here as they are built; until then the parts that need them do nothing.
  auto mainBundle = platform::makeProcessMainBundle(nullptr);
  auto ownExecutable = resolveOwnExecutable(mainBundle->executablePath(), argc > 0 ? argv[0] : "");
  Environment env(
      Environment::Platform{
          .clock = &platform::systemClock(),
          .log = &platform::stderrSystemLog(),
          .mainBundle = mainBundle.get(),
      },
      ownExecutable);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine commandLine = parseCommandLine(args, homeDirectory().value_or("/"));

  auto lock = takeInstanceLock(commandLine, env);
  if (!lock) return 0;

  auto loop = platform::makePollRunLoop();
  HelperProcess helperProcess(commandLine, env);
  helperProcess.start();
  loop->addRepeatingTimer(std::chrono::seconds(1), [&] {
    if (helperProcess.tick() == HelperProcess::TickOutcome::exitProcess) loop->stop();
  });
  loop->run();
  return 0;
}

// The enforcer's own work in one tick, on the in-memory platform: reload of BlockConfig.json, the
// application sweep over many running applications, the front-tab check of a browser, and the
// acknowledgements. The platform's cost (listing processes, running scripts) is not in it; the
// whole-process figures are helper_bench's.
#include <benchmark/benchmark.h>

#include <fstream>

#include "helper/enforcer.h"
#include "tests/helper/helper_test_support.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::AppleEventDescriptor;

// All setup runs before the state loop, so its cost stays out of the timing; only the loop body is
// measured. state.range(0) is the number of filler applications.
void EnforcerTick(benchmark::State& state) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  auto env = fakes.environment();
  const fs::path config = dir.path() / "BlockConfig.json";
  json::Value owner{{"instanceId", "o"}, {"kind", "manual"}, {"apps", {"com.example.blocked", "com.example.other"}},
                    {"domains", {"blocked.test", "video.test"}}, {"mode", "blocklist"}, {"hard", false},
                    {"endsAtMs", 1'900'000'000'000.0}};
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the first reload reads it.
  std::ofstream(config) << json::dump_pretty(json::Value{{"protocolVersion", 2}, {"owners", {owner}}, {"epoch", "e"},
                                                         {"generation", 1}, {"sessionId", "s"}, {"apps", {"x"}},
                                                         {"domains", json::Value::array()}, {"mode", "blocklist"},
                                                         {"hardLock", false}, {"adult", false}});
  // Filler pids start at 1000, clear of Chrome's 300, and share thirty bundle ids: i = 31 gives
  // pid 1031 and com.example.filler1. None of those ids is in the owner's apps.
  for (int i = 0; i < state.range(0); ++i)
    fakes.workspace.addRunning(1000 + i, "com.example.filler" + std::to_string(i % 30));
  auto chrome = fakes.workspace.addRunning(300, "com.google.Chrome");
  fakes.workspace.setFrontmost(chrome);
  fakes.automation.statuses["com.google.Chrome"] = platform::automation_status::granted;
  // Every script gets the same three-item answer, whatever its text. The host news.test is not
  // among the owner's domains.
  fakes.appleScript.handler = [](const std::string&) -> std::expected<AppleEventDescriptor, platform::AppleScriptError> {
    return AppleEventDescriptor::list({AppleEventDescriptor::text("1"), AppleEventDescriptor::text("7"),
                                       AppleEventDescriptor::text("https://news.test/article")});
  };
  helper::SealStore seals(config, *env);
  helper::ScheduleStore schedules(config, *env);
  helper::Enforcer enforcer(config, seals, schedules, *env);
  // The file never changes between iterations, so each reload meets the same content.
  for (auto _ : state) {
    enforcer.reload(env->wallMs());
    enforcer.processProbes();
    enforcer.sweepApps();
    enforcer.sweepWeb();
    enforcer.acknowledgeStudyRoomEnforcement();
    enforcer.acknowledgeProjectionEnforcement();
    benchmark::DoNotOptimize(enforcer.appliedProjection());
    fakes.appleScript.clear();
  }
  // Without an applied projection the ticks skipped part of the work, so the run is reported as an
  // error instead of a time.
  if (!enforcer.appliedProjection()) state.SkipWithError("the projection was not acknowledged");
}
// With 0 only Chrome is running, which gives the base cost to subtract from the 300 and 1000 runs.
BENCHMARK(EnforcerTick)->Arg(0)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

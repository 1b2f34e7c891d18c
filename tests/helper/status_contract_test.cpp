// The helper's own writers produce the contract examples of the files the desktop program reads
// back: the heartbeat HelperHealth.json (with and without an acknowledged projection), the
// counters BlockStats.json and the browsers' permission states AutomationStatus.json. The
// desktop's reader decodes the same bytes (tests/src).
#include <gtest/gtest.h>

#include <fstream>

#include "contracts/golden.h"
#include "enforcer_test_support.h"
#include "helper/block_events.h"
#include "helper/files.h"
#include "helper/helper_process.h"
#include "helper_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// An enforcer that has acknowledged a chosen projection, as the real one does after a verified tick.
class AcknowledgingEnforcer final : public helper::Enforcer {
 public:
  using Enforcer::Enforcer;
  const std::optional<helper::BlockConfig>& appliedProjection() const override { return acknowledged; }
  std::optional<helper::BlockConfig> acknowledged;
};

std::string heartbeat(const std::optional<helper::BlockConfig>& acknowledged) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  fakes.clock.setWallNs(1'800'000'000'000'250'000);  // a quarter of a millisecond past a whole one
  auto env = fakes.environment(dir.path() / "kelvane-helper");
  env->processId = [] { return 4242; };
  const fs::path config = dir.path() / "support" / "BlockConfig.json";
  fs::create_directories(config.parent_path());
  auto builders = helper::HelperProcess::realStores();
  AcknowledgingEnforcer* enforcer = nullptr;
  builders.enforcer = [&](const fs::path& c, helper::SealStore& s, helper::ScheduleStore& sc,
                          const helper::Environment& e) {
    auto made = std::make_unique<AcknowledgingEnforcer>(c, s, sc, e);
    enforcer = made.get();
    return made;
  };
  helper::HelperProcess process(helper::CommandLine{config, false}, *env, builders);
  process.start();
  enforcer->acknowledged = acknowledged;
  process.writeHelperHealth();
  return helper::readFile(process.healthPath()).value_or("<no heartbeat>");
}

TEST(StatusContracts, HeartbeatWithAndWithoutAnAcknowledgedProjection) {
  contracts::expect_golden("HelperHealth.json", heartbeat(std::nullopt));
  helper::BlockConfig applied;
  applied.protocolVersion = 2;
  applied.epoch = "4242-1800000000000";
  applied.generation = 7;
  contracts::expect_golden("HelperHealth.acknowledged.json", heartbeat(applied));
}

TEST(StatusContracts, BlockStatsAfterOneTerminationAndOneRedirect) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  fakes.clock.setWallNs(1'800'000'000'000'250'000);
  auto env = fakes.environment();
  const fs::path stats = dir.path() / "BlockStats.json";
  helper::BlockEvents events(stats, *env);
  events.recordTermination(helper::BlockedProcess{"com.example.Chat", 41, std::nullopt}, true);
  events.enforceWeb(helper::BrowserTabID{"com.google.Chrome", 500, "1", "2"}, "www.News.example.com", true, 100,
                    [] { return true; });
  contracts::expect_golden("BlockStats.json", helper::readFile(stats).value_or("<no file>"));
}

TEST(StatusContracts, AutomationStatusOfEveryBrowserInEachState) {
  helpertest::EnforcerFixture f;
  auto& enforcer = f.build();
  f.fakes.automation.statuses = {{"com.apple.Safari", platform::automation_status::granted},
                                 {"com.google.Chrome", platform::automation_status::notPermitted},
                                 {"com.brave.Browser", platform::automation_status::wouldRequireConsent},
                                 {"com.operasoftware.Opera", -1}};
  f.fakes.automation.fallback = platform::automation_status::targetNotRunning;
  enforcer.writeAutomationStatus();
  contracts::expect_golden("AutomationStatus.json",
                           helper::readFile(f.support / "AutomationStatus.json").value_or("<no file>"));
}

}  // namespace

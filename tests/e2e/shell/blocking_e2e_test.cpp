// One focus session's road through the real programs: the page hands a projection to apply_block,
// the desktop program writes BlockConfig.json, the helper it started enforces it and acknowledges
// the pair in its heartbeat, and blocking_status shows the page the acknowledged pair. Once the
// helper is gone its heartbeat is no longer fresh, and a new projection is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;

using e2e::settle;

// A protocol-2 projection built in the page: one manual owner blocking one site for ten minutes.
std::string apply_args(const std::string& site) {
  return "{config: {protocolVersion: 2, owners: [{instanceId: 'manual-1', kind: 'manual', apps: [], domains: ['" +
         site + "'], mode: 'blocklist', hard: false, endsAtMs: Date.now() + 600000}], epoch: null, generation: null, " +
         "sessionId: 'manual-1', apps: [], domains: ['" + site +
         "'], mode: 'blocklist', hardLock: false, adult: false, endsAtMs: Date.now() + 600000}}";
}

Json read_json(const fs::path& p) {
  const std::string text = e2e::read_file(p);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(BlockingE2E, ApplyIsAcknowledgedByTheHelperAndRefusedOnceItIsGone) {
  testsupport::TempDir tmp;
  testsupport::TempDir out;
  const fs::path home = tmp.path() / "home";
  const fs::path support = home / "Library/Application Support/in.kelvane.desktop";
  fs::create_directories(home);
  Program app(Program::Options{home, true, out.path(), "kelvane"});
  app.wait_ready();

  // The program starts its helper; wait for the helper's first heartbeat.
  Json health;
  app.poll_until(
      [&] {
        health = read_json(support / "HelperHealth.json");
        return health.is_object() && health.value("ownerProjectionV2", false);
      },
      std::chrono::seconds(60), "the helper never wrote its heartbeat");
  const pid_t helper_pid = health["pid"].get<pid_t>();

  const Json applied = app.eval(settle("apply_block", apply_args("news.example.com")));
  ASSERT_EQ(applied[0], true) << applied;
  const Json& status = applied[1];
  const std::string epoch = status["requestedEpoch"].get<std::string>();
  EXPECT_TRUE(epoch.starts_with(std::to_string(app.pid()) + "-")) << epoch;
  EXPECT_EQ(status["requestedGeneration"], 1);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["domainsCount"], 1);
  EXPECT_EQ(status["supported"], true);
  const Json written = read_json(support / "BlockConfig.json");
  EXPECT_EQ(written["epoch"], epoch);
  EXPECT_EQ(written["generation"], 1);
  EXPECT_EQ(written["domains"], Json::array({"news.example.com"}));

  // The helper enforces the projection on its next ticks and reports the pair it enforced.
  Json seen;
  app.poll_until(
      [&] {
        seen = app.eval(settle("blocking_status", "{}"));
        return seen[0] == true && seen[1]["appliedGeneration"] == 1;
      },
      std::chrono::seconds(60), "the helper never acknowledged the projection");
  EXPECT_EQ(seen[1]["appliedEpoch"], epoch);
  EXPECT_EQ(seen[1]["requestedGeneration"], 1);

  // The helper goes away: its heartbeat names a process that no longer runs.
  ASSERT_EQ(::kill(helper_pid, SIGKILL), 0);
  app.poll_until([&] { return ::kill(helper_pid, 0) != 0; }, std::chrono::seconds(30), "the helper did not end");
  const Json refused = app.eval(settle("apply_block", apply_args("video.example.com")));
  EXPECT_EQ(refused, Json({false, "Update or enable the blocking helper before starting this session."}));
  EXPECT_EQ(read_json(support / "BlockConfig.json")["domains"], Json::array({"news.example.com"}))
      << "a refused projection writes nothing";
  EXPECT_TRUE(app.running());
}

}  // namespace

// The real helper enforcing what the desktop program writes, in a simulated Mac: a projection is
// acknowledged once its blocked application is gone, a blocked application launched later is
// killed at its launch, a process that execs into one long after its start within two ticks, a
// blocked front tab goes to the block page, a browser refusing Automation is force-quit, the
// Automation probe is answered, and the block page follows the web domain setting.
#include <gtest/gtest.h>

#include "helper_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::eventually;
using e2e::HelperE2E;
using macsimtest::catchesSignal;
using namespace std::chrono_literals;

TEST_F(HelperE2E, AProjectionIsAcknowledgedOnceItsBlockedAppHasDied) {
  makeApp("Blocked.app", "com.example.blocked");
  makeApp("Notes.app", "com.example.notes");
  const pid_t blocked = startApp("com.example.blocked");
  const pid_t notes = startApp("com.example.notes");
  ctl({"front", "com.example.notes"});
  startHelper();

  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {"com.example.blocked"}, {"blocked.test"});
  ASSERT_TRUE(requested.requestedEpoch.has_value());
  ASSERT_EQ(requested.requestedGeneration, 1u);

  EXPECT_TRUE(eventually([&] { return !alive(blocked); }));
  ASSERT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }));
  EXPECT_TRUE(alive(notes));
  EXPECT_EQ(appCount("com.example.blocked"), 1);
  EXPECT_GE(logCount("force-terminating com.example.blocked"), 1u);

  // The desktop program's own reading of the heartbeat: applied equals requested.
  auto status = blocking::blocking_status(machine());
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.ownerProjectionV2);
  EXPECT_EQ(status.appliedEpoch, status.requestedEpoch);
  EXPECT_EQ(status.appliedGeneration, status.requestedGeneration);

  // Another desktop-program process (a new epoch) starting at generation 1 is taken at once.
  blocking::Projection restarted(5151, platform::systemClock());
  auto next = apply(restarted, {"com.example.notes"}, {});
  ASSERT_NE(next.requestedEpoch, requested.requestedEpoch);
  EXPECT_TRUE(eventually([&] { return !alive(notes); }));
  EXPECT_TRUE(eventually([&] { return acknowledged(*next.requestedEpoch, *next.requestedGeneration); }));
}

TEST_F(HelperE2E, AStaleGenerationOfTheSameEpochIsIgnored) {
  makeApp("Blocked.app", "com.example.blocked");
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  apply(desktop, {"com.example.blocked"}, {});
  auto second = apply(desktop, {"com.example.blocked", "com.example.other"}, {});
  ASSERT_EQ(second.requestedGeneration, 2u);
  ASSERT_TRUE(eventually([&] { return acknowledged(*second.requestedEpoch, 2); }));

  // Generation 1 of the same epoch written over it: the helper keeps generation 2 in force.
  auto text = e2e::slurp(support() / "BlockConfig.json");
  auto stale = blocking::parse_config(text).value();
  stale.generation = 1;
  stale.owners->front().apps = {"com.example.notes"};
  std::ofstream(support() / "BlockConfig.json", std::ios::trunc) << blocking::config_to_text(stale).value();
  makeApp("Notes.app", "com.example.notes");
  const pid_t notes = startApp("com.example.notes");
  const pid_t blocked = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(blocked); }));
  // Two more heartbeats: still generation 2, and the application of the stale file still runs.
  const double seen = health()["updatedAtMs"].get<double>();
  ASSERT_TRUE(eventually([&] { return health()["updatedAtMs"].get<double>() >= seen + 3'000; }));
  EXPECT_TRUE(acknowledged(*second.requestedEpoch, 2));
  EXPECT_TRUE(alive(notes));
}

TEST_F(HelperE2E, ABlockedAppLaunchedLaterDiesAtLaunchAndCountsOnce) {
  makeApp("Blocked.app", "com.example.blocked");
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {"com.example.blocked"}, {});
  ASSERT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }));

  for (int launch = 1; launch <= 2; ++launch) {
    const pid_t blocked = startApp("com.example.blocked");
    EXPECT_TRUE(eventually([&] { return !alive(blocked); }, 5s)) << "launch " << launch;
    EXPECT_TRUE(eventually([&] { return appCount("com.example.blocked") == launch; })) << "launch " << launch;
  }
  // Later ticks do not count a launch again.
  const double seen = health()["updatedAtMs"].get<double>();
  ASSERT_TRUE(eventually([&] { return health()["updatedAtMs"].get<double>() >= seen + 2'000; }));
  EXPECT_EQ(appCount("com.example.blocked"), 2);
}

// A process may start as something allowed and replace itself with the blocked application's
// executable later, past the first seconds in which every new process is watched closely: an
// allowed application and a program that is no application alike die within two ticks.
TEST_F(HelperE2E, AProcessThatExecsIntoABlockedAppLongAfterItsStartDiesWithinTwoTicks) {
  const fs::path blocked = ctl({"make-app", "Blocked.app", "--id", "com.example.blocked"});
  const fs::path allowed = ctl({"make-app", "Allowed.app", "--id", "com.example.allowed"});
  const fs::path plain = root() / "plain-program";
  fs::copy_file(macsimtest::binary("macsim-testapp"), plain);
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {"com.example.blocked"}, {});
  ASSERT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }));

  const std::vector<std::string> exec{"--exec-on-usr1", executableOf(blocked).string()};
  const std::vector<std::pair<const char*, pid_t>> starters = {{"an allowed application", spawn(executableOf(allowed), exec)},
                                                               {"a program that is no application", spawn(plain, exec)}};
  for (const auto& [name, pid] : starters) ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); })) << name;
  // Past the young window (2 s) of the helper's process table, in real time: the helper's clock.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(alive(starters[0].second) && alive(starters[1].second)) << "allowed until the exec";

  const auto exec_at = std::chrono::steady_clock::now();
  for (const auto& [name, pid] : starters) ASSERT_EQ(::kill(pid, SIGUSR1), 0) << name;
  // Two ticks are 2 s; the bound leaves room for a loaded machine (the figure is bench/helper_bench.sh's).
  for (const auto& [name, pid] : starters)
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 4s)) << name << " still runs "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - exec_at).count() << " s after its exec";
  EXPECT_TRUE(eventually([&] { return appCount("com.example.blocked") == 2; }));
}

TEST_F(HelperE2E, ABlockedFrontTabGoesToTheBlockPageAndCountsOnce) {
  struct Case {
    std::string app;
    std::string id;
    std::string tabWords;  // how the scripts name the front tab
  };
  const Case cases[] = {{"Google Chrome.app", "com.google.Chrome", "active tab"},
                        {"Safari.app", "com.apple.Safari", "current tab"}};
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {}, {"blocked.test"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    makeApp(c.app, c.id, {"--scheme", "https"});
    startApp(c.id);
    ctl({"automation", "grant", c.id});
    // An injection-style URL: it reaches the script only as one quoted literal.
    const std::string url = "https://www.blocked.test/x?q=\" & (do shell script \"touch /tmp/pwned\") & \"";
    ctl({"tab", "set", c.id, url});
    ctl({"front", c.id});
    EXPECT_TRUE(eventually([&] { return ctl({"tab", "get", c.id}) == "https://kelvane.app/blocked"; }, 30s));
    EXPECT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }, 30s));
    // The script log is written just after the script ran, so it may trail the tab by a moment.
    auto redirects = [&] {
      std::vector<std::string> out;
      for (const auto& entry : scriptLog()) {
        std::string script = entry.value("script", "");
        if (script.find("set URL of t to") != std::string::npos && script.find(c.tabWords) != std::string::npos)
          out.push_back(std::move(script));
      }
      return out;
    };
    ASSERT_TRUE(eventually([&] { return !redirects().empty(); }, 30s)) << "no redirect script was logged";
    for (const auto& script : redirects())
      EXPECT_NE(script.find(R"(is not "https://www.blocked.test/x?q=\" & (do shell script \"touch /tmp/pwned\") & \"" then)"),
                std::string::npos)
          << "the redirect script quotes the URL as one literal: " << script;
  }
  // The counts and the log reach their files a tick after the redirect.
  EXPECT_TRUE(eventually([&] { return domainCount("blocked.test") >= 2; }, 30s));
  EXPECT_TRUE(eventually([&] { return logCount("redirected a tab in Google Chrome") >= 1u; }, 30s));
  EXPECT_TRUE(eventually([&] { return logCount("redirected a tab in Safari") >= 1u; }, 30s));
  EXPECT_EQ(domainCount("blocked.test"), 2);  // once per tab
}

TEST_F(HelperE2E, ABrowserRefusingAutomationIsForceQuitAndHoldsBackTheAcknowledgement) {
  makeApp("Google Chrome.app", "com.google.Chrome", {"--scheme", "https"});
  const pid_t chrome = startApp("com.google.Chrome");
  ctl({"automation", "deny", "com.google.Chrome"});
  ctl({"tab", "set", "com.google.Chrome", "https://news.test/"});
  ctl({"front", "com.google.Chrome"});
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {}, {"blocked.test"});

  EXPECT_TRUE(eventually([&] { return !alive(chrome); }));
  EXPECT_GE(logCount("Automation denied for Google Chrome \xE2\x80\x94 blocking the whole browser"), 1u);
  EXPECT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }));
  EXPECT_EQ(appCount("com.google.Chrome"), 1);
  // The browser was never scripted.
  for (const auto& entry : scriptLog()) EXPECT_EQ(entry.value("script", "").find("set URL"), std::string::npos);

  // Started again in front: killed again, counted again (a new launch).
  const pid_t again = startApp("com.google.Chrome");
  ctl({"front", "com.google.Chrome"});
  EXPECT_TRUE(eventually([&] { return !alive(again); }));
  EXPECT_TRUE(eventually([&] { return appCount("com.google.Chrome") == 2; }));
}

TEST_F(HelperE2E, TheAutomationProbePromptsAndReportsEveryBrowser) {
  makeApp("Google Chrome.app", "com.google.Chrome", {"--scheme", "https"});
  startApp("com.google.Chrome");
  ctl({"automation", "answer", "com.google.Chrome", "grant"});
  startHelper();
  EXPECT_EQ(fileJson("AutomationStatus.json")["com.google.Chrome"], "undetermined");

  ASSERT_TRUE(blocking::request_automation({"com.google.Chrome", "x.y"}).has_value());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(support() / "AutomationProbe.json"); }));
  EXPECT_TRUE(eventually([&] { return fileJson("AutomationStatus.json")["com.google.Chrome"] == "granted"; }));
  json::Value status = fileJson("AutomationStatus.json");
  EXPECT_EQ(status.size(), 6u);
  EXPECT_EQ(status["com.apple.Safari"], "not-running");
  std::size_t probes = 0;
  for (const auto& entry : scriptLog()) probes += entry.value("script", "") == "tell application \"Google Chrome\" to count windows";
  EXPECT_EQ(probes, 1u);
  // The desktop program's reading of the states.
  EXPECT_EQ(blocking::automation_state(status, "com.google.Chrome"), "granted");
}


TEST_F(HelperE2E, TheBlockPageFollowsTheWebDomainSetting) {
  std::ofstream(support() / "Settings.json") << R"({"webDomain":"focus.example"})";
  makeApp("Google Chrome.app", "com.google.Chrome", {"--scheme", "https"});
  startApp("com.google.Chrome");
  ctl({"automation", "grant", "com.google.Chrome"});
  ctl({"tab", "set", "com.google.Chrome", "https://news.test/"});
  ctl({"front", "com.google.Chrome"});
  startHelper();
  // In allowlist mode every other host is sent to the block page, which itself stays allowed.
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {}, {"work.test"}, "allowlist");
  EXPECT_TRUE(eventually([&] { return ctl({"tab", "get", "com.google.Chrome"}) == "https://focus.example/blocked"; }));
  EXPECT_TRUE(eventually([&] { return acknowledged(*requested.requestedEpoch, 1); }));
  EXPECT_EQ(domainCount("news.test"), 1);
}

}  // namespace

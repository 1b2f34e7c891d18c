// The enforcer's web side on fakes: the front tab of the frontmost supported browser, redirects to
// the block page, browsers that refuse Automation, other applications in front, the web flags of
// the acknowledgement, the automation probe and AutomationStatus.json.
#include <gtest/gtest.h>

#include "enforcer_test_support.h"
#include "helper/browser_scripts.h"

namespace {

namespace fs = std::filesystem;
using helpertest::owner;
using helpertest::projection;
using platform::AppleEventDescriptor;
using platform::AppleScriptError;

// A browser's front tab as the scripted engine shows it. Read scripts answer the tab; a redirect
// script succeeds when it names the tab's current window, tab and URL (the tab did not change).
struct FrontTab {
  // The window and tab ids are compared as text inside the redirect script, so a test simulates a
  // tab switch by changing one of them after the read has been answered.
  std::string window = "1001";
  std::string tab = "7";
  std::string url;
  // Makes every script answer a missing value, redirects included, unless a failure is set, which
  // is checked first.
  bool noWindow = false;
  std::optional<AppleScriptError> failure;
  // Counts accepted redirects only; one that no longer matches the tab leaves this number alone.
  int redirects = 0;
};

// The handler keeps a reference to the tab, not a copy: tests edit the fields between ticks and
// the next script sees them, and the tab must live as long as scripts can run.
void scriptTab(helpertest::EnforcerFixture& f, FrontTab& t) {
  f.fakes.appleScript.handler = [&t](const std::string& source) -> std::expected<AppleEventDescriptor, AppleScriptError> {
    if (t.failure) return std::unexpected(*t.failure);
    if (t.noWindow) return AppleEventDescriptor::missingValue();
    // The kind of script is recognised by a fragment of its text. If the wording in BrowserScripts
    // changes without these fragments, the handler falls through to the missing value at its end
    // and the redirect tests fail.
    if (source.find("set URL of t to") != std::string::npos) {
      // Quoting uses the production function, so the guards looked for below are escaped exactly
      // as in the script under test. The fallback text stands in when a value has no quoted form.
      auto quoted = [](const std::string& s) { return helper::BrowserScripts::literal(s).value_or("?"); };
      // Window, tab and URL must all appear with their present values in the guards of the script.
      // One value changed since the read is enough to refuse the redirect.
      bool same = source.find("is not " + quoted(t.window) + " then") != std::string::npos &&
                  source.find("is not " + quoted(t.tab) + " then") != std::string::npos &&
                  source.find("(URL of t) is not " + quoted(t.url) + " then") != std::string::npos;
      // A stale redirect is an ordinary false answer, not a script error, so the enforcer has to
      // look at the result and not just at whether the script ran.
      if (!same) return AppleEventDescriptor::boolean(false);
      ++t.redirects;
      // Moving the tab to the block page lets the next tick read an allowed page. The address is
      // the default one and does not follow a changed web domain setting.
      t.url = "https://kelvane.app/blocked";
      return AppleEventDescriptor::boolean(true);
    }
    // The answer has the order window, tab, URL, which the enforcer relies on when it builds the
    // redirect from the read.
    if (source.find("return {(id of w as text)") != std::string::npos)
      return AppleEventDescriptor::list(
          {AppleEventDescriptor::text(t.window), AppleEventDescriptor::text(t.tab), AppleEventDescriptor::text(t.url)});
    return AppleEventDescriptor::missingValue();
  };
}

// Sets up one running browser in front with a scripted tab. The script handler in the base refers
// to the tab member here, so a copied fixture would still answer from the original's tab.
struct WebFixture : helpertest::EnforcerFixture {
  FrontTab tab;
  std::shared_ptr<platform::fake::ScriptedApplication> browser;

  // `domains` blocked by the projection in `mode`; `browserId` in front with Automation granted.
  explicit WebFixture(std::vector<std::string> domains, std::string mode = "blocklist",
                      std::string browserId = "com.google.Chrome") {
    // Generation 5 is the number the tests expect from appliedGeneration() once the web flag is
    // up. Later configurations in a test use a higher one.
    writeConfig(projection("e", 5, {owner("o", {}, std::move(domains), std::move(mode))}));
    build();
    // Process id 300 is repeated in the test that rebuilds the expected redirect script, so the
    // two have to change together.
    browser = fakes.workspace.addRunning(300, browserId);
    fakes.workspace.setFrontmost(browser);
    fakes.automation.statuses[browserId] = platform::automation_status::granted;
    scriptTab(*this, tab);
  }
  // Counts scripts, not occurrences: a script that contains the text twice still adds one.
  std::size_t scriptsContaining(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& s : fakes.appleScript.sources()) n += s.find(part) != std::string::npos;
    return n;
  }
};

// Acknowledging takes two ticks. The first reads a blocked page and sends the redirect, which
// holds the flag down; the second reads the block page and only then is the projection applied.
TEST(EnforcerWeb, ABlockedFrontTabIsRedirectedCountedOnceAndAcknowledgedOnTheNextTick) {
  WebFixture f({"blocked.test"});
  f.tab.url = "https://www.Blocked.test/watch?v=1";
  f.tick();
  EXPECT_EQ(f.tab.redirects, 1);
  EXPECT_EQ(f.tab.url, "https://kelvane.app/blocked");
  EXPECT_EQ(f.logCount("redirected a tab in Google Chrome"), 1u);
  EXPECT_FALSE(f.enforcer->projectionWebVerified());
  EXPECT_FALSE(f.enforcer->appliedProjection().has_value());
  // The statistics are on disk after the first tick already, without waiting for the
  // acknowledgement.
  EXPECT_EQ(f.fileJson("BlockStats.json")["domains"], (json::Value{{"blocked.test", 1}}));

  f.tick();  // the tab shows the block page now
  EXPECT_TRUE(f.enforcer->projectionWebVerified());
  EXPECT_EQ(f.enforcer->appliedGeneration(), 5u);
  EXPECT_EQ(f.enforcer->events().domains().at("blocked.test"), 1);
}

// Compares whole script texts for each supported browser, so a wrong application name or a
// Chromium script sent to Safari fails here.
TEST(EnforcerWeb, TheScriptsSentAreTheReadThenTheRedirectForThatTab) {
  struct Case {
    std::string browserId;
    std::string name;
    helper::BrowserScripts::Dialect dialect;
  };
  const Case cases[] = {
      {"com.google.Chrome", "Google Chrome", helper::BrowserScripts::Dialect::chromium},
      {"com.apple.Safari", "Safari", helper::BrowserScripts::Dialect::safari},
      {"company.thebrowser.Browser", "Arc", helper::BrowserScripts::Dialect::chromium},
      {"com.microsoft.edgemac", "Microsoft Edge", helper::BrowserScripts::Dialect::chromium},
      {"com.brave.Browser", "Brave Browser", helper::BrowserScripts::Dialect::chromium},
      {"com.operasoftware.Opera", "Opera", helper::BrowserScripts::Dialect::chromium},
  };
  for (const auto& c : cases) {
    WebFixture f({"blocked.test"}, "blocklist", c.browserId);
    // The quotes inside the URL have to be escaped in the redirect's guard; otherwise the script
    // would not match the tab.
    f.tab.url = "https://blocked.test/\"quoted\"";
    // Built before the tick, because the redirect overwrites the tab's URL and the expected script
    // must carry the one that was read.
    helper::BrowserTab read{{c.browserId, 300, f.tab.window, f.tab.tab}, f.tab.url};
    f.tick();
    // Comparing the complete list also proves that nothing else was sent: one read, then one
    // redirect.
    EXPECT_EQ(f.fakes.appleScript.sources(),
              (std::vector<std::string>{*helper::BrowserScripts::read(c.name, c.dialect),
                                        *helper::BrowserScripts::redirect(c.name, c.dialect, read,
                                                                          "https://kelvane.app/blocked")}))
        << c.name;
    EXPECT_EQ(f.tab.redirects, 1) << c.name;
  }
}

TEST(EnforcerWeb, TabChangedBetweenReadAndRedirectIsLeftAloneUntilTheNextRead) {
  WebFixture f({"blocked.test"});
  f.tab.url = "https://blocked.test/";
  // The user switches tab while the read answer is on its way: the redirect no longer matches.
  f.fakes.appleScript.handler = [&, inner = f.fakes.appleScript.handler](const std::string& source) mutable {
    // The former handler answers first, with tab 7, and only then does the tab become 8. The
    // redirect built from that answer therefore guards on 7 and is refused. The former handler was
    // captured before the assignment, so the wrapper does not call itself.
    auto answer = inner(source);
    if (source.find("return {(id of w") != std::string::npos) f.tab.tab = "8";
    return answer;
  };
  f.tick();
  EXPECT_EQ(f.tab.redirects, 0);
  EXPECT_EQ(f.logCount("redirected a tab in Google Chrome"), 0u);
  // A refused redirect must not count as a block, yet the page read in this tick was a blocked
  // one, so the web flag stays down as well.
  EXPECT_TRUE(f.enforcer->events().domains().empty());
  EXPECT_FALSE(f.enforcer->projectionWebVerified());
}

// A URL holding a control character cannot be put into the script's guard, so no redirect is sent
// at all. The tab still shows a blocked host, which is why nothing is counted and the flag stays
// down.
TEST(EnforcerWeb, AUrlThatCannotBeQuotedIsNeverRedirected) {
  WebFixture f({"blocked.test"});
  // The literal is split because the letter b is a hexadecimal digit: written together, the escape
  // would swallow it.
  f.tab.url = std::string("https://blocked.test/a\x1b" "b");
  f.tick();
  EXPECT_EQ(f.scriptsContaining("set URL of t to"), 0u);
  EXPECT_TRUE(f.enforcer->events().domains().empty());
  EXPECT_FALSE(f.enforcer->projectionWebVerified());
}

// A host written fully qualified, with its final dot, is the same host: blocked, counted under
// the same site; the block page written so is still the block page.
TEST(EnforcerWeb, AHostWithATrailingDotIsTheSameHost) {
  WebFixture f({"blocked.test"});
  f.tab.url = "https://www.Blocked.test./watch";
  f.tick();
  EXPECT_EQ(f.tab.redirects, 1);
  // Both the final dot and the www prefix are gone from the counted name, so the two spellings
  // share one entry.
  EXPECT_EQ(f.fileJson("BlockStats.json")["domains"], (json::Value{{"blocked.test", 1}}));

  WebFixture allow({"work.test"}, "allowlist");
  // The dot has to be ignored in the allowlist comparison and in the block page exemption alike;
  // if either missed it, the tab would be redirected.
  for (const char* url : {"https://docs.work.test./a", "https://kelvane.app./blocked"}) {
    allow.tab.url = url;
    allow.tick();
    EXPECT_EQ(allow.tab.redirects, 0) << url;
  }
  // A lone dot names no host: nothing to block, even in allowlist mode.
  allow.tab.url = "https://./x";
  allow.tick();
  EXPECT_EQ(allow.tab.redirects, 0);
}

// Which hosts are blocked, by source and mode; the product's web domain never is.
TEST(EnforcerWeb, HostDecisions) {
  struct Case {
    const char* what;
    std::vector<std::string> projectionDomains;
    std::string mode;
    helper::StringList sealDomains;
    helper::StringList scheduleDomains;
    std::string host;
    bool blocked;
  };
  const Case cases[] = {
      {"listed host", {"blocked.test"}, "blocklist", {}, {}, "blocked.test", true},
      {"sub-domain", {"blocked.test"}, "blocklist", {}, {}, "m.www.blocked.test", true},
      {"same letters without a dot", {"blocked.test"}, "blocklist", {}, {}, "notblocked.test", false},
      {"listed name inside a longer host", {"blocked.test"}, "blocklist", {}, {}, "blocked.test.example", false},
      {"allowlist: listed passes", {"work.test"}, "allowlist", {}, {}, "docs.work.test", false},
      {"allowlist: others blocked", {"work.test"}, "allowlist", {}, {}, "news.test", true},
      {"allowlist: block page passes", {"work.test"}, "allowlist", {}, {}, "kelvane.app", false},
      {"allowlist: block page sub-domain passes", {"work.test"}, "allowlist", {}, {}, "www.kelvane.app", false},
      {"seal domain", {}, "blocklist", {"sealed.test"}, {}, "www.sealed.test", true},
      {"seal blocks in allowlist mode too", {"sealed.test"}, "allowlist", {"sealed.test"}, {}, "sealed.test", true},
      {"schedule domain", {}, "blocklist", {}, {"sched.test"}, "sched.test", true},
      {"block page listed by every source", {"kelvane.app"}, "blocklist", {"kelvane.app"}, {"kelvane.app"}, "kelvane.app", false},
      {"a look-alike of the product domain", {"app"}, "blocklist", {}, {}, "notkelvane.app", true},
  };
  for (const auto& c : cases) {
    helpertest::EnforcerFixture f;
    f.writeConfig(projection("e", 1, {owner("o", {}, c.projectionDomains, c.mode)}));
    auto& e = f.build();
    // Seals and schedules are filled after the enforcer is built, so the decision has to consult
    // them when asked and not keep an earlier copy.
    f.seals->setDomains(c.sealDomains);
    f.schedules->setDomains(c.scheduleDomains);
    EXPECT_EQ(e.shouldBlockWeb(c.host), c.blocked) << c.what;
  }
}

// The exemption belongs to the configured domain alone. With focus.example set, kelvane.app is a
// host like any other and, missing from the allowlist, is blocked.
TEST(EnforcerWeb, TheWebDomainSettingMovesTheBlockPageAndItsExemption) {
  helpertest::EnforcerFixture f;
  f.env->webDomain = "focus.example";
  f.writeConfig(projection("e", 1, {owner("o", {}, {"work.test"}, "allowlist")}));
  auto& e = f.build();
  EXPECT_EQ(e.blockPage(), "https://focus.example/blocked");
  EXPECT_FALSE(e.shouldBlockWeb("focus.example"));
  EXPECT_TRUE(e.shouldBlockWeb("kelvane.app"));
}

TEST(EnforcerWeb, NothingBlockedOnTheWebRunsNoScriptAndForgetsPendingRedirects) {
  WebFixture f({"blocked.test"});
  f.tab.url = "https://blocked.test/";
  // A redirect is sent but never takes effect, so it stays pending.
  f.fakes.appleScript.handler = [&, inner = f.fakes.appleScript.handler](const std::string& source) mutable {
    auto answer = inner(source);
    // Puts the blocked URL back after each script, so the redirect reports success while the tab
    // never leaves the site.
    f.tab.url = "https://blocked.test/";
    return answer;
  };
  f.tick();
  ASSERT_EQ(f.enforcer->events().pending().size(), 1u);

  // The new generation blocks an application but no domain, which leaves the web side with nothing
  // to do.
  f.writeConfig(projection("e", 6, {owner("o", {"com.example.games"}, {})}));
  f.fakes.appleScript.clear();
  // The first tick has already asked for the Automation status, so the count is remembered and
  // compared; clearing the engine only empties the list of scripts.
  const std::size_t queries = f.fakes.automation.queries().size();
  f.tick();
  EXPECT_TRUE(f.fakes.appleScript.sources().empty());
  EXPECT_EQ(f.fakes.automation.queries().size(), queries);
  EXPECT_TRUE(f.enforcer->events().pending().empty());
  // With no domain blocked the flags go up without a look at the tab, so a projection of
  // applications only is never held back by a browser.
  EXPECT_TRUE(f.enforcer->projectionWebVerified());
  EXPECT_TRUE(f.enforcer->studyRoomWebVerified());
  EXPECT_EQ(f.enforcer->appliedGeneration(), 6u);
}

// What the front application and its tab make of the projection's web flag (domains blocked).
TEST(EnforcerWeb, WebVerificationByFrontApplication) {
  // Each case states whether the web flag may go up. While domains are blocked it starts down, and
  // a front tab that cannot be read leaves it there.
  struct Case {
    const char* what;
    std::string mode;
    std::function<void(WebFixture&)> arrange;
    bool verified;
  };
  // The same path keys the bundle information and is given to the running application; that is how
  // the enforcer finds the declared URL schemes.
  const fs::path viewer = "/Applications/Viewer.app";
  const Case cases[] = {
      {"tab on an allowed host", "blocklist", [](WebFixture& f) { f.tab.url = "https://news.test/"; }, true},
      {"tab without a host", "blocklist", [](WebFixture& f) { f.tab.url = "about:blank"; }, true},
      {"local file (empty host) in allowlist mode", "allowlist",
       [](WebFixture& f) { f.tab.url = "file:///Users/me/notes.html"; }, true},
      {"tab URL that is not a URL", "blocklist", [](WebFixture& f) { f.tab.url = "https://[::1/"; }, true},
      {"browser without a window keeps the starting value", "blocklist", [](WebFixture& f) { f.tab.noWindow = true; },
       false},
      {"allowlist with nothing readable", "allowlist", [](WebFixture& f) { f.tab.noWindow = true; }, false},
      {"script error keeps the starting value", "blocklist",
       [](WebFixture& f) { f.tab.failure = AppleScriptError{-1728, "Can't get window 1."}; }, false},
      {"no application in front", "blocklist", [](WebFixture& f) { f.fakes.workspace.setFrontmost(nullptr); }, true},
      {"front application without identifier", "blocklist",
       [](WebFixture& f) { f.fakes.workspace.setFrontmost(f.fakes.workspace.addRunning(9, std::nullopt)); }, true},
      {"unsupported app declaring https", "blocklist",
       [viewer](WebFixture& f) {
         // Upper case shows that schemes are compared without regard to case. An application that
         // opens https pages but cannot be scripted might show a blocked site, so the flag stays
         // down.
         f.fakes.bundleInfo.setUrlSchemes(viewer, {"viewer", "HTTPS"});
         f.fakes.workspace.setFrontmost(f.fakes.workspace.addRunning(9, "com.example.viewer", {}, viewer));
       },
       false},
      {"unsupported app with other schemes", "blocklist",
       [viewer](WebFixture& f) {
         // An application that declares no web scheme cannot hold the acknowledgement back.
         f.fakes.bundleInfo.setUrlSchemes(viewer, {"viewer"});
         f.fakes.workspace.setFrontmost(f.fakes.workspace.addRunning(9, "com.example.viewer", {}, viewer));
       },
       true},
      {"unsupported app whose bundle cannot be read", "blocklist",
       [](WebFixture& f) {
         // No bundle information exists for this path. That counts as declaring no web scheme, so
         // the flag still goes up.
         f.fakes.workspace.setFrontmost(f.fakes.workspace.addRunning(9, "com.example.viewer", {}, "/nowhere/X.app"));
       },
       true},
      {"unsupported app with a malformed scheme list", "blocklist",
       [viewer](WebFixture& f) {
         // One entry that is not a string spoils the whole list, so the https beside it does not
         // count.
         f.fakes.bundleInfo.bundles[viewer] = json::Value{{"CFBundleURLTypes", {{{"CFBundleURLSchemes", {"https", 3}}}}}};
         f.fakes.workspace.setFrontmost(f.fakes.workspace.addRunning(9, "com.example.viewer", {}, viewer));
       },
       true},
  };
  for (const auto& c : cases) {
    WebFixture f({"blocked.test"}, c.mode);
    // Set before the case's own arrangement, which may replace it. The host is allowed in
    // blocklist mode only, so the allowlist cases have to change or hide the tab.
    f.tab.url = "https://news.test/";
    c.arrange(f);
    f.tick();
    EXPECT_EQ(f.enforcer->projectionWebVerified(), c.verified) << c.what;
    // The projection holds nothing but domains, so whether it is applied depends on the web flag
    // alone.
    EXPECT_EQ(f.enforcer->appliedProjection().has_value(), c.verified) << c.what;
    // A doubtful front application may delay the acknowledgement but must not cause a redirect or
    // a forced quit.
    EXPECT_EQ(f.tab.redirects, 0) << c.what;
    EXPECT_EQ(f.browser->terminationRequests(), 0) << c.what;
  }
}

TEST(EnforcerWeb, ScriptErrorsAreLoggedWithTheErrorInformation) {
  WebFixture f({"blocked.test"});
  f.tab.failure = AppleScriptError{-1728, "Can't get window 1."};
  f.tick();
  // The whole text is pinned, quotes and closing semicolon included, and it must appear once for
  // the one failed read.
  EXPECT_EQ(f.logCount("AppleScript error: {NSAppleScriptErrorMessage = \"Can't get window 1.\"; "
                       "NSAppleScriptErrorNumber = -1728;}"),
            1u);
}

TEST(EnforcerWeb, ATabLeavingTheBlockedSiteForgetsItsPendingRedirect) {
  WebFixture f({"blocked.test"});
  f.tab.url = "https://blocked.test/";
  f.fakes.appleScript.handler = [&, inner = f.fakes.appleScript.handler](const std::string& source) mutable {
    auto answer = inner(source);
    f.tab.url = "https://blocked.test/";  // the redirect does not take
    return answer;
  };
  f.tick();
  ASSERT_EQ(f.enforcer->events().pending().size(), 1u);
  // Drops the wrapper that kept restoring the blocked URL; otherwise the change to the blank page
  // would be undone after the first script.
  f.fakes.appleScript.handler = nullptr;
  scriptTab(f, f.tab);
  f.tab.url = "about:blank";
  f.tick();
  // A page without a host also counts as leaving the site, so the pending entry goes even though
  // the block page was never seen.
  EXPECT_TRUE(f.enforcer->events().pending().empty());
}

TEST(EnforcerWeb, ABrowserRefusingAutomationIsForceQuitInstead) {
  WebFixture f({"blocked.test"});
  // Replaces the granted status that the fixture's constructor set.
  f.fakes.automation.statuses["com.google.Chrome"] = platform::automation_status::notPermitted;
  f.tick();
  EXPECT_EQ(f.browser->terminationRequests(), 1);
  // The escaped bytes are the UTF-8 form of the dash in the log line.
  EXPECT_EQ(f.logCount("Automation denied for Google Chrome \xE2\x80\x94 blocking the whole browser"), 1u);
  EXPECT_EQ(f.logCount("force-terminating com.google.Chrome"), 1u);
  // The permission is looked at before anything is sent, so a refusing browser gets no script at
  // all.
  EXPECT_TRUE(f.fakes.appleScript.sources().empty());
  // Still running in front this tick: nothing is acknowledged.
  EXPECT_FALSE(f.enforcer->projectionWebVerified());
  EXPECT_FALSE(f.enforcer->appliedProjection().has_value());

  // It survives the request and stays in front: hit again, logged again, counted once.
  f.browser->survive_termination = true;
  f.fakes.workspace.turn();
  f.tick();
  EXPECT_EQ(f.browser->terminationRequests(), 2);
  EXPECT_EQ(f.logCount("Automation denied for Google Chrome \xE2\x80\x94 blocking the whole browser"), 2u);
  EXPECT_EQ(f.enforcer->events().apps().at("com.google.Chrome"), 1);

  // Once it is gone nothing holds the acknowledgement back.
  f.browser->end();
  f.fakes.workspace.turn();
  f.tick();
  EXPECT_TRUE(f.enforcer->projectionWebVerified());
  EXPECT_EQ(f.enforcer->appliedGeneration(), 5u);
}

// Only an explicit refusal leads to a forced quit. Undecided, not running and a bare number the
// enforcer has no name for all still go on to the read.
TEST(EnforcerWeb, OtherPermissionStatesStillReadTheTab) {
  for (std::int32_t status : {platform::automation_status::wouldRequireConsent,
                              platform::automation_status::targetNotRunning, std::int32_t{-50}}) {
    WebFixture f({"blocked.test"});
    f.fakes.automation.statuses["com.google.Chrome"] = status;
    f.tab.url = "https://blocked.test/";
    f.tick();
    EXPECT_EQ(f.browser->terminationRequests(), 0) << status;
    EXPECT_EQ(f.tab.redirects, 1) << status;
  }
}

// ---- automation probe and status ----

TEST(EnforcerAutomation, StatusListsEverySupportedBrowserCompactAndSorted) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  // Edge and Arc are left out here and take the fallback set below, which becomes not-running. The
  // -1 matches no known state and is written as unknown.
  f.fakes.automation.statuses = {{"com.apple.Safari", platform::automation_status::granted},
                                 {"com.google.Chrome", platform::automation_status::notPermitted},
                                 {"com.brave.Browser", platform::automation_status::wouldRequireConsent},
                                 {"com.operasoftware.Opera", -1}};
  f.fakes.automation.fallback = platform::automation_status::targetNotRunning;
  e.writeAutomationStatus();
  // The raw bytes are compared and not parsed JSON, because parsing would hide a change in key
  // order or spacing.
  EXPECT_EQ(helper::readFile(f.support / "AutomationStatus.json").value(),
            R"({"com.apple.Safari":"granted","com.brave.Browser":"undetermined","com.google.Chrome":"denied",)"
            R"("com.microsoft.edgemac":"not-running","com.operasoftware.Opera":"unknown",)"
            R"("company.thebrowser.Browser":"not-running"})");
}

TEST(EnforcerAutomation, AProbeAsksListedBrowsersOnceAndIsConsumed) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  helpertest::FakePlatform& p = f.fakes;
  // The temporary stream closes at the end of the statement, so the probe is complete on disk
  // before it is processed.
  std::ofstream(f.support / "AutomationProbe.json") << R"(["com.google.Chrome","x.y","com.apple.Safari"])";
  p.automation.statuses["com.google.Chrome"] = platform::automation_status::granted;
  e.processProbes();
  // Scripts follow the order of the probe, not the sorted order of the status file, and the
  // unsupported identifier is skipped without stopping the rest.
  EXPECT_EQ(p.appleScript.sources(), (std::vector<std::string>{"tell application \"Google Chrome\" to count windows",
                                                               "tell application \"Safari\" to count windows"}));
  // Removing the file is what makes a probe run once: the second call finds nothing and the number
  // of scripts stays at two.
  EXPECT_FALSE(fs::exists(f.support / "AutomationProbe.json"));
  EXPECT_EQ(f.fileJson("AutomationStatus.json")["com.google.Chrome"], "granted");
  e.processProbes();
  EXPECT_EQ(p.appleScript.sources().size(), 2u);
}

TEST(EnforcerAutomation, AnEmptyProbeStillRewritesTheStatus) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  std::ofstream(f.support / "AutomationProbe.json") << "[]";
  e.processProbes();
  EXPECT_FALSE(fs::exists(f.support / "AutomationProbe.json"));
  // One entry for each supported browser, although the probe named none.
  EXPECT_EQ(f.fileJson("AutomationStatus.json").size(), 6u);
}

TEST(EnforcerAutomation, AnInvalidProbeStaysAndPromptsNothing) {
  // An object, a list with a number in it, an unclosed list and a bare string. A single bad entry
  // rejects the whole list, so Chrome is not asked even where it is named correctly.
  for (const char* text : {R"({"com.google.Chrome":1})", R"(["com.google.Chrome",1])", "[\"com.google.Chrome\"",
                           "\"com.google.Chrome\""}) {
    helpertest::EnforcerFixture f;
    auto& e = f.build();
    std::ofstream(f.support / "AutomationProbe.json") << text;
    e.processProbes();
    EXPECT_TRUE(f.fakes.appleScript.sources().empty()) << text;
    // A rejected probe is left in place and no status is written, so nobody can take it for an
    // answered one.
    EXPECT_TRUE(fs::exists(f.support / "AutomationProbe.json")) << text;
    EXPECT_FALSE(fs::exists(f.support / "AutomationStatus.json")) << text;
  }
}

}  // namespace

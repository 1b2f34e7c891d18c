// The scripting bridge of the simulated Mac with real browser processes: consent and its prompt,
// targets that do not run or do not script, the tab-state file, and the script log.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/macsim/browser_state.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/layout.h"
#include "platform/macsim/scripting_bridge.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsim::Consent;
namespace err = macsim::script_error;

// These tests run small AppleScript programs through the bridge and check both the answer and what
// is left on disk. Each test has its own root folder, and the consent records, the tab-state file
// and the script log kept for that root are what the test and the bridge share. A test writes
// consent and tabs with macsim's own update functions, runs a script, then loads the files again
// to see its effect. The target has to be running before consent matters, so the tests that expect
// a script to run spawn Chrome first. This script, used by all of them, changes nothing.
const std::string kChromeRead =
    "tell application \"Google Chrome\"\n"
    "  if (count windows) is 0 then return missing value\n"
    "  set w to front window\n"
    "  set t to active tab of w\n"
    "  return {(id of w as text), (id of t as text), URL of t}\n"
    "end tell";

class ScriptingBridgeTest : public macsimtest::SimulatedMac {
 protected:
  void SetUp() override {
    // Being overridden, the base SetUp does not run by itself; it creates the Applications folder
    // of this test's root.
    SimulatedMac::SetUp();
    chrome = makeBundle(applications(), "Google Chrome", "com.google.Chrome", {"http", "https"});
    notes = makeBundle(applications(), "Notes", "com.example.notes");
  }

  // Replaces the records instead of adding to them: both maps are cleared first, so nullopt means
  // "no entry" and an answer the bridge recorded in an earlier case cannot leak into the next. A
  // failed assertion in here leaves only this helper, and the test goes on.
  void setConsent(std::optional<Consent> consent, std::optional<Consent> answer) {
    ASSERT_TRUE(macsim::updateConsent(root(), [&](macsim::ConsentRecords& r) -> std::expected<bool, std::string> {
      r.consent.clear();
      r.promptAnswers.clear();
      if (consent) r.consent["com.google.Chrome"] = *consent;
      if (answer) r.promptAnswers["com.google.Chrome"] = *answer;
      return true;
    }));
  }

  // Loads the records anew on every call, so it sees what the bridge stored while the last script
  // ran. An id without an entry counts as Undetermined.
  Consent recordedConsent() { return macsim::loadConsent(root())->consentFor("com.google.Chrome"); }

  // The log holds one JSON value per line with the newest last, so back() on the result is the
  // entry of the latest script.
  std::vector<json::Value> logEntries() {
    std::ifstream in(macsim::scriptLogFile(root()));
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse_strict(line));
    return out;
  }

  // Built before SetUp runs, but after the base class with its temporary root, so root() is
  // already valid here. The folders are passed as a function and not as a fixed list.
  macsim::ScriptingBridge bridge{root(), [this] { return std::vector<fs::path>{applications()}; }};
  fs::path chrome, notes;
};

// One browser process serves all the cases; only the consent records change between them. A
// recorded decision is final, and the prompt answer counts only while consent is undetermined,
// when it also becomes the recorded consent.
TEST_F(ScriptingBridgeTest, ConsentAndThePromptAnswerDecideWhetherTheScriptRuns) {
  spawn(executableOf(chrome));
  struct Case {
    const char* what;
    std::optional<Consent> consent;
    std::optional<Consent> answer;
    int error;  // 0: the script runs
    Consent after;
    bool prompted;
  };
  // The denied case has a Granted answer waiting, which shows that a recorded refusal is neither
  // asked about again nor overturned. With neither consent nor answer the script fails, and the
  // record stays Undetermined.
  const std::vector<Case> cases = {
      {"granted", Consent::Granted, std::nullopt, 0, Consent::Granted, false},
      {"denied", Consent::Denied, Consent::Granted, err::kNotAuthorized, Consent::Denied, false},
      {"undetermined, prompt unanswered", std::nullopt, std::nullopt, err::kConsentRequired, Consent::Undetermined, true},
      {"undetermined, user allows", std::nullopt, Consent::Granted, 0, Consent::Granted, true},
      {"undetermined, user refuses", std::nullopt, Consent::Denied, err::kNotAuthorized, Consent::Denied, true},
  };
  for (const auto& c : cases) {
    setConsent(c.consent, c.answer);
    auto result = bridge.execute(kChromeRead);
    if (c.error == 0) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message;
      // No tab state was written for Chrome, so the script counts 0 windows and takes its first
      // return.
      EXPECT_EQ(*result, macsim::ScriptValue{macsim::MissingValue{}}) << c.what << " (no window yet)";
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().number, c.error) << c.what;
    }
    EXPECT_EQ(recordedConsent(), c.after) << c.what;
    // Checked for refused scripts too, so a script that never ran must still leave a log entry.
    EXPECT_EQ(logEntries().back()["prompted"], c.prompted) << c.what;
  }
}

TEST_F(ScriptingBridgeTest, ThePermissionQueryReportsConsentWithoutPrompting) {
  // Asked before the spawn below: a target that is not running is reported as such, whatever its
  // consent.
  EXPECT_EQ(bridge.determinePermission("com.google.Chrome"), err::kApplicationNotRunning);
  spawn(executableOf(chrome));
  const std::vector<std::pair<std::optional<Consent>, int>> cases = {
      {Consent::Granted, 0}, {Consent::Denied, err::kNotAuthorized}, {std::nullopt, err::kConsentRequired}};
  for (const auto& [consent, status] : cases) {
    setConsent(consent, Consent::Granted);  // a prompt answer that must not be used
    EXPECT_EQ(bridge.determinePermission("com.google.Chrome"), status);
  }
  // The last case left consent unset with a Granted answer waiting. Had the query used that
  // answer, the record would now say Granted.
  EXPECT_EQ(recordedConsent(), Consent::Undetermined);
}

TEST_F(ScriptingBridgeTest, TargetsThatDoNotRunOrDoNotScriptTabsFail) {
  // Consent is granted up front so that the first failure can only come from the missing process.
  setConsent(Consent::Granted, std::nullopt);
  auto notRunning = bridge.execute(kChromeRead);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().number, err::kApplicationNotRunning);

  spawn(executableOf(notes));
  // setConsent wrote an entry for Chrome alone. Notes has none, yet the error is kNotUnderstood
  // and not kConsentRequired.
  auto notABrowser = bridge.execute("tell application \"Notes\" to count windows");
  ASSERT_FALSE(notABrowser);
  EXPECT_EQ(notABrowser.error().number, err::kNotUnderstood);
}

TEST_F(ScriptingBridgeTest, ScriptsActOnTheTabStateFileAndAreAllLogged) {
  spawn(executableOf(chrome));
  setConsent(Consent::Granted, std::nullopt);
  ASSERT_TRUE(macsim::updateBrowserState(root(), "com.google.Chrome",
                                         [](macsim::BrowserState& s) -> std::expected<bool, std::string> {
                                           // Window id 7, active tab 1, and one tab with id 9. The
                                           // active tab is a position counted from 1, not a tab
                                           // id.
                                           s.windows.push_back({7, 1, {{9, "https://www.blocked.test/a"}}});
                                           return true;
                                         }));
  // The script compares window id, tab id and URL again before it writes, so a tab that moved on
  // since it was read is left alone and the answer is false. Here 7, 9 and the URL all match, so
  // it reaches the set and returns true.
  const std::string redirect =
      "tell application \"Google Chrome\"\n"
      "  if (count windows) is 0 then return false\n"
      "  set w to front window\n"
      "  if (id of w as text) is not \"7\" then return false\n"
      "  set t to active tab of w\n"
      "  if (id of t as text) is not \"9\" then return false\n"
      "  if (URL of t) is not \"https://www.blocked.test/a\" then return false\n"
      "  set URL of t to \"https://kelvane.test/blocked\"\n"
      "  return true\n"
      "end tell";
  const std::string broken = "tell application \"Google Chrome\"\n  do shell script \"x\"\nend tell";

  auto read = bridge.execute(kChromeRead);
  ASSERT_TRUE(read);
  auto changed = bridge.execute(redirect);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, macsim::ScriptValue{true});
  // The shell command is a syntax error to the bridge, even inside a tell block for a browser with
  // consent.
  EXPECT_FALSE(bridge.execute(broken));

  auto state = macsim::loadBrowserState(root(), "com.google.Chrome");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->windows.at(0).tabs.at(0).url, "https://kelvane.test/blocked");

  auto log = logEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["script"], kChromeRead);
  EXPECT_EQ(log[0]["bundleId"], "com.google.Chrome");
  // The log keeps the result as text. The script converts both ids with "as text", hence the
  // quotes around 7 and 9.
  EXPECT_EQ(log[0]["result"], "{\"7\", \"9\", \"https://www.blocked.test/a\"}");
  EXPECT_EQ(log[1]["script"], redirect);
  EXPECT_EQ(log[1]["result"], "true");
  EXPECT_EQ(log[2]["script"], broken);
  EXPECT_EQ(log[2]["error"], err::kSyntax);
}

// The bridge keeps what it read from files that stayed unchanged for a while; a change to either
// file is still seen by the very next script.
TEST_F(ScriptingBridgeTest, FilesThatHadSettledAreReadAfreshOnceChanged) {
  spawn(executableOf(chrome));
  setConsent(Consent::Granted, std::nullopt);
  // Assigns the whole window list, so a second call replaces the tab of the first and the ids stay
  // 7 and 9.
  auto showTab = [&](const std::string& url) {
    ASSERT_TRUE(macsim::updateBrowserState(root(), "com.google.Chrome",
                                           [&](macsim::BrowserState& s) -> std::expected<bool, std::string> {
                                             s.windows = {{7, 1, {{9, url}}}};
                                             return true;
                                           }));
  };
  showTab("https://first.test/");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // both files settle
  // Asked twice, so that the second round can be answered from what the bridge kept in the first;
  // both must give the same result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bridge.determinePermission("com.google.Chrome"), 0);
    auto read = bridge.execute(kChromeRead);
    ASSERT_TRUE(read);
    EXPECT_EQ(macsim::describe(*read), "{\"7\", \"9\", \"https://first.test/\"}");
  }

  // No pause follows this change. A bridge still relying on the kept records would answer 0 and
  // run the script.
  setConsent(Consent::Denied, std::nullopt);
  EXPECT_EQ(bridge.determinePermission("com.google.Chrome"), err::kNotAuthorized);
  auto refused = bridge.execute(kChromeRead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number, err::kNotAuthorized);

  // Now both files change before one script, which needs the new consent to run at all and the new
  // tab state to return the second URL.
  setConsent(Consent::Granted, std::nullopt);
  showTab("https://second.test/");
  auto read = bridge.execute(kChromeRead);
  ASSERT_TRUE(read);
  EXPECT_EQ(macsim::describe(*read), "{\"7\", \"9\", \"https://second.test/\"}");
}

}  // namespace

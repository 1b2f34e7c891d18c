// The page's own data in the real window: what the user made is there after the program restarts,
// older versions' records left in local storage are carried over or cleaned up at the next start
// (once), and an account switch removes the account's keys and nothing else. Driven through the
// page's test handle, present because the program runs with its test control socket.
#include <gtest/gtest.h>

#include <algorithm>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

// One test starts the program three times on the same home folder, so each start reads what the
// one before left in local storage. The first run fills the page's stores and plants records in
// the old formats, the second checks what became of them and keeps a snapshot, and the third must
// match that snapshot before the account's data is wiped. The order is fixed: each run has to end
// fully before the next one opens the same storage.
class LocalDataE2E : public testing::Test {
 protected:
  // The home is the same for each run, which is what lets data carry over; the name alone tells
  // the runs apart.
  Program::Options options(const std::string& name) { return Program::Options{tmp.path() / "home", true, out.path(), name}; }

  // Waits for the web engine as well as the program, because the next start uses the same storage
  // and must not overlap with the old one.
  static void stop(Program& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
    EXPECT_TRUE(app.wait_web_engine_gone(30s));
  }
  // Everything the stores hold, and the keys in local storage.
  static Json snapshot(Program& app) {
    // The keys are sorted so that two snapshots can be compared whole, whatever order local
    // storage lists them in.
    return app.eval(R"JS(
      const s = window.__KELVANE_TEST__.stores;
      return {
        lists: s.blocklists.getState().lists,
        presets: s.presets.getState().presets,
        schedule: s.schedules.getState().schedulesSnapshot(),
        runs: s.focusRuns.getState().runs,
        records: s.insights.getState().records,
        onboarding: { submitted: s.onboarding.getState().submitted, unverifiedUserId: s.onboarding.getState().unverifiedUserId },
        keys: Object.keys(localStorage).sort(),
      };)JS");
  }
  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(LocalDataE2E, DataSurvivesRestartsAndOlderRecordsAreCarriedOverOnce) {
  // Declared outside the blocks because the page makes up the id in the first run and the second
  // run checks it. Each block's end destroys its Program before the next is started.
  std::string work_id;
  {
    Program first(options("first"));
    first.wait_rendered();
    // The new list's id ties the records together: the run and event e1 point to it, while e2
    // names a list that does not exist. The run ends six hours from now, so it is still under way
    // at the later starts. The old schedule is a bare array, without the state and version wrapper
    // the old onboarding record has.
    const Json made = first.eval(R"JS(
      const s = window.__KELVANE_TEST__.stores;
      const chip = (label) => ({ label, fg: '#000', hasIcon: false, chipBg: '#fff' });
      const base = { count: '', bg: '#fff', fg: '#000', color: 'sand', domains: [] };
      const work = s.blocklists.getState().add({ ...base, name: 'Work', label: 'W', apps: [chip('S')], bundleIds: ['com.slack'] });
      // A sample list of older versions, never changed and used by nothing: gone at the next start.
      s.blocklists.getState().add({ ...base, name: 'Night Mode', label: 'N', apps: ['Yt', 'N', 'Dc'].map(chip) });
      s.presets.getState().add({ category: 'Sleep', title: 'Wind down', start: '22:00', end: '23:00', allDay: false, tagBg: '#ede3f0', tagFg: '#8a6b96' });
      const now = Date.now();
      s.focusRuns.getState().start({ presetId: 'p', name: 'Wind down', apps: ['com.slack'], domains: [], hard: false, blId: work.id, startedAt: now, endsAt: now + 6 * 3600000 });
      s.insights.getState().record({ id: 'h1', startedAt: now - 7200000, endedAt: now - 3600000, plannedMin: 60, actualMin: 60, completed: true });
      // Records of older versions, which had no v2 onboarding record (the onboarding on screen has
      // just begun one).
      localStorage.removeItem('kelvane.onboarding.v2');
      localStorage.setItem('kelvane.onboarding.v1', JSON.stringify({ state: { submitted: true, unverifiedUserId: 'u-old', answers: { displayName: 'Old' } }, version: 0 }));
      localStorage.setItem('kelvane.schedules.v1', JSON.stringify([
        { id: 'e1', title: 'Mornings', bl: work.id, hard: false, day: 1, start: 540, end: 600 },
        { id: 'e2', title: 'Deleted list', bl: 'gone', hard: false, day: 2, start: 540, end: 600 },
      ]));
      return { work: work.id };)JS");
    work_id = made["work"].get<std::string>();
    EXPECT_EQ(console_errors(first), Json::array());
    stop(first);
  }
  Json kept;
  {
    Program second(options("second"));
    second.wait_rendered();
    kept = snapshot(second);
    // Two lists were added and one is left. This is an assertion because the next line indexes the
    // first entry.
    ASSERT_EQ(kept["lists"].size(), 1u) << kept;
    EXPECT_EQ(kept["lists"][0]["id"], work_id);
    // Four presets come with the page, and the added one follows them at index 4.
    EXPECT_EQ(kept["presets"].size(), 5u);
    EXPECT_EQ(kept["presets"][4]["title"], "Wind down");
    EXPECT_EQ(kept["runs"].size(), 1u);
    EXPECT_EQ(kept["records"].size(), 1u);
    // Of the two old events, e2 is dropped because its list is gone.
    ASSERT_EQ(kept["schedule"]["events"].size(), 1u) << kept;
    EXPECT_EQ(kept["schedule"]["events"][0]["id"], "e1");
    // The old array holds no such flag, so a carried-over schedule starts out active.
    EXPECT_EQ(kept["schedule"]["active"], true);
    EXPECT_EQ(kept["onboarding"], (Json{{"submitted", true}, {"unverifiedUserId", "u-old"}}));
    const Json keys = kept["keys"];
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "kelvane.onboarding.v1"), 0) << keys;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "kelvane.schedules.v1"), 0) << keys;
    // A change after the migration is what the next start sees, not the old record again.
    second.eval("window.__KELVANE_TEST__.stores.schedules.getState().setActive(false)");
    EXPECT_EQ(console_errors(second), Json::array());
    stop(second);
  }
  {
    Program third(options("third"));
    third.wait_rendered();
    Json again = snapshot(third);
    // Converting the old record again would have made this true, as it was in the second run.
    EXPECT_EQ(again["schedule"]["active"], false);
    // Undoes the one deliberate change, so the comparison below covers everything else, the
    // storage keys included.
    again["schedule"]["active"] = true;
    EXPECT_EQ(again, kept);

    // Another account signs in: the account's keys go, the page's own settings stay.
    const Json after = third.eval(R"JS(
      localStorage.setItem('kelvane.lastUserId.v1', 'user-a');
      localStorage.setItem('kelvane.lang.v1', 'en');
      window.__KELVANE_TEST__.stores.wipeAccountData();
      const s = window.__KELVANE_TEST__.stores;
      const accountKeys = ['kelvane.blocklists.v2', 'kelvane.famous.v2', 'kelvane.session.v1', 'kelvane.session.v2',
        'kelvane.focus-invites.v1', 'kelvane.focus-runs.v1', 'kelvane.insights.v1', 'kelvane.schedules.v2',
        'kelvane.schedules.v1', 'kelvane.protection.v1', 'kelvane_focus_sounds_v1', 'kelvane.onboarding.v2',
        'kelvane.onboarding.v1'];
      const keys = Object.keys(localStorage);
      return {
        left: keys.filter((k) => accountKeys.includes(k)),
        kept: ['kelvane.lastUserId.v1', 'kelvane.lang.v1', 'kelvane.deviceIdentity.v2'].filter((k) => keys.includes(k)).length,
        lists: s.blocklists.getState().lists.length,
        presets: s.presets.getState().presets.map((p) => p.title),
        runs: s.focusRuns.getState().runs.length,
        records: s.insights.getState().records.length,
      };)JS");
    // The keys are read in the same script as the wipe, so a store that wrote its record back
    // while being reset would show up here.
    EXPECT_EQ(after["left"], Json::array()) << after;
    // Two of these keys were set just before the wipe; the device identity was already there.
    EXPECT_EQ(after["kept"], 3) << after;
    EXPECT_EQ(after["lists"], 0);
    EXPECT_EQ(after["runs"], 0);
    EXPECT_EQ(after["records"], 0);
    // Presets go back to the four the page starts with instead of to none, and the user's own is
    // gone.
    EXPECT_EQ(after["presets"], (Json{"Study time", "Digital detox", "Decompress", "Time for myself"}));
    EXPECT_EQ(console_errors(third), Json::array());
  }
}

}  // namespace

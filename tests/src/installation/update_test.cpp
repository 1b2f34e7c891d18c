// The update loop's decisions with a manual clock and a scripted updater: when it checks, when it
// installs, how it backs off, the marker it leaves for the next start, how that start reads it,
// and how the helper is restarted on the new build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fstream>
#include <iterator>

#include "blocking/hardlock.h"
#include "installation/update/update.h"
#include "platform/input_file.h"
#include "src/blocking/fake_helper.h"
#include "platform/fake/fake_app_service.h"
#include "platform/fake/fake_system_tool.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using update::Offer;
using std::chrono::milliseconds;

// Times here are milliseconds, so this can be added straight to marker stamps and `retry_at` and
// passed to `advanceMs`.
constexpr std::int64_t kMinute = 60'000;

// The feed and the install, as the test scripts them. Checks answer from `offers` (the last one
// repeats); every call is counted.
struct FakeFeed {
  // Must never be empty, because `FakeUpdater::check` reads the front without testing. The default
  // single entry is a successful check that finds no update, which is different from an error.
  std::deque<std::expected<std::optional<Offer>, std::string>> offers{std::optional<Offer>{}};
  std::expected<void, std::string> install_result;
  std::optional<std::string> build_error;
  int checks = 0, installs = 0, builds = 0;

  // Replaces the whole script instead of appending, so from here on each check finds this version
  // until a test sets something else.
  void offer(const std::string& version) { offers = {std::optional<Offer>(Offer{version, "https://x/a", "sig"})}; }
};

class FakeUpdater final : public update::Updater {
 public:
  explicit FakeUpdater(FakeFeed& f) : f_(f) {}
  std::expected<std::optional<Offer>, std::string> check() override {
    ++f_.checks;
    // Copied before the pop, which would destroy the entry. The last entry stays in place, so two
    // scripted answers serve any number of checks: the first once, the second from then on.
    auto answer = f_.offers.front();
    if (f_.offers.size() > 1) f_.offers.pop_front();
    return answer;
  }
  std::expected<void, std::string> download_and_install(const Offer&) override {
    ++f_.installs;
    return f_.install_result;
  }

 private:
  // A reference, since `build_updater` makes a new updater per call while the script position and
  // the counters have to outlive each one.
  FakeFeed& f_;
};

class UpdateLogicTest : public testing::Test {
 public:
  // Public because the local updater in the download-marker test calls it through a fixture
  // reference. A missing file cannot be opened and reads as an empty string, which the reconcile
  // test uses to show that no marker was written.
  std::string marker_bytes() const {
    std::ifstream in(tmp.path() / "UpdateState.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 protected:
  UpdateLogicTest() {
    // The callbacks capture the fixture and read its fields when called, so a test can flip
    // `enforced`, `visible` or the feed between ticks without building a new environment. Tests
    // that need other behaviour assign over single callbacks.
    env = std::make_unique<update::Env>(update::Env{
        .clock = clock,
        .sleep = [this](milliseconds update::Timings::*which) {
          // `which` is a pointer to a member of `Timings`, so the duration is looked up at the
          // moment of the sleep and the caller can be told apart below.
          const milliseconds d = state.timings().*which;
          // Time passes only here or when a test moves the clock itself. No real waiting happens,
          // and a 10-second announcement shifts later timestamps by exactly 10,000.
          clock.advanceMs(d.count());
          // Puts the start of a block inside the announcement, after the user was notified and
          // before the install, which is the gap the postponing test needs.
          if (which == &update::Timings::announce && block_during_announcement) enforced = true;
        },
        .timings = [this] { return state.timings(); },
        .build_updater = [this]() -> std::expected<std::unique_ptr<update::Updater>, std::string> {
          ++feed.builds;
          if (feed.build_error) return std::unexpected(*feed.build_error);
          return std::make_unique<FakeUpdater>(feed);
        },
        .enforcing = [this] { return enforced; },
        .notify = [this](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
          notes.emplace_back(std::string(title) + " | " + std::string(body));
          return {};
        },
        .main_visible = [this] { return visible; },
        .emit = [this](const json::Ordered& s) { events.push_back(s); },
        .restart = [this] {
          // Unlike a real restart this returns, so the code after the request runs on and the test
          // can look at the state it leaves.
          ++restarts;
          return std::string("restart recorded");
        },
        .exiting = [] { return false; },
        .marker_path = [this] { return std::optional<fs::path>(tmp.path() / "UpdateState.json"); },
        .version = "0.2.16",
    });
  }

  // One minute tick: the loop's evaluation, then its sleep.
  void tick() {
    // Evaluation comes before the sleep, so the first tick runs at minute 0 and the fourth at
    // minute 3. That is why tests run four ticks to reach an install that needs three quiet
    // minutes.
    update::evaluate(*env, state);
    env->sleep(&update::Timings::tick);
  }
  // Returns a copy taken under the lock, so assertions never hold the mutex while `evaluate` needs
  // it.
  update::Inner inner() {
    std::lock_guard lock(state.mutex);
    return state.inner;
  }

  testsupport::TempDir tmp;
  platform::fake::ManualClock clock{1'800'000'000'000};
  update::UpdateState state;
  FakeFeed feed;
  bool enforced = false, visible = true, block_during_announcement = false;
  int restarts = 0;
  std::vector<std::string> notes;
  std::vector<json::Ordered> events;
  // Declared last so that it is destroyed first, before the fields its callbacks refer to.
  std::unique_ptr<update::Env> env;
};

TEST_F(UpdateLogicTest, TheFirstQuietTickChecksAndInstallsOnlyAfterThreeQuietMinutesAndTheAnnouncement) {
  feed.offer("0.2.17");
  const std::int64_t start = clock.wallNs() / 1'000'000;
  tick();
  EXPECT_EQ(feed.checks, 1);
  EXPECT_EQ(inner().stage, "available");
  EXPECT_EQ(inner().available, "0.2.17");
  // The check's events: checking, then available; always blockedBySession false.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"current":"0.2.16","stage":"checking","available":null,"error":null,"blockedBySession":false})");
  EXPECT_EQ(events[1]["stage"], "available");

  tick();
  tick();
  EXPECT_EQ(feed.installs, 0) << "two quiet minutes are not enough";
  EXPECT_TRUE(notes.empty());
  // Set before the installing tick, because the marker records the window's visibility at that
  // time for the next start to restore.
  visible = false;
  tick();  // three minutes since the quiet period began: re-check, announce, install
  // One check from the first tick and one re-check just before installing. The re-check adds no
  // event of its own, so the stage list below holds a single "checking".
  EXPECT_EQ(feed.checks, 2);
  EXPECT_EQ(feed.installs, 1);
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Updating Kelvane to 0.2.17 | It only takes a moment — Kelvane will reopen exactly as you left it.");
  std::vector<std::string> stages;
  for (const auto& e : events) stages.push_back(e["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "available", "downloading", "installing"}));
  // Written after the install, 3 minutes and the 10-second announcement after the quiet start.
  EXPECT_EQ(marker_bytes(), fmt::format("{{\n  \"stage\": \"installing\",\n  \"to\": \"0.2.17\",\n  \"atMs\": {},\n"
                                        "  \"fails\": 0,\n  \"wasVisible\": false,\n  \"restarting\": true\n}}",
                                        start + 3 * kMinute + 10'000));
  // The flag stays set after a successful install, since the process is expected to be replaced.
  // It is what keeps the next tick from checking again.
  EXPECT_TRUE(inner().installing);
  tick();
  EXPECT_EQ(feed.checks, 2) << "ticks stay idle while installing";
}

TEST_F(UpdateLogicTest, TheDownloadMarkerIsWrittenBeforeTheInstall) {
  feed.offer("0.2.17");
  feed.install_result = std::unexpected(std::string("x"));
  std::string seen;
  // The scripted install reads the marker as it stood when the download began.
  struct Peek final : update::Updater {
    UpdateLogicTest& t;
    std::string& seen;
    Peek(UpdateLogicTest& test, std::string& s) : t(test), seen(s) {}
    // Answers both the first check and the re-check with the same offer, so this test doesn't use
    // the feed's script.
    std::expected<std::optional<Offer>, std::string> check() override { return Offer{"0.2.17", "u", "s"}; }
    std::expected<void, std::string> download_and_install(const Offer&) override {
      // This is the only moment when the marker on disk can be seen in its in-between state, since
      // the failure returned next makes the loop overwrite it.
      seen = t.marker_bytes();
      return std::unexpected(std::string("disk full"));
    }
  };
  env->build_updater = [&]() -> std::expected<std::unique_ptr<update::Updater>, std::string> {
    return std::make_unique<Peek>(*this, seen);
  };
  const std::int64_t start = clock.wallNs() / 1'000'000;
  for (int i = 0; i < 4; ++i) tick();
  // `restarting` is still false here and turns true only once the install has succeeded. A start
  // that finds this form therefore knows the restart was never asked for.
  EXPECT_EQ(seen, fmt::format("{{\n  \"stage\": \"installing\",\n  \"to\": \"0.2.17\",\n  \"atMs\": {},\n"
                              "  \"fails\": 0,\n  \"wasVisible\": true,\n  \"restarting\": false\n}}",
                              start + 3 * kMinute + 10'000));
  // A failure clears the version and both flags and raises `fails` from 0 to 1. The stamp equals
  // the one above because the scripted install doesn't advance the clock.
  EXPECT_EQ(marker_bytes(), fmt::format("{{\n  \"stage\": \"failed\",\n  \"to\": \"\",\n  \"atMs\": {},\n"
                                        "  \"fails\": 1,\n  \"wasVisible\": false,\n  \"restarting\": false\n}}",
                                        start + 3 * kMinute + 10'000));
  EXPECT_EQ(inner().stage, "error");
  EXPECT_EQ(inner().error, "download/install failed: disk full");
  // Cleared on failure, otherwise later ticks would stay idle and no retry could happen.
  EXPECT_FALSE(inner().installing);
}

// A quit that comes while the update installs, after it installed, or while its restart is asked
// for: no restart happens, nothing counts as a failure, and the marker tells the next start what
// is really there (the old build with the marker as it was, or the new build to finish).
TEST_F(UpdateLogicTest, AQuitIsNeverRestartedOverNorCountedAsAFailure) {
  // Starts with two earlier failures so that both mistakes would show: counting the quit would
  // give 3, and resetting the marker would give 0.
  const update::Marker earlier{"failed", "", 5, 2, false, false};
  struct Case {
    const char* what;
    bool installed;          // the install succeeds
    bool quit_in_install;    // the quit comes while it runs
    bool restart_refused;    // the restart answers that the quit came first
    int restarts;
    update::Marker left;     // `atMs` of 0 stands for "now"
  } cases[] = {
      {"quit stops the install", false, true, false, 0, earlier},
      {"quit after the swap", true, true, false, 0, {"installing", "0.2.17", 0, 2, true, false}},
      {"quit at the restart", true, false, true, 1, {"installing", "0.2.17", 0, 2, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    update::write_marker(*env, earlier);
    bool quitting = false;
    // The cases share one fixture, so the loop state is reset for each. Otherwise `installing`,
    // left set by one case, would keep the next from doing anything.
    state.inner = update::Inner{};
    restarts = 0;
    feed.offer("0.2.17");
    feed.install_result = c.installed ? std::expected<void, std::string>{}
                                      : std::unexpected(std::string("the update was stopped"));
    struct Quitting final : update::Updater {
      FakeFeed& f;
      bool& quitting;
      bool quit;
      Quitting(FakeFeed& feed_, bool& q, bool at_install) : f(feed_), quitting(q), quit(at_install) {}
      std::expected<std::optional<Offer>, std::string> check() override {
        ++f.checks;
        return f.offers.front();
      }
      std::expected<void, std::string> download_and_install(const Offer&) override {
        ++f.installs;
        // The quit is raised before the result is returned, so the loop already sees `exiting` as
        // true when it handles either a stopped or a finished install.
        if (quit) quitting = true;
        return f.install_result;
      }
    };
    env->build_updater = [&]() -> std::expected<std::unique_ptr<update::Updater>, std::string> {
      return std::make_unique<Quitting>(feed, quitting, c.quit_in_install);
    };
    env->exiting = [&] { return quitting; };
    env->restart = [&] {
      // Counts requests, including refused ones. The "quit at the restart" case therefore expects
      // 1 although no restart takes place.
      ++restarts;
      return c.restart_refused ? std::string(update::kRestartQuit) : std::string("restart recorded");
    };
    for (int i = 0; i < 4; ++i) {
      update::evaluate(*env, state);
      clock.advanceMs(kMinute);
    }
    EXPECT_EQ(restarts, c.restarts);
    update::Marker left = update::read_marker(*env);
    // The time is masked only where the table says "now". The first case keeps its stamp of 5, so
    // there the earlier marker is compared in full.
    if (c.left.atMs == 0) left.atMs = 0;
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(inner().retry_at, 0u) << "no back-off";
    EXPECT_NE(inner().stage, "error");
    // Once the quit has begun, nothing starts again.
    const int installs = feed.installs, checks = feed.checks;
    const std::string marker = marker_bytes();
    // Needed for the third case, where the restart answered that a quit had come but the flag was
    // never raised.
    quitting = true;
    // With this flag cleared and `last_check` at 0 a check would be due, which leaves `exiting` as
    // the reason why nothing happens.
    state.inner.installing = false;
    state.inner.last_check = 0;
    update::evaluate(*env, state);
    EXPECT_EQ(marker_bytes(), marker);
    EXPECT_EQ(feed.installs, installs);
    EXPECT_EQ(feed.checks, checks);
  }
}

TEST_F(UpdateLogicTest, EnforcementHoldsTheUpdateBackAndABlockDuringTheAnnouncementPostponesIt) {
  feed.offer("0.2.17");
  enforced = true;
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(feed.checks, 0) << "nothing is even checked while a block is live";
  enforced = false;
  tick();  // a new quiet period: checks at once
  EXPECT_EQ(feed.checks, 1);
  block_during_announcement = true;
  // The third of these ticks falls three minutes into the quiet period. It re-checks, announces,
  // and then finds the block that began during the announcement sleep.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(feed.installs, 0);
  EXPECT_EQ(inner().stage, "available");
  // Zero means no quiet period is running. The minutes gathered before the block are lost and
  // don't count towards the next install.
  EXPECT_EQ(inner().quiet_since, 0u);
  block_during_announcement = false;
  tick();  // still enforced: nothing
  enforced = false;
  tick();  // quiet again: checks, and the three minutes start over
  // The first check, the re-check before the postponed install, and this one. The last check is
  // only about two minutes old, so a new quiet period checks at once and doesn't wait for the
  // usual fifteen minutes.
  EXPECT_EQ(feed.checks, 3);
  tick();
  tick();
  EXPECT_EQ(feed.installs, 0);
  // The fourth tick of the new quiet period, at minute 3 again.
  tick();
  EXPECT_EQ(feed.installs, 1);
}

// An adopted schedule window the helper holds keeps the update back; after a restart of the
// machine with no helper running, nothing is enforced and the update check runs.
TEST_F(UpdateLogicTest, AHeldAdoptedWindowWaitsButNotOnAHelperThatIsGone) {
  testsupport::FakeHelper h;
  h.clock.setBootSession("boot-1");
  h.write("AdoptedLocks.json",
          R"({"version":1,"locks":[{"instanceId":"sch.b.1","label":"L","kind":"schedule","apps":[],"domains":[],)"
          R"("sealedAtMs":1799999000000,"endsAtMs":1800036000000}]})");
  // The verdict belongs to the same boot session as the clock. Its 36,000,000 ms are ten hours,
  // the same distance as from the fixture's start time to `endsAtMs`.
  h.write("HardLockVerdicts.json", R"({"version":1,"bootSession":"boot-1","continuousMs":1000000,)"
                                   R"("seals":{"sch.b.1":{"held":true,"remainingMs":36000000}}})");
  h.heartbeat(500);
  // Replaces the plain flag with the real decision over the helper's files, so this test covers
  // how the two work together.
  env->enforcing = [&h] { return hardlock::seals_enforced(h.machine()); };
  feed.offer("0.2.17");
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(feed.checks, 0) << "the adopted window holds the update";

  // The three changes together make up a machine restart: another boot session than the one in the
  // verdict, a continuous clock that starts low again (30 seconds against the recorded 1,000
  // seconds), and no running helper. The files themselves stay as they were.
  h.clock.setBootSession("boot-2");
  h.clock.setContinuousMs(30'000);
  h.running.clear();
  tick();
  EXPECT_EQ(feed.checks, 1) << "no helper after the restart: the check runs";
}

TEST_F(UpdateLogicTest, AWithdrawnOfferGoesBackToIdleWithoutAnEvent) {
  // The first check gets the offer, and the re-check on the fourth tick finds that it is gone.
  feed.offers = {std::optional<Offer>(Offer{"0.2.17", "u", "s"}), std::optional<Offer>{}};
  for (int i = 0; i < 3; ++i) tick();
  // Counted just before the re-check, so the later comparison covers only what the withdrawal
  // itself emits.
  const auto before = events.size();
  tick();
  EXPECT_EQ(inner().stage, "idle");
  EXPECT_EQ(inner().available, std::nullopt);
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(feed.installs, 0);
}

TEST_F(UpdateLogicTest, FailuresBackOffExponentiallyUpToTwelveHoursAndTheManualCheckLiftsIt) {
  feed.offer("0.2.17");
  feed.install_result = std::unexpected(std::string("broken archive"));
  for (int i = 0; i < 3; ++i) tick();
  // Three ticks have run at minutes 0, 1 and 2 and left the clock at minute 3. `evaluate` is
  // called directly from here, since the sleep in `tick` would blur the exact times.
  std::uint64_t t0 = update::now_ms(clock);
  update::evaluate(*env, state);
  ASSERT_EQ(feed.installs, 1);
  // Measured from the failure, after the 10-second announcement.
  EXPECT_EQ(inner().retry_at, t0 + 10'000 + 2 * kMinute);
  // Ticks inside the back-off do nothing at all.
  clock.setWallMs(static_cast<std::int64_t>(inner().retry_at) - 1);
  state.inner.last_check = 0;
  update::evaluate(*env, state);
  EXPECT_EQ(feed.checks, 2);
  // The wait is two to the power of the failure count, in minutes: the second failure gives 4 and
  // the ninth 512. The tenth would give 1024 and is cut to 720, which is twelve hours.
  const std::uint64_t expected_minutes[] = {4, 8, 16, 32, 64, 128, 256, 512, 720, 720};
  for (std::uint64_t minutes : expected_minutes) {
    // Exactly at `retry_at` the next attempt is allowed. The quiet period has been running all
    // along, so this single evaluation goes from the check through the announcement to the failing
    // install.
    clock.setWallMs(static_cast<std::int64_t>(inner().retry_at));
    state.inner.last_check = 0;  // a check is due, which finds the offer again
    t0 = update::now_ms(clock);
    update::evaluate(*env, state);
    EXPECT_EQ(inner().retry_at, t0 + 10'000 + minutes * kMinute) << minutes;
  }
  // One failure before the loop and ten inside it. The count lives in the marker and so survives a
  // restart of the app.
  EXPECT_EQ(update::read_marker(*env).fails, 11u);
  // The manual check lifts the back-off (the command body does this under the lock).
  state.inner.retry_at = 0;
  update::check_now(*env, state);
  EXPECT_EQ(inner().stage, "available");
  feed.install_result = {};
  update::evaluate(*env, state);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateLogicTest, ACheckErrorIsShownAndRetriedAfterFifteenMinutesWithoutBackOff) {
  feed.offers = {std::unexpected(std::string("the update feed answered HTTP 500"))};
  tick();
  EXPECT_EQ(inner().stage, "error");
  EXPECT_EQ(inner().error, "the update feed answered HTTP 500");
  EXPECT_EQ(inner().retry_at, 0u);
  EXPECT_EQ(update::read_marker(*env), update::Marker{}) << "a check error is no failed attempt";
  // The failed check ran at minute 0, and these ticks cover minutes 1 to 14. The next one, at
  // minute 15, is the first that may check again.
  for (int i = 0; i < 14; ++i) tick();
  EXPECT_EQ(feed.checks, 1);
  tick();
  EXPECT_EQ(feed.checks, 2) << "fifteen minutes after the last check";
  // A build failure is a check error too.
  feed.build_error = "no update signing key is configured";
  update::check_now(*env, state);
  EXPECT_EQ(inner().error, "no update signing key is configured");
  EXPECT_EQ(inner().retry_at, 0u);
}

TEST_F(UpdateLogicTest, AReCheckErrorBacksOff) {
  // The same kind of error is treated differently by position. On a first check it is only shown,
  // but on the re-check before an install it counts as a failed attempt, with back-off and a
  // "failed" marker.
  feed.offers = {std::optional<Offer>(Offer{"0.2.17", "u", "s"}), std::unexpected(std::string("timeout"))};
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(inner().error, "re-check failed: timeout");
  EXPECT_NE(inner().retry_at, 0u);
  EXPECT_EQ(update::read_marker(*env).stage, "failed");
}

TEST_F(UpdateLogicTest, SnapshotCarriesTheBlockedFlagOnlyWhereAsked) {
  // `enforced` is false here and the result still says true, so the flag comes from the argument
  // and not from the current blocking state.
  EXPECT_EQ(update::snapshot(*env, state, true).dump(),
            R"({"current":"0.2.16","stage":"idle","available":null,"error":null,"blockedBySession":true})");
}

// ---- the marker and the next start ----

TEST(UpdateMarker, ReadsLenientlyButNeverHalfOfARepeatedKey) {
  // Each field differs from its default, so a field that the parser drops can't go unnoticed.
  const update::Marker full{"installing", "0.2.17", 5, 2, true, true};
  // The rows set the parser's limits. Unknown object keys are ignored and missing ones take their
  // defaults. An array is read by position and may be short but not too long. A repeated key, a
  // wrong type, or a negative or fractional number discards the whole marker, even if `stage` was
  // readable.
  struct Case {
    const char* text;
    update::Marker expected;
  } cases[] = {
      {R"({"stage":"installing","to":"0.2.17","atMs":5,"fails":2,"wasVisible":true,"restarting":true})", full},
      {R"({"stage":"installing","to":"0.2.17","atMs":5,"fails":2,"wasVisible":true,"restarting":true,"extra":[1]})", full},
      {R"(["installing","0.2.17",5,2,true,true])", full},
      {R"(["installing","0.2.17"])", {"installing", "0.2.17", 0, 0, false, false}},
      {R"({"stage":"done"})", {"done", "", 0, 0, false, false}},
      {R"({"stage":"installing","stage":"done"})", {}},
      {R"(["installing","0.2.17",5,2,true,true,7])", {}},
      {R"({"stage":"installing","atMs":-1})", {}},
      {R"({"stage":"installing","atMs":1.5})", {}},
      {R"({"stage":1})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(update::parse_marker(c.text), c.expected) << c.text;
  // What the writer produces must be read back unchanged, because one build writes the marker and
  // the next one reads it.
  EXPECT_EQ(update::parse_marker(update::marker_text(full)), full);
}

// The environment's version is 0.2.16, so a marker with that `to` means the update took, and
// 0.2.17 means the old build is still running.
class ReconcileTest : public UpdateLogicTest {
 protected:
  void marker(const update::Marker& m) { update::write_marker(*env, m); }
  std::uint64_t now() { return update::now_ms(clock); }
};

TEST_F(ReconcileTest, TheNextStartFinishesCountsOrLeavesTheMarker) {
  struct Case {
    const char* what;
    update::Marker marker;
    bool hidden, just_updated;
    std::optional<update::Marker> after;  // none: unchanged
    std::size_t notes;
  };
  // Read once for the whole table, which works because `reconcile` doesn't move the clock.
  const std::uint64_t n = now();
  const update::Marker done{"done", "", 0, 0, false, false};
  // Both age limits are tested on either side. A hidden start needs a marker younger than 120,000
  // ms, so 119,999 hides and 120,000 doesn't. An unfinished install younger than 600,000 ms is
  // left alone, and at 600,000 it becomes a failure, with `fails` going from 1 to 2. A stamp in
  // the future counts as recent, where a plain unsigned subtraction would wrap to a huge age.
  const Case cases[] = {
      {"took, hidden restart just now", {"installing", "0.2.16", n - 119'999, 3, false, true}, true, true, done, 1},
      {"took, restart too old to hide", {"installing", "0.2.16", n - 120'000, 3, false, true}, false, true, done, 1},
      {"took, the window was visible", {"installing", "0.2.16", n, 0, true, true}, false, true, done, 1},
      {"took, never asked to restart", {"installing", "0.2.16", n, 0, false, false}, false, true, done, 1},
      {"took, a marker from the future", {"installing", "0.2.16", n + 999'999, 0, false, true}, true, true, done, 1},
      {"same version, recent", {"installing", "0.2.17", n - 599'999, 1, false, true}, false, false, std::nullopt, 0},
      {"same version, old", {"installing", "0.2.17", n - 600'000, 1, false, true}, false, false,
       update::Marker{"failed", "", n, 2, false, false}, 0},
      {"no version, old", {"installing", "", 1, 0, false, false}, false, false, update::Marker{"failed", "", n, 1, false, false}, 0},
      {"failed is left alone", {"failed", "", 1, 4, false, false}, false, false, std::nullopt, 0},
      {"done is left alone", done, false, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    marker(c.marker);
    notes.clear();
    const auto r = update::reconcile(*env);
    EXPECT_EQ(r.start_hidden, c.hidden) << c.what;
    EXPECT_EQ(r.just_updated, c.just_updated) << c.what;
    EXPECT_EQ(update::read_marker(*env), c.after.value_or(c.marker)) << c.what;
    // An assertion that stops the test, because `notes[0]` below must exist.
    ASSERT_EQ(notes.size(), c.notes) << c.what;
    if (c.notes) {
      EXPECT_EQ(notes[0], "Kelvane updated | You're now on version 0.2.16.");
    }
  }
  // Each case wrote a marker, so the file has to go before the start without one can be tested.
  fs::remove(tmp.path() / "UpdateState.json");
  EXPECT_FALSE(update::reconcile(*env).just_updated) << "no marker";
  EXPECT_EQ(marker_bytes(), "") << "and none is written";
  // A folder where the marker goes is no marker either, not a failure to start.
  fs::create_directory(tmp.path() / "UpdateState.json");
  EXPECT_EQ(update::read_marker(*env), update::Marker{});
  EXPECT_FALSE(update::reconcile(*env).just_updated);
  fs::remove(tmp.path() / "UpdateState.json");
  // Fixes the exact text: field order, two-space indent, zero values written out, and no newline
  // at the end.
  EXPECT_EQ(update::marker_text(done), "{\n  \"stage\": \"done\",\n  \"to\": \"\",\n  \"atMs\": 0,\n  \"fails\": 0,\n"
                                       "  \"wasVisible\": false,\n  \"restarting\": false\n}");
}

TEST(UpdateTimings, TheTestControlChangesOnlyNamedTimings) {
  // The JSON names carry an "Ms" suffix that the fields lack, which is why "tick" is refused
  // further down. An unknown name or a negative value fails the whole call, so a misspelt setting
  // can't pass unnoticed.
  auto t = update::timings_from_json(update::Timings{}, json::Value{{"tickMs", 500}, {"quietMs", 2000}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tick, milliseconds(500));
  EXPECT_EQ(t->quiet, milliseconds(2000));
  EXPECT_EQ(t->announce, milliseconds(10'000));
  EXPECT_FALSE(update::timings_from_json(update::Timings{}, json::Value{{"tick", 5}}));
  EXPECT_FALSE(update::timings_from_json(update::Timings{}, json::Value{{"tickMs", -5}}));
}

TEST(UpdateTimings, ALoopSleepIsMeasuredAgainWhenTheTimingsChange) {
  update::UpdateState state;
  // Atomic because the sleeping thread writes it and the test thread reads it.
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    state.sleep_for(&update::Timings::tick);  // one minute by default
    woke = true;
  });
  update::Timings t;
  t.tick = milliseconds(0);
  // Works in either order. If the thread already sleeps, the change has to wake it. If it hasn't
  // started, it reads the zero duration. Without the wake-up the join below would last the full
  // minute.
  state.set_timings(t);
  sleeper.join();
  EXPECT_TRUE(woke);
}

// ---- the helper refresh ----

class RefreshTest : public testing::Test {
 protected:
  // Tools and service are fakes, but the sleep is real, because one test waits for an actual child
  // process to end and a manual clock wouldn't give it time to.
  persistence::Machine machine() {
    return persistence::Machine{
        .tools = tools,
        .app_service = service,
        .probe = [] { return blocking::HelperProbe{.alive = true, .version = std::nullopt}; },
        .heartbeat_pid = [this] { return heartbeat; },
        .sleep = [](milliseconds d) { std::this_thread::sleep_for(d); },
        .executable = []() -> std::expected<fs::path, std::string> { return fs::path("/Applications/Kelvane.app/Contents/MacOS/kelvane"); },
        .locate_helper = [this] { return std::optional<fs::path>(home.path() / "kelvane-helper"); },
        .version = "0.2.17",
        .self_pid = ::getpid(),
        .timings = {.bootstrap_step = milliseconds(0), .bootstrap_tries = 1, .check_interval = milliseconds(10),
                    .confirm_checks = 1000, .install_checks = 1},
    };
  }
  void SetUp() override {
    std::ofstream(home.path() / "kelvane-helper") << "helper";
    // The user id ends up in the launchd domain, so "501" here becomes the "gui/501/" target
    // expected below.
    tools.on("id", [](auto&) { return platform::fake::FakeSystemTool::exited(0, "501\n"); });
    tools.on("launchctl", [this](const std::vector<std::string>& args) {
      // `print` is the query for a running job. With `job_pid` set it succeeds and names a pid,
      // otherwise it exits with 113. Other verbs succeed.
      if (args[0] == "print") return platform::fake::FakeSystemTool::exited(job_pid ? 0 : 113, job_pid ? "\tpid = 4242\n" : "");
      return platform::fake::FakeSystemTool::exited(0);
    });
  }
  std::vector<std::string> launchctl_verbs() const {
    std::vector<std::string> verbs;
    for (const auto& c : tools.calls()) {
      // Keeps the `-k` because it makes the difference between starting a job and killing the
      // running one first.
      if (c.tool == "launchctl") verbs.push_back(c.args[0] + (c.args.size() > 1 && c.args[1] == "-k" ? " -k" : ""));
    }
    return verbs;
  }

  testsupport::TempDir home;
  // Points HOME at the temporary folder, so agents are looked up and written there and not in the
  // account of whoever runs the tests. It must be declared after `home`, whose path it uses.
  testsupport::ScopedEnv env_home{"HOME", home.path().string()};
  platform::fake::FakeSystemTool tools;
  platform::fake::FakeAppService service;
  bool job_pid = false;
  std::optional<std::uint32_t> heartbeat;
};

TEST_F(RefreshTest, NothingIsRestartedWhileSomethingIsEnforced) {
  service.statuses = {platform::kAppServiceEnabled};
  job_pid = true;
  update::refresh_helper([] { return true; }, machine());
  // Not even the `print` query is made, so enforcement is decided before anything is asked of the
  // system.
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(RefreshTest, TheBackgroundItemsJobIsKilledAndStartedAgain) {
  service.statuses = {platform::kAppServiceEnabled};
  job_pid = true;
  update::refresh_helper([] { return false; }, machine());
  EXPECT_EQ(launchctl_verbs(), (std::vector<std::string>{"print", "kickstart -k"}));
  const auto calls = tools.calls();
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"kickstart", "-k", "gui/501/in.kelvane.desktop.agent"}));
  EXPECT_FALSE(fs::exists(home.path() / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist"))
      << "no legacy agent is written beside the background item";
}

TEST_F(RefreshTest, TheLegacyAgentIsWrittenAndBootstrappedAgain) {
  service.statuses = {platform::kAppServiceRequiresApproval};
  fs::create_directories(home.path() / "Library" / "LaunchAgents");
  // The old file is what marks this as an installation with a legacy agent. The last test has no
  // such file and must not gain an agent.
  std::ofstream(home.path() / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist") << "old";
  update::refresh_helper([] { return false; }, machine());
  const auto verbs = launchctl_verbs();
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "bootstrap"), verbs.end());
  EXPECT_EQ(std::find(verbs.begin(), verbs.end(), "kickstart -k"), verbs.end());
}

TEST_F(RefreshTest, ADirectlyStartedHelperIsStoppedForTheNewStart) {
  // A child that plays the old helper: it ends on SIGTERM.
  const pid_t child = ::fork();
  // The child never returns into the test. SIGTERM ends it inside `pause`, and `_exit` skips the
  // exit handlers and buffered output copied from the parent.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The heartbeat's pid is the only trace of this helper, as there is neither a launchd job nor an
  // agent file.
  heartbeat = static_cast<std::uint32_t>(child);
  update::refresh_helper([] { return false; }, machine());
  // The refresh returns once the old helper has ended: reaped, or its main thread a zombie.
  const std::string stat = platform::readProcFile("/proc/" + std::to_string(child) + "/stat").value_or("");
  // The state letter follows the process name in parentheses. The name may itself contain a
  // parenthesis, so the search goes for the last one.
  const auto name_end = stat.rfind(')');
  EXPECT_TRUE(stat.empty() || (name_end != std::string::npos && stat.substr(name_end + 1, 3) == " Z "))
      << "the refresh returned while the old helper ran: " << stat;
  // Reaped by the refresh while it waited, or here once it is gone: its main thread may be a
  // zombie a moment before the process can be reaped, while another of its threads (the
  // sanitizer's, in a sanitized build) still exits.
  int status = 0;
  pid_t r = 0;
  // Doesn't block, so a helper that never ends fails the test after about 30 seconds (3000 times
  // 10 ms) and doesn't hang it.
  for (int i = 0; i < 3000 && (r = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // -1 means there is no child left to wait for, as the refresh has already reaped it. Otherwise
  // the signal is checked, to prove that it was stopped by SIGTERM and didn't exit by itself. A 0
  // means the wait ran out.
  EXPECT_TRUE(r == -1 || (r == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << r;
  // Valid only after the reaping above, since signal 0 still succeeds on a zombie.
  EXPECT_EQ(::kill(child, 0), -1) << "the old helper is gone";
  const auto verbs = launchctl_verbs();
  EXPECT_EQ(std::find(verbs.begin(), verbs.end(), "bootstrap"), verbs.end()) << "no agent is written";
}

}  // namespace

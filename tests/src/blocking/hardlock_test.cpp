#include "blocking/hardlock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>

#include "contracts/golden.h"
#include "contracts/release_cases.h"
#include "fake_helper.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace fs = std::filesystem;
using hardlock::HardLock;
using hardlock::SealFile;
using platform::fake::ManualClock;

namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr double kHour = 3'600'000;
constexpr double kMin = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A seal with a label and kind that tests rarely care about, adjusted by chained calls.
struct Seal {
  HardLock l;
  Seal(std::string id, double sealed, double ends) {
    l.instanceId = std::move(id);
    l.label = "Focus";
    l.kind = "manual";
    l.sealedAtMs = sealed;
    l.endsAtMs = ends;
  }
  Seal& apps(std::vector<std::string> v) { l.apps = std::move(v); return *this; }
  Seal& domains(std::vector<std::string> v) { l.domains = std::move(v); return *this; }
  Seal& label(std::string v) { l.label = std::move(v); return *this; }
  Seal& kind(std::string v) { l.kind = std::move(v); return *this; }
  Seal& suspend(double v) { l.suspendUntilMs = v; return *this; }
  Seal& pause(double base, double started, double until) {
    l.pauseAdjustment = hardlock::PauseAdjustment{base, started, until, {}, {}, false};
    return *this;
  }
  Seal& ended() { l.pauseAdjustment->ended = true; return *this; }
  Seal& untaken(double v) { l.untakenBreakMs = v; return *this; }
  operator HardLock() const { return l; }  // NOLINT: rows read better without a call
};

std::string describe(const std::vector<HardLock>& locks) {
  SealFile f;
  f.locks = locks;
  return hardlock::encode_seal_file(f).value_or("<not encodable>");
}

// HOME in a temporary folder, so the support directory is private to the test.
class HardLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path support() const { return home_.path() / "Library" / "Application Support" / "in.kelvane.desktop"; }
  fs::path sealFile() const { return support() / "HardLocks.json"; }
  void SetUp() override { fs::create_directories(support()); }
  void writeHelperState(std::string_view text) { spit(support() / "HardLockState.json", text); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(support())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// (stored, requested, now) → written: every merge rule, through the real file.
TEST_F(HardLockTest, MergeRulesTable) {
  struct Case {
    const char* name;
    std::vector<HardLock> stored;
    std::vector<HardLock> incoming;
    double now;
    std::vector<HardLock> want;
    double unlockedAt = 0;
    std::map<std::string, double> released = {};
    std::string verdicts = "";  // HardLockVerdicts.json as the helper writes it
    std::vector<std::string> wantEnded = {};
  };
  const double n = 9'000'000;  // "now" of most rows
  const Case cases[] = {
      {"new seal; own ids dropped in any case",
       {},
       {Seal("a", 8e6, 1e7).apps({"com.x", "IN.KELVANE.DESKTOP.HELPER", "in.kelvane.desktop"}).domains({"x.com"})},
       n,
       {Seal("a", 8e6, 1e7).apps({"com.x"}).domains({"x.com"})}},
      {"new seal ending 20 h after sealing is capped to 12 h",
       {},
       {Seal("a", 8e6, 8e6 + 20 * kHour)},
       n,
       {Seal("a", 8e6, 8e6 + 12 * kHour)}},
      {"new seal whose capped end is not after now is not added",
       {},
       {Seal("a", 1e6, n)},
       n,
       {}},
      {"known seal with an end before now is still merged; its end stays",
       {Seal("a", 1e6, 5e6).apps({"com.x"}).label("Old").kind("run")},
       {Seal("a", 1e6, 4e6).apps({"com.y", "com.x"}).domains({"d.com"}).label("New").kind("manual")},
       n,
       {Seal("a", 1e6, 5e6).apps({"com.x", "com.y"}).domains({"d.com"}).label("New").kind("manual")}},
      {"lists grow in stored order, stored own ids dropped, none removed",
       {Seal("a", 8e6, 1e7).apps({"com.b", "in.kelvane.desktop.x", "com.a"}).domains({"b.com"})},
       {Seal("a", 8e6, 1e7).apps({"com.c", "com.a", "com.c"}).domains({})},
       n,
       {Seal("a", 8e6, 1e7).apps({"com.b", "com.a", "com.c"}).domains({"b.com"})}},
      {"an earlier end leaves the stored end",
       {Seal("a", 8e6, 1.2e7)},
       {Seal("a", 8e6, 1e7)},
       n,
       {Seal("a", 8e6, 1.2e7)}},
      {"known seal capped from the stored sealing time, whatever the page sends",
       {Seal("a", 8e6, 1e7)},
       {Seal("a", 8.5e6, 8e6 + 20 * kHour)},
       n,
       {Seal("a", 8e6, 8e6 + 12 * kHour)}},
      {"sealed exactly 5 minutes ahead is accepted",
       {},
       {Seal("a", n + 300'000, n + kHour)},
       n,
       {Seal("a", n + 300'000, n + kHour)}},
      {"sealed 5 minutes and 1 ms ahead is refused; the stored seal stays as it was",
       {Seal("a", 8e6, 1e7).apps({"com.x"})},
       {Seal("a", n + 300'001, n + kHour).apps({"com.y"})},
       n,
       {Seal("a", 8e6, 1e7).apps({"com.x"})}},
      {"the time of an unlock refuses nothing: only ids are released",
       {Seal("a", 8e6, 1e7)},
       {Seal("a", 8e6, 1.1e7).label("changed"), Seal("old", 7e6, 1e7)},
       n,
       {Seal("a", 8e6, 1.1e7).label("changed"), Seal("old", 7e6, 1e7)},
       /*unlockedAt=*/8e6},
      {"a released id is refused however old the entry",
       {},
       {Seal("a", 8e6, 1e7), Seal("b", 8e6, 1e7)},
       n,
       {Seal("b", 8e6, 1e7)},
       0,
       {{"a", 1.0}}},
      {"suspension clipped to 30 minutes ahead",
       {},
       {Seal("a", 8e6, n + 5 * kHour).suspend(n + 2 * kHour)},
       n,
       {Seal("a", 8e6, n + 5 * kHour).suspend(n + 1'800'000)}},
      {"suspension clipped to the end",
       {Seal("a", 8e6, n + 10 * kMin)},
       {Seal("a", 8e6, n + 10 * kMin).suspend(n + 20 * kMin)},
       n,
       {Seal("a", 8e6, n + 10 * kMin).suspend(n + 10 * kMin)}},
      {"suspension at now is not kept; a merge without one removes it",
       {Seal("a", 8e6, 1e7).suspend(n + 1000), Seal("b", 8e6, 1e7).suspend(n + 1000)},
       {Seal("a", 8e6, 1e7).suspend(n), Seal("b", 8e6, 1e7)},
       n,
       {Seal("a", 8e6, 1e7), Seal("b", 8e6, 1e7)}},
      {"pause recorded",
       {Seal("a", 8e6, 9.7e6)},
       {Seal("a", 8e6, 1e7).suspend(9.3e6)},
       9e6,
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)}},
      {"a pause the page ends early keeps its extension in the end, for the helper to give back; the record stays, ended",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 9.75e6)},
       9.1e6,
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended().untaken(2.5e5)}},
      {"the page reading nothing of its break taken (its clock set back) shortens nothing",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 9.7e6)},
       8.5e6,
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended().untaken(3e5)}},
      {"a break taken in full leaves nothing untaken",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 1e7)},
       9.5e6,
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended()}},
      {"an ended record stays while the page sends the end it gave back",
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended().untaken(3e5)},
       {Seal("a", 8e6, 9.7e6)},
       9.5e6,
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended().untaken(3e5)}},
      {"the next break is measured from the page's end and replaces the ended record",
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6).ended().untaken(3e5)},
       {Seal("a", 8e6, 9.9e6).suspend(9.6e6)},
       9.4e6,
       {Seal("a", 8e6, 1.02e7).suspend(9.6e6).pause(9.7e6, 9.4e6, 9.6e6).untaken(3e5)}},
      {"pause still running is kept while the page suspends",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 1e7).suspend(9.3e6)},
       9.1e6,
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)}},
      {"a suspension after the planned pause drops it and may start the next",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 1.02e7).suspend(9.6e6)},
       9.4e6,
       {Seal("a", 8e6, 1.02e7).suspend(9.6e6).pause(1e7, 9.4e6, 9.6e6)}},
      {"a suspension after the planned pause without an extension just drops the pause",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 1e7).suspend(9.5e6)},
       9.4e6,
       {Seal("a", 8e6, 1e7).suspend(9.5e6)}},
      {"an extension of exactly 600,000 ms records a pause",
       {Seal("a", 8e6, 9.7e6)},
       {Seal("a", 8e6, 9.7e6 + 600'000).suspend(9.3e6)},
       9e6,
       {Seal("a", 8e6, 9.7e6 + 600'000).suspend(9.3e6).pause(9.7e6, 9.3e6 - 600'000, 9.3e6)}},
      {"an extension of 600,001 ms moves the end but records no pause",
       {Seal("a", 8e6, 9.7e6)},
       {Seal("a", 8e6, 9.7e6 + 600'001).suspend(9.3e6)},
       9e6,
       {Seal("a", 8e6, 9.7e6 + 600'001).suspend(9.3e6)}},
      {"no pause when the suspension outlasts the extension",
       {Seal("a", 8e6, 9.7e6)},
       {Seal("a", 8e6, 1e7).suspend(9.4e6)},
       9e6,
       {Seal("a", 8e6, 1e7).suspend(9.4e6)}},
      {"stored seals stay until the helper gives them over, whatever their ends say; then their ids are ended",
       {Seal("held", 1e6, 2e6), Seal("over", 1e6, 2e6), Seal("unlocked", 1e6, 3e6), Seal("unseen", 1e6, 2e6)},
       {},
       2e6 + 10 * 86'400'000.0,
       {Seal("held", 1e6, 2e6), Seal("unseen", 1e6, 2e6)},
       0,
       {},
       R"({"continuousMs": 5, "seals": {"held": {"held": true, "remainingMs": 1}, "over": {"held": false},
           "unlocked": {"held": false}}})",
       {"over", "unlocked"}},
      {"a seal the helper gave over (served, unlocked) is refused by its id, not a seal stamped before it",
       {},
       {Seal("old", 7e6, 1e7), Seal("new", 6e6, 1e7)},
       n,
       {Seal("new", 6e6, 1e7)},
       8.9e6,
       {},
       R"({"continuousMs": 5, "seals": {"old": {"held": false}}})"},
      {"a stale break end, sent again after the break ran out, is no new suspension; the record stays",
       {Seal("a", 8e6, 1e7).suspend(9.3e6).pause(9.7e6, 9e6, 9.3e6)},
       {Seal("a", 8e6, 1e7).suspend(9.3e6)},
       9.4e6,
       {Seal("a", 8e6, 1e7).pause(9.7e6, 9e6, 9.3e6)}},
      {"an id twice in one list merges the second into the first",
       {},
       {Seal("a", 8e6, 1e7).apps({"com.x"}), Seal("a", 8e6, 1.1e7).apps({"com.y"}).label("second")},
       n,
       {Seal("a", 8e6, 1.1e7).apps({"com.x", "com.y"}).label("second")}},
      {"new seals are appended after stored ones",
       {Seal("b", 8e6, 1e7)},
       {Seal("a", 8e6, 1e7), Seal("b", 8e6, 1e7)},
       n,
       {Seal("b", 8e6, 1e7), Seal("a", 8e6, 1e7)}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sealFile());
    fs::remove(support() / "HardLockState.json");
    fs::remove(support() / "HardLockVerdicts.json");
    SealFile stored;
    stored.locks = c.stored;
    stored.released = c.released;
    ASSERT_TRUE(hardlock::write_seals(stored).has_value());
    if (c.unlockedAt > 0)
      writeHelperState(R"({"unlockRemainingMs": null, "unlockedAtMs": )" + std::to_string(c.unlockedAt) + "}");
    if (!c.verdicts.empty()) spit(support() / "HardLockVerdicts.json", c.verdicts);

    ManualClock clock(static_cast<std::int64_t>(c.now));
    clock.setBootSession(std::nullopt);  // no placement on the continuous clock: tested below
    ASSERT_TRUE(hardlock::set_hard_locks(c.incoming, clock).has_value());

    SealFile got = hardlock::read_seals();
    EXPECT_EQ(got.locks, c.want) << "got " << describe(got.locks) << "\nwant " << describe(c.want);
    EXPECT_EQ(got.released, c.released);
    std::vector<std::string> ended;
    for (const auto& [id, at] : got.ended) ended.push_back(id);
    EXPECT_EQ(ended, c.wantEnded);
  }
}

// A new seal carries its start on the continuous clock of this boot, read against the wall clock
// when it is first written; later merges keep it, whatever the page sends.
TEST_F(HardLockTest, NewSealsArePlacedOnTheContinuousClock) {
  ManualClock clock(kT0, 5'000'000);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0 - 2'000, kT0 + kHour)}, clock).has_value());
  HardLock sent = Seal("a", kT0 - 2'000, kT0 + 2 * kHour);
  sent.sealedBootSession = "elsewhere";
  sent.sealedContinuousMs = 1;
  clock.advanceMs(60'000);
  clock.jumpWallMs(kDayMs);
  ASSERT_TRUE(hardlock::set_hard_locks({sent}, clock).has_value());
  SealFile got = hardlock::read_seals();
  ASSERT_EQ(got.locks.size(), 1u);
  EXPECT_EQ(got.locks[0].endsAtMs, kT0 + 2 * kHour);
  EXPECT_EQ(got.locks[0].sealedBootSession, "boot-1");
  EXPECT_EQ(got.locks[0].sealedContinuousMs, 5'000'000 - 2'000);
  EXPECT_NE(slurp(sealFile()).find(R"("sealedContinuousMs": 4998000)"), std::string::npos) << slurp(sealFile());

  // Without a boot identity there is nothing to place it on.
  fs::remove(sealFile());
  clock.setBootSession(std::nullopt);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("b", clock.wallMsWhole(), clock.wallMsWhole() + kHour)}, clock));
  EXPECT_FALSE(hardlock::read_seals().locks.at(0).sealedContinuousMs.has_value());
}

// A break the page ends early never shortens the seal here, whatever the clock did: the end keeps
// the break's extension, the record stays (ended) and what the page read as not taken is noted;
// only the helper, from its own record of the break, gives back what it did not pause.
TEST_F(HardLockTest, APauseEndedEarlyIsNeverShortenedHere) {
  struct Case {
    const char* what;
    std::int64_t moveMs;  // the wall clock moved 30 s into the break
  };
  const double base = kT0 + kHour;
  const Case cases[] = {
      {"clock left alone", 0},
      {"clock set back five minutes", -300'000},
      {"clock set forward twenty minutes", 1'200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sealFile());
    ManualClock clock(kT0, 5'000'000);
    ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, base)}, clock).has_value());
    // A five-minute break: the end moves five minutes later, blocking is suspended for them.
    clock.advanceMs(60'000);
    const double breakStart = clock.wallMsWhole();
    ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, base + 300'000).suspend(breakStart + 300'000)}, clock));
    ASSERT_TRUE(hardlock::read_seals().locks.at(0).pauseAdjustment.has_value());
    clock.advanceMs(30'000);
    clock.jumpWallMs(c.moveMs);
    ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, base + 300'000).suspend(breakStart + 300'000)}, clock));
    EXPECT_FALSE(hardlock::read_seals().locks.at(0).pauseAdjustment->ended) << "the pause still runs";
    // The page ends the break 100 s after it began; the end it sends gives back what its own
    // clock says was not taken.
    clock.advanceMs(70'000);
    const double pageTaken = std::clamp(clock.wallMsWhole() - breakStart, 0.0, 300'000.0);
    for (int send = 0; send < 2; ++send) {
      ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, base + pageTaken)}, clock));
      HardLock got = hardlock::read_seals().locks.at(0);
      EXPECT_EQ(got.endsAtMs, base + 300'000);
      ASSERT_TRUE(got.pauseAdjustment.has_value());
      EXPECT_TRUE(got.pauseAdjustment->ended);
      EXPECT_EQ(got.pauseAdjustment->until, breakStart + 300'000);
      EXPECT_EQ(got.untakenBreakMs.value_or(0), 300'000 - pageTaken);
      EXPECT_FALSE(got.suspendUntilMs.has_value());
      clock.advanceMs(1'000);
    }
  }
}

// One break is one pause: with the clock set back four minutes five seconds into a 20-second break
// (a day would make the page's seal one sealed in the future, which is refused whole), the page
// sending the break's end on every merge, the suspension never reaches past the break's end on
// the continuous clock, and once the break has run out its stale end starts nothing new.
TEST_F(HardLockTest, AStaleBreakEndIsNeverMadeFresh) {
  ManualClock clock(kT0, 5'000'000);
  const double end = kT0 + kHour;
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, end)}, clock));
  clock.advanceMs(10 * 60'000);
  const double breakEnd = clock.wallMsWhole() + 20'000;
  const HardLock onBreak = Seal("a", kT0, end + 20'000).suspend(breakEnd);
  ASSERT_TRUE(hardlock::set_hard_locks({onBreak}, clock));
  ASSERT_TRUE(hardlock::read_seals().locks.at(0).pauseAdjustment.has_value());
  clock.advanceMs(5'000);
  clock.jumpWallMs(-4 * 60'000);
  for (int second = 5; second < 120; ++second) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(hardlock::set_hard_locks({onBreak}, clock));
    const HardLock got = hardlock::read_seals().locks.at(0);
    EXPECT_EQ(got.endsAtMs, end + 20'000);
    if (second < 20) {
      ASSERT_TRUE(got.suspendUntilMs.has_value());
      EXPECT_LE(*got.suspendUntilMs, clock.wallMsWhole() + (20 - second) * 1'000.0) << "never past the break's end";
    } else {
      EXPECT_FALSE(got.suspendUntilMs.has_value()) << "the break is over";
      ASSERT_TRUE(got.pauseAdjustment.has_value());
      EXPECT_EQ(got.pauseAdjustment->until, breakEnd) << "the same break, never a new one";
    }
    clock.advanceMs(1'000);
  }
}

TEST_F(HardLockTest, UnchangedListLeavesTheFileUntouched) {
  ManualClock clock(kT0);
  std::vector<HardLock> locks{Seal("a", kT0, kT0 + kHour).apps({"com.x"})};
  ASSERT_TRUE(hardlock::set_hard_locks(locks, clock).has_value());
  // Age the file, then send the same list a second later: neither bytes nor time may change.
  struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sealFile().c_str(), old, 0), 0);
  std::string before = slurp(sealFile());
  clock.advanceMs(1000);
  ASSERT_TRUE(hardlock::set_hard_locks(locks, clock).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(sealFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(slurp(sealFile()), before);
}

// Unreadable files count as empty and are replaced by the next write.
TEST_F(HardLockTest, UnreadableSealFileReadsAsEmpty) {
  const std::string lock =
      R"({"instanceId":"a","label":"L","kind":"manual","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2})";
  const std::pair<const char*, std::string> cases[] = {
      {"version 2", R"({"version":2,"locks":[)" + lock + "]}"},
      {"version as 1.0", R"({"version":1.0,"locks":[)" + lock + "]}"},
      {"no locks", R"({"version":1})"},
      {"lock without kind",
       R"({"version":1,"locks":[{"instanceId":"a","label":"L","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2}]})"},
      {"pause without base",
       R"({"version":1,"locks":[{"instanceId":"a","label":"L","kind":"manual","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2,"pauseAdjustment":{"started":1,"until":2}}]})"},
      {"app that is not a string",
       R"({"version":1,"locks":[{"instanceId":"a","label":"L","kind":"manual","apps":[1],"domains":[],"sealedAtMs":1,"endsAtMs":2}]})"},
      {"duplicate key", R"({"version":1,"locks":[],"locks":[)" + lock + "]}"},
      {"released value not a number", R"({"version":1,"locks":[)" + lock + R"(],"released":{"x":"1"}})"},
      {"trailing garbage", R"({"version":1,"locks":[)" + lock + "]} x"},
      {"not UTF-8", "{\"version\":1,\"locks\":[],\"released\":{\"\xff\":1}}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    spit(sealFile(), text);
    EXPECT_EQ(hardlock::read_seals(), SealFile{});
  }
  // The readable form of the same lock, with optional keys null and an unknown key, is taken.
  spit(sealFile(), R"({"version":1,"extra":true,"locks":[{"instanceId":"a","label":"L","kind":"manual","apps":[],)"
                   R"("domains":[],"sealedAtMs":1,"endsAtMs":2,"suspendUntilMs":null,"pauseAdjustment":null,"x":1}]})");
  SealFile ok = hardlock::read_seals();
  ASSERT_EQ(ok.locks.size(), 1u);
  EXPECT_EQ(ok.locks[0], HardLock(Seal("a", 1, 2).label("L")));
  EXPECT_TRUE(ok.released.empty());
  EXPECT_EQ(ok.releasedAllBeforeMs, 0);

  // Garbage is replaced by the next write.
  spit(sealFile(), "not json");
  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("b", kT0, kT0 + kHour)}, clock).has_value());
  ASSERT_EQ(hardlock::read_seals().locks.size(), 1u);
  EXPECT_EQ(hardlock::read_seals().locks[0].instanceId, "b");
}

TEST_F(HardLockTest, ReleaseByIdAndReleaseAll) {
  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, kT0 + kHour), Seal("b", kT0, kT0 + kHour)}, clock));

  // An entry a day old is pruned by the next release; one just younger stays.
  SealFile f = hardlock::read_seals();
  f.released = {{"day-old", kT0 - 86'400'000.0}, {"younger", kT0 - 86'399'999.0}};
  ASSERT_TRUE(hardlock::write_seals(f));

  ASSERT_TRUE(hardlock::release_hard_lock("a", "test", clock));
  f = hardlock::read_seals();
  ASSERT_EQ(f.locks.size(), 1u);
  EXPECT_EQ(f.locks[0].instanceId, "b");
  EXPECT_EQ(f.released, (std::map<std::string, double>{{"a", double(kT0)}, {"younger", kT0 - 86'399'999.0}}));

  // An id that is not stored is still recorded and refused from then on, even much later.
  clock.advanceMs(1000);
  ASSERT_TRUE(hardlock::release_hard_lock("never-sealed", "test", clock));
  EXPECT_EQ(hardlock::read_seals().released.at("never-sealed"), double(kT0 + 1000));
  clock.advanceMs(2 * 86'400'000);
  const double later = kT0 + 1000 + 2 * 86'400'000.0;
  spit(support() / "HardLockVerdicts.json", R"({"continuousMs": 1, "seals": {"b": {"held": false}}})");
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", later, later + kHour), Seal("never-sealed", later, later + kHour)},
                                       clock));
  EXPECT_TRUE(hardlock::read_seals().locks.empty()) << "both refused; the helper gave b over";
  EXPECT_TRUE(hardlock::read_seals().ended.contains("b"));
  fs::remove(support() / "HardLockVerdicts.json");
}

// An account switch releases, by id, everything present: the seals, the helper's adopted
// occurrences, the occurrences that have begun and the study-room session. A lock, window or room
// written afterwards is enforced whatever its stamps say (the clock set back after the switch);
// the cut-off is still written for older readers.
TEST_F(HardLockTest, AccountSwitchReleasesTheIdsPresent) {
  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0 - kMin, kT0 + kHour), Seal("b", kT0, kT0 + kHour)}, clock));
  spit(support() / "AdoptedLocks.json",
       R"({"version":1,"locks":[{"instanceId":"adopted","label":"L","kind":"schedule","apps":[],"domains":[],)"
       R"("sealedAtMs":1,"endsAtMs":2}]})");
  spit(support() / "Schedules.json",
       R"({"version":1,"updatedAtMs":1,"windows":[)"
       R"({"occId":"begun","startsAtMs":1799999000000,"endsAtMs":1800009000000},)"
       R"({"occId":"later","startsAtMs":1800005000000,"endsAtMs":1800009000000}]})");
  spit(support() / "StudyRoom.json", R"({"version":1,"policy":{"policyId":"p1","sessionId":"room-session"}})");
  ASSERT_TRUE(hardlock::release_all_hard_locks("account-switch", clock));
  SealFile f = hardlock::read_seals();
  EXPECT_TRUE(f.locks.empty());
  std::vector<std::string> released;
  for (const auto& [id, at] : f.released) released.push_back(id);
  EXPECT_EQ(released, (std::vector<std::string>{"a", "adopted", "b", "begun", "room-session"}));
  EXPECT_EQ(f.releasedAllBeforeMs, double(kT0)) << "kept for older readers";
  EXPECT_TRUE(f.releasedById);

  // A day's set-back, then a new lock stamped before the switch: sealed, shown and enforced.
  clock.jumpWallMs(-kDayMs);
  const double earlier = kT0 - double(kDayMs);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", earlier, earlier + kHour), Seal("new", earlier, earlier + kHour)},
                                       clock));
  f = hardlock::read_seals();
  ASSERT_EQ(f.locks.size(), 1u) << "a released id stays refused";
  EXPECT_EQ(f.locks[0].instanceId, "new");
  EXPECT_EQ(f.releasedAllBeforeMs, double(kT0)) << "carried through the rewrite";
  EXPECT_EQ(hardlock::hard_lock_state(clock).count, 1u);
}

// The account switch writes, besides its seals, exactly what the helper's manual unlock releases
// for the same files (the shared table; manual_unlock_test.cpp runs it on the helper's side): a
// room armed to begin later is the previous account's too.
TEST_F(HardLockTest, AccountSwitchReleasesOccurrencesAndRoomsAsTheHelpersUnlockDoes) {
  for (const auto& c : contracts::releaseCases()) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kT0);
    fs::remove(sealFile());
    spit(support() / "Schedules.json", contracts::releaseSchedulesText(c, kT0));
    spit(support() / "StudyRoom.json", contracts::releaseRoomText(c, kT0));
    ASSERT_TRUE(hardlock::release_all_hard_locks("account-switch", clock));
    std::vector<std::string> released;
    for (const auto& [id, at] : hardlock::read_seals().released) released.push_back(id);
    std::vector<std::string> want = c.released;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(released, want);
  }
}

// An older file's cut-off is read into ids once: what was stamped at or before it is released by
// id, and nothing is compared with the cut-off afterwards.
TEST_F(HardLockTest, AnOlderFilesCutOffIsReadIntoIdsOnce) {
  spit(sealFile(), R"({"version":1,"locks":[)"
                   R"({"instanceId":"before","label":"L","kind":"manual","apps":[],"domains":[],"sealedAtMs":1000,"endsAtMs":9000000},)"
                   R"({"instanceId":"after","label":"L","kind":"manual","apps":[],"domains":[],"sealedAtMs":3000,"endsAtMs":9000000}],)"
                   R"("released":{},"releasedAllBeforeMs":2000})");
  SealFile f = hardlock::read_seals();
  ASSERT_EQ(f.locks.size(), 1u);
  EXPECT_EQ(f.locks[0].instanceId, "after");
  EXPECT_EQ(f.released, (std::map<std::string, double>{{"before", 2000.0}}));
  EXPECT_TRUE(f.releasedById);
  // Written back, a lock stamped before the cut-off is sealed like any other.
  ManualClock clock(5000);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("new", 1500, 9000000)}, clock));
  f = hardlock::read_seals();
  EXPECT_EQ(f.locks.size(), 2u);
  EXPECT_EQ(f.releasedAllBeforeMs, 2000.0);
}

TEST_F(HardLockTest, WriteFailuresKeepThePreviousFile) {
  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks({Seal("a", kT0, kT0 + kHour)}, clock));
  std::string before = slurp(sealFile());
  std::expected<void, std::string> r;
  {
    testsupport::ScopedFileSizeLimit limit(8);  // the new file cannot be written whole
    r = hardlock::set_hard_locks({Seal("b", kT0, kT0 + kHour)}, clock);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot write seals: ")) << r.error();
  EXPECT_EQ(slurp(sealFile()), before);

  SealFile bad;
  bad.locks.push_back(Seal("a", kT0, std::numeric_limits<double>::infinity()));
  auto s = hardlock::write_seals(bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("cannot serialize seals: ")) << s.error();
  EXPECT_EQ(slurp(sealFile()), before);

  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(hardlock::set_hard_locks({}, clock).error(), "HOME is not set");
  EXPECT_EQ(hardlock::release_all_hard_locks("x", clock).error(), "HOME is not set");
  EXPECT_EQ(hardlock::request_unlock().error(), "HOME is not set");
  EXPECT_EQ(hardlock::cancel_unlock().error(), "HOME is not set");
  EXPECT_EQ(hardlock::hard_lock_state(clock).count, 0u) << "always answers";
}

// The view combines the helper's verdicts with its unlock state (its formats, as it writes them).
TEST_F(HardLockTest, ViewFromHelperState) {
  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks(
      {Seal("m1", kT0, kT0 + 2 * kHour).label("Deep work"), Seal("run", kT0, kT0 + kHour).kind("run").label("Deep work"),
       Seal("m2", kT0, kT0 + 30 * kMin).label("Morning"), Seal("done", kT0, kT0 + 10 * kMin)},
      clock));
  writeHelperState(R"({
  "boots": [1799999990000.5],
  "sealsDisabledUntilMs": 0,
  "unlockRemainingMs": 480000,
  "unlockServedMs": 120000,
  "unlockStartedAtMs": 1800000000000.25,
  "unlockedAtMs": 1799990000000.5,
  "updatedAtMs": 1800000600000.75,
  "version": 1
})");
  spit(support() / "HardLockVerdicts.json", R"({
  "version": 1,
  "bootSession": "boot-1",
  "continuousMs": 1000000,
  "seals": {
    "done": {"held": false},
    "m1": {"held": true, "remainingMs": 6600000},
    "m2": {"held": true, "remainingMs": 1200000, "pausedRemainingMs": 60000},
    "run": {"held": true, "remainingMs": 3000000}
  }
})");
  clock.setWallMs(kT0 + 10 * kMin);

  auto view = hardlock::hard_lock_state(clock);
  EXPECT_EQ(view.manualInstanceIds, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(view.labels, (std::vector<std::string>{"Deep work", "Deep work", "Morning"}));
  EXPECT_EQ(view.count, 3u) << "a seal the helper gave over is not live";
  EXPECT_EQ(view.nextReleaseMs, kT0 + 30 * kMin);
  EXPECT_EQ(view.unlockedAtMs, 1799990000000.5);
  EXPECT_EQ(view.unlockRemainingMs, 480000);
  EXPECT_EQ(json::dump_compact(hardlock::to_json(view)),
            R"({"manualInstanceIds":["m1","m2"],"count":3,"unlockedAtMs":1799990000000.5,)"
            R"("nextReleaseMs":1800001800000.0,"labels":["Deep work","Deep work","Morning"],)"
            R"("unlockRemainingMs":480000.0})");

  // Two hours of elapsed time later (the helper not ticking meanwhile), everything has run out.
  clock.advanceMs(2 * 3'600'000);
  auto empty = hardlock::hard_lock_state(clock);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.nextReleaseMs.has_value());
  EXPECT_EQ(json::dump_compact(hardlock::to_json(empty)),
            R"({"manualInstanceIds":[],"count":0,"unlockedAtMs":1799990000000.5,"nextReleaseMs":null,)"
            R"("labels":[],"unlockRemainingMs":480000.0})");
}

// The view, the update's deferral and the refusal of a new manual hard lock hold a seal exactly as
// the helper's verdict does: what it left counts down on the continuous clock of the same boot,
// whatever the wall clock says of the seal's end. Only a seal the helper has not judged yet counts
// on its own placement.
TEST_F(HardLockTest, ViewCountsASealWhileTheHelperHoldsIt) {
  const double sealed = kT0;
  const double ends = kT0 + 12 * kHour;
  constexpr std::uint64_t kC = 50'000'000;  // continuous ms when the verdict was published
  struct Case {
    const char* name;
    std::string verdicts;  // HardLockVerdicts.json; empty: none
    double now;            // wall
    std::uint64_t continuous;
    std::string boot;
    std::optional<double> left;  // none: not counted
  };
  auto held = [](const char* boot, double remaining) {
    return std::string(R"({"version":1,"bootSession":")") + boot + R"(","continuousMs":50000000,"seals":{"m":)" +
           R"({"held":true,"remainingMs":)" + std::to_string(static_cast<std::int64_t>(remaining)) + "}}}";
  };
  const Case cases[] = {
      {"clock moved 37 hours ahead, ten hours left: held for them", held("boot-1", 10 * kHour), sealed + 37 * kHour, kC,
       "boot-1", 10 * kHour},
      {"asleep or the helper stopped for ten minutes since the verdict: they count", held("boot-1", 10 * kHour),
       sealed + 37 * kHour, kC + 10 * 60'000, "boot-1", 10 * kHour - 10 * kMin},
      {"the laptop slept through the seal's end: over when the helper releases it", held("boot-1", 1 * kHour),
       sealed + 13 * kHour, kC + 12 * 3'600'000, "boot-1", std::nullopt},
      {"a verdict of another boot stays as published until the helper judges again", held("boot-0", 6 * kMin),
       sealed + 37 * kHour, 10'000, "boot-1", 6 * kMin},
      {"over by the helper with the clock set back: over, whatever the wall end says",
       R"({"continuousMs":50000000,"seals":{"m":{"held":false}}})", sealed + kHour, kC, "boot-1", std::nullopt},
      {"not judged yet, placed in this boot: elapsed time since its start", "", sealed - kDayMs, 1'000'000 + 2 * 3'600'000,
       "boot-1", 10 * kHour},
      {"not judged yet, placed in another boot: its wall end", "", ends - kMin, kC, "boot-2", kMin},
      {"not judged yet, past its wall end: over", "", ends + kMin, kC, "boot-2", std::nullopt},
      {"an unreadable verdict file is no verdict", R"({"continuousMs":1,"seals":{"m":{"held":"yes"}}})", ends - kMin, kC,
       "boot-2", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SealFile stored;
    stored.locks = {Seal("m", sealed, ends)};
    stored.locks[0].sealedBootSession = "boot-1";
    stored.locks[0].sealedContinuousMs = 1'000'000;
    ASSERT_TRUE(hardlock::write_seals(stored).has_value());
    fs::remove(support() / "HardLockVerdicts.json");
    if (!c.verdicts.empty()) spit(support() / "HardLockVerdicts.json", c.verdicts);

    ManualClock clock(static_cast<std::int64_t>(c.now), c.continuous);
    clock.setBootSession(c.boot);
    auto view = hardlock::hard_lock_state(clock);
    EXPECT_EQ(view.count, c.left ? 1u : 0u);
    EXPECT_EQ(view.manualInstanceIds, c.left ? std::vector<std::string>{"m"} : std::vector<std::string>{})
        << "a new manual session is refused while the helper holds the previous one";
    EXPECT_EQ(view.nextReleaseMs, c.left ? std::optional<double>(c.now + *c.left) : std::nullopt);
  }
}

TEST_F(HardLockTest, UnreadableHelperStateGivesDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"unlockedAtMs null", R"({"unlockedAtMs":null,"unlockRemainingMs":5})"},
      {"unlockedAtMs a string", R"({"unlockedAtMs":"1","unlockRemainingMs":5})"},
      {"unlockRemainingMs a string", R"({"unlockedAtMs":1,"unlockRemainingMs":"5"})"},
      {"duplicate key", R"({"unlockedAtMs":1,"unlockRemainingMs":5,"unlockedAtMs":2})"},
      {"not an object", R"([1])"},
      {"invalid JSON", R"({"unlockedAtMs":1,)"},
  };
  ManualClock clock(kT0);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    writeHelperState(text);
    auto v = hardlock::hard_lock_state(clock);
    EXPECT_EQ(v.unlockedAtMs, 0);
    EXPECT_FALSE(v.unlockRemainingMs.has_value());
  }
  fs::remove(support() / "HardLockState.json");
  EXPECT_FALSE(hardlock::read_helper_state().unlockRemainingMs.has_value());
  writeHelperState(R"({"unlockRemainingMs":null,"version":"anything"})");
  auto s = hardlock::read_helper_state();
  EXPECT_EQ(s.unlockedAtMs, 0);
  EXPECT_FALSE(s.unlockRemainingMs.has_value());
}

TEST_F(HardLockTest, UnlockMarkerWrittenAndRemoved) {
  // Names the helper would count stay; the request leaves exactly the marker behind.
  ASSERT_TRUE(hardlock::request_unlock());
  ASSERT_TRUE(hardlock::request_unlock()) << "an existing marker is overwritten";
  EXPECT_EQ(slurp(support() / "UNLOCK"), "Delete this file to cancel the unlock.\n");
  EXPECT_EQ(slurp(support() / "UNLOCK").size(), 39u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"UNLOCK"}));

  spit(support() / "UNLOCK.tmp", "");
  spit(support() / "UNLOCK.txt", "");
  fs::create_directory(support() / "UNLOCKdir");
  spit(support() / "unlock.txt", "");
  spit(support() / "Unlock", "");
  ASSERT_TRUE(hardlock::cancel_unlock());
  EXPECT_EQ(entries(), (std::vector<std::string>{"Unlock", "unlock.txt"}));
  EXPECT_TRUE(hardlock::cancel_unlock()) << "nothing to cancel is a success";
}

TEST_F(HardLockTest, FailedRequestLeavesNothingTheHelperWouldCount) {
  // A folder with content named UNLOCK cannot be replaced by the marker file.
  fs::create_directories(support() / "UNLOCK" / "inner");
  auto r = hardlock::request_unlock();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot start the unlock: ")) << r.error();
  EXPECT_EQ(entries(), (std::vector<std::string>{"UNLOCK"})) << "no temporary file left behind";
}

TEST_F(HardLockTest, CancelReportsAMarkerThatStays) {
  fs::create_directories(support() / "UNLOCK-folder" / "inner");
  spit(support() / "UNLOCK", "");
  auto r = hardlock::cancel_unlock();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot cancel the unlock: UNLOCK-folder: ")) << r.error();
  EXPECT_FALSE(fs::exists(support() / "UNLOCK")) << "the removable marker is still removed";
}

TEST_F(HardLockTest, CommandArgumentsAreDecodedBeforeAnyFileIsTouched) {
  const std::pair<std::string, std::string> bad[] = {
      {R"({})", "locks"},
      {R"({"locks":null})", "locks"},
      {R"({"locks":{}})", "locks"},
      {R"({"locks":[{"instanceId":"a","label":"L","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2}]})", "locks"},
      {R"({"locks":[{"instanceId":"a","label":"L","kind":"k","apps":[],"domains":[],"sealedAtMs":"1","endsAtMs":2}]})",
       "locks"},
  };
  for (const auto& [payload, key] : bad) {
    SCOPED_TRACE(payload);
    auto r = hardlock::command::set_hard_locks(json::parse_strict(payload).value());
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<hardlock::command::ArgumentError>(r.error()));
    EXPECT_EQ(std::get<hardlock::command::ArgumentError>(r.error()).key, key);
  }
  const std::pair<std::string, std::string> bad_release[] = {
      {R"({"reason":"x"})", "instanceId"},
      {R"({"instance_id":"a","reason":"x"})", "instanceId"},
      {R"({"instanceId":"a"})", "reason"},
      {R"({"instanceId":"a","reason":null})", "reason"},
      {R"({"instanceId":5,"reason":"x"})", "instanceId"},
  };
  for (const auto& [payload, key] : bad_release) {
    SCOPED_TRACE(payload);
    auto r = hardlock::command::release_hard_lock(json::parse_strict(payload).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<hardlock::command::ArgumentError>(r.error()).key, key);
  }
  auto r = hardlock::command::release_all_hard_locks(json::parse_strict(R"({"reason":1})").value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<hardlock::command::ArgumentError>(r.error()).key, "reason");
  EXPECT_TRUE(entries().empty());

  // Decoded arguments reach the body: null replies, the view as its record.
  // The bodies read the real clock here, so the seal is stamped with it.
  const double now = platform::systemClock().wallMsWhole();
  json::Value payload = json::parse_strict(
      R"({"app":1,"locks":[{"instanceId":"a","label":"L","kind":"manual","apps":[],"domains":["x.com"],"suspendUntilMs":null,"other":1}]})").value();
  payload["locks"][0]["sealedAtMs"] = now;
  payload["locks"][0]["endsAtMs"] = now + kHour;
  auto ok = hardlock::command::set_hard_locks(payload);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_null());
  auto view = hardlock::command::hard_lock_state(json::Value::object());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["manualInstanceIds"], json::Ordered::array({"a"}));
  auto released = hardlock::command::release_hard_lock(json::parse_strict(R"({"instanceId":"a","reason":"x"})").value());
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(hardlock::read_seals().released.contains("a"));
  auto marker = hardlock::command::request_unlock(json::Value::object());
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(fs::exists(support() / "UNLOCK"));
  ASSERT_TRUE(hardlock::command::cancel_unlock(json::Value::object()).has_value());
  EXPECT_FALSE(fs::exists(support() / "UNLOCK"));
}

// The HardLocks.json examples in tests/contracts are what this code writes for a fixed story; the
// helper's tests decode the same files (see tests/contracts/README.md).
TEST_F(HardLockTest, ContractFiles) {
  auto check = [&](const char* name) {
    contracts::expect_golden(name, slurp(sealFile()));
    auto decoded = hardlock::decode_seal_file(contracts::read_golden(name));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, hardlock::read_seals());
  };

  ManualClock clock(kT0);
  ASSERT_TRUE(hardlock::set_hard_locks(
      {Seal("manual-1", kT0, kT0 + 90 * kMin)
           .label("Deep work")
           .apps({"com.example.chat", "in.kelvane.desktop.helper"})
           .domains({"news.example.com"}),
       Seal("run-7", kT0, kT0 + 45 * kMin).label("Writing \"sprint\"").kind("run").apps({"com.example.game"})},
      clock));
  clock.advanceMs(60'000);
  ASSERT_TRUE(hardlock::release_hard_lock("schedule-3", "test", clock));
  // A five-minute break twenty minutes in: the end moves later and a pause is recorded.
  clock.setWallMs(kT0 + 20 * 60'000);
  ASSERT_TRUE(hardlock::set_hard_locks(
      {Seal("manual-1", kT0, kT0 + 95 * kMin).label("Deep work").suspend(kT0 + 25 * kMin).domains({"news.example.com"}),
       Seal("run-7", kT0, kT0 + 45 * kMin).label("Writing \"sprint\"").kind("run")},
      clock));
  check("HardLocks.json");

  clock.setWallMs(kT0 + 2 * 3'600'000);
  ASSERT_TRUE(hardlock::release_all_hard_locks("account-switch", clock));
  check("HardLocks.released-all.json");
}

}  // namespace

namespace {

// A schedule occurrence the helper adopted while the desktop program was closed: in
// AdoptedLocks.json only, held by the verdict.
constexpr std::string_view kAdopted =
    R"({"version":1,"locks":[{"instanceId":"sch.b1.20270101","label":"Mornings","kind":"schedule","apps":["com.x"],)"
    R"("domains":["x.com"],"sealedAtMs":1799999000000,"endsAtMs":1800003600000}]})";

std::string verdicts(std::string_view boot, double continuous, std::string_view seals) {
  return "{\"version\":1,\"bootSession\":\"" + std::string(boot) + "\",\"continuousMs\":" +
         json::format_double(continuous).value() + ",\"seals\":{" + std::string(seals) + "}}";
}

}  // namespace

// The view covers every seal the helper holds: HardLocks.json's, the adopted occurrences, and one
// the verdict holds that neither file shows here. An adopted seal is never a manual one.
TEST(HardLockViewCoverage, AdoptedAndVerdictOnlySealsAreShown) {
  testsupport::FakeHelper h;
  h.clock.setBootSession("boot-1");
  h.write("HardLocks.json", R"({"version":1,"locks":[{"instanceId":"m","label":"Deep","kind":"manual","apps":[],)"
                            R"("domains":[],"sealedAtMs":1800000000000,"endsAtMs":1800000600000}],"released":{}})");
  h.write("AdoptedLocks.json", kAdopted);
  const double mono = static_cast<double>(h.clock.continuousNs()) / 1e6;
  h.write("HardLockVerdicts.json",
          verdicts("boot-1", mono, R"("m":{"held":true,"remainingMs":600000},)"
                                   R"("sch.b1.20270101":{"held":true,"remainingMs":3600000},)"
                                   R"("unseen":{"held":true,"remainingMs":7200000},"gone":{"held":false})"));
  auto view = hardlock::hard_lock_state(h.clock);
  EXPECT_EQ(view.count, 3u);
  EXPECT_EQ(view.manualInstanceIds, (std::vector<std::string>{"m"}));
  EXPECT_EQ(view.labels, (std::vector<std::string>{"Deep", "Mornings"}));
  EXPECT_EQ(view.nextReleaseMs, double(testsupport::kNowMs) + 600'000);

  // Ten minutes on: only the adopted occurrence and the unseen seal are left; the adopted one
  // is released first.
  h.clock.advanceMs(600'000);
  view = hardlock::hard_lock_state(h.clock);
  EXPECT_EQ(view.count, 2u);
  EXPECT_EQ(view.labels, (std::vector<std::string>{"Mornings"}));
  EXPECT_EQ(view.nextReleaseMs, double(testsupport::kNowMs) + 3'600'000);

  // Not judged yet, the adopted seal counts on its own wall end.
  h.write("HardLockVerdicts.json", verdicts("boot-1", mono, ""));
  view = hardlock::hard_lock_state(h.clock);
  EXPECT_EQ(view.count, 1u);
  EXPECT_EQ(view.nextReleaseMs, 1800003600000.0);
}

// What waits on a seal (the update) waits only while the helper runs: after a restart of the
// machine with no helper, the verdict of the last boot holds nothing. With the helper alive (a
// fresh heartbeat, or a process found by name) the same verdict holds.
TEST(HardLockViewCoverage, AnAdoptedWindowHoldsUpdatesOnlyWhileAHelperRuns) {
  testsupport::FakeHelper h;
  h.clock.setBootSession("boot-1");
  h.write("AdoptedLocks.json", kAdopted);
  const double mono = static_cast<double>(h.clock.continuousNs()) / 1e6;
  h.write("HardLockVerdicts.json", verdicts("boot-1", mono, R"("sch.b1.20270101":{"held":true,"remainingMs":3600000})"));
  h.heartbeat(1000);
  EXPECT_TRUE(hardlock::seals_enforced(h.machine())) << "an adopted window held by the verdict holds updates";

  // The machine restarts; no helper comes up. The verdict of the last boot stays as published.
  h.clock.setBootSession("boot-2");
  h.clock.setContinuousMs(5'000);
  h.clock.advanceMs(120'000);
  h.running.clear();
  EXPECT_EQ(hardlock::hard_lock_state(h.clock).count, 1u) << "the view still shows what was last published";
  EXPECT_FALSE(hardlock::seals_enforced(h.machine())) << "but nothing is enforced";
  h.helper_process_named = true;
  EXPECT_TRUE(hardlock::seals_enforced(h.machine()));
}

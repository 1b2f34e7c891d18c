// The spine: start-up order, the tick's fixed order of store calls, its two exits, the heartbeat
// and its cadence, and launch notices, all on in-memory fakes.
#include "helper/helper_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "helper/files.h"
#include "helper_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using helper::HelperProcess;

using Calls = std::vector<std::string>;

// Ids are joined with commas and no brackets, so windows w1 and w3 give "w1,w3" and an empty list
// gives "", which shows up in the call log as "adoptHardWindows[]".
std::string joinIds(const std::vector<helper::ScheduleWindow>& windows) {
  std::string out;
  for (const auto& w : windows) out += (out.empty() ? "" : ",") + w.occId;
  return out;
}

// Seventeen significant digits write a millisecond time out in full: 1800000000000 stays
// "1800000000000", where the stream's default of six digits would give "1.8e+12" and hide
// differences between nearby times.
std::string num(double d) {
  std::ostringstream os;
  os.precision(17);
  os << d;
  return os.str();
}

// Seal store that notes the calls it gets instead of acting on them; its answers come from the
// public fields, which a test sets before a tick. unlockedAtMs() is the one override that leaves
// no note, so reading it does not disturb the expected call lists.
class RecordingSealStore final : public helper::SealStore {
 public:
  RecordingSealStore(const fs::path& config, const helper::Environment& env, Calls& calls)
      : SealStore(config, env), calls_(calls) {
    // Noted once the base constructor has finished, so anything the base logs through other fakes
    // while being built comes before this entry.
    calls_.push_back("SealStore()");
  }
  void tick() override { calls_.push_back("SealStore.tick"); }
  void adoptHardWindows(const std::vector<helper::ScheduleWindow>& w) override {
    calls_.push_back("SealStore.adoptHardWindows[" + joinIds(w) + "]");
  }
  helper::ReleaseState appReleaseState() override {
    calls_.push_back("SealStore.appReleaseState");
    return release;
  }
  void selfDestruct() override { calls_.push_back("SealStore.selfDestruct"); }
  double unlockedAtMs() const override { return unlocked; }
  bool sealsDisabled() const override {
    calls_.push_back("SealStore.sealsDisabled");
    return disabled;
  }

  helper::ReleaseState release;
  double unlocked = 0;
  bool disabled = false;

 private:
  // Refers to the fixture's list, shared by all three recording stores; that sharing is what puts
  // their calls into one order. The list must outlive the store.
  Calls& calls_;
};

// Schedule store that notes the arguments of each tick and then publishes the windows chosen by
// the test in place of reading a schedule file.
class RecordingScheduleStore final : public helper::ScheduleStore {
 public:
  RecordingScheduleStore(const fs::path& config, const helper::Environment& env, Calls& calls)
      : ScheduleStore(config, env), calls_(calls) {
    calls_.push_back("ScheduleStore()");
  }
  void tick(double wallNow, const std::set<std::string>& released, bool enabled) override {
    std::string ids;
    // A std::set iterates in sorted order, so the noted ids do not depend on the order in which a
    // test listed them: {"occ-2","run-1"} is noted as "occ-2,run-1".
    for (const auto& r : released) ids += (ids.empty() ? "" : ",") + r;
    calls_.push_back("ScheduleStore.tick(" + num(wallNow) + ",{" + ids + "}," + (enabled ? "enabled" : "disabled") +
                     ")");
    // Windows become live through the tick, not when a test assigns them. The hard windows handed
    // to the seal store afterwards in the same tick therefore come from this assignment.
    live_ = windows;
  }
  std::vector<helper::ScheduleWindow> windows;

 private:
  Calls& calls_;
};

// Enforcer whose sweeps, probes, status and acknowledgements are reduced to notes. reload() and
// studyRoomHealthFields() note the call and then run the real code, so their own calls to the seal
// store land in the list too.
class RecordingEnforcer final : public helper::Enforcer {
 public:
  RecordingEnforcer(const fs::path& config, helper::SealStore& s, helper::ScheduleStore& sc,
                    const helper::Environment& env, Calls& calls)
      : Enforcer(config, s, sc, env), calls_(calls) {
    // The base constructor's reload runs before this object is a RecordingEnforcer, so a virtual
    // call made there reaches the base version. That is why start-up shows the seal store being
    // asked, but no "Enforcer.reload" entry.
    calls_.push_back("Enforcer()");
  }
  void reload(double now) override {
    calls_.push_back("Enforcer.reload(" + num(now) + ")");
    Enforcer::reload(now);
  }
  void enforceApp(const platform::RunningApplicationRef& app) override {
    calls_.push_back("Enforcer.enforceApp(" + std::to_string(app->processIdentifier()) + ")");
  }
  void sweepApps() override { calls_.push_back("Enforcer.sweepApps"); }
  void sweepWeb() override { calls_.push_back("Enforcer.sweepWeb"); }
  void processProbes() override { calls_.push_back("Enforcer.processProbes"); }
  void writeAutomationStatus() override { calls_.push_back("Enforcer.writeAutomationStatus"); }
  void acknowledgeStudyRoomEnforcement() override { calls_.push_back("Enforcer.acknowledgeStudyRoomEnforcement"); }
  void acknowledgeProjectionEnforcement() override { calls_.push_back("Enforcer.acknowledgeProjectionEnforcement"); }
  json::Value studyRoomHealthFields() override {
    // Stands for one heartbeat write in the expected lists, because the heartbeat collects these
    // fields when it is written.
    calls_.push_back("health");
    return Enforcer::studyRoomHealthFields();
  }
  const std::optional<helper::BlockConfig>& appliedProjection() const override { return applied; }

  // Takes the place of the projection the real enforcer would report, so a test can give the
  // heartbeat any epoch and generation without a config file.
  std::optional<helper::BlockConfig> applied;

 private:
  Calls& calls_;
};

// One helper process on fakes in a temporary folder. Member order matters: exe and config are
// derived from dir, and helperProcess comes last so that it is destroyed first, while the
// environment, the fakes and the call list its stores refer to still exist. The builders capture
// this, so a fixture must stay where it was constructed.
struct Fixture {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  fs::path exe = dir.path() / "bin" / "kelvane-helper";
  std::unique_ptr<helper::Environment> env;
  fs::path config = dir.path() / "support" / "BlockConfig.json";
  Calls calls;
  // The three raw pointers borrow stores owned by the helper process. They are filled in when the
  // builders run, which the tests rely on having happened by the end of start().
  RecordingSealStore* seals = nullptr;
  RecordingScheduleStore* schedules = nullptr;
  RecordingEnforcer* enforcer = nullptr;
  pid_t parent = 777;
  std::unique_ptr<HelperProcess> helperProcess;

  explicit Fixture(bool devMode = false) {
    fs::create_directories(exe.parent_path());
    fs::create_directories(config.parent_path());
    // The executable must be a real file: a tick that finds it missing takes the app for
    // uninstalled and exits.
    std::ofstream(exe) << "binary";
    env = fakes.environment(exe);
    // Read afresh on each call, so a test can change the parent while the process runs.
    env->parentProcessId = [this] { return parent; };
    env->processId = [] { return 4242; };
    HelperProcess::Builders builders{
        [this](const fs::path& c, const helper::Environment& e) {
          auto s = std::make_unique<RecordingSealStore>(c, e, calls);
          seals = s.get();
          return s;
        },
        [this](const fs::path& c, const helper::Environment& e) {
          auto s = std::make_unique<RecordingScheduleStore>(c, e, calls);
          schedules = s.get();
          return s;
        },
        [this](const fs::path& c, helper::SealStore& s, helper::ScheduleStore& sc, const helper::Environment& e) {
          auto en = std::make_unique<RecordingEnforcer>(c, s, sc, e, calls);
          enforcer = en.get();
          return en;
        },
    };
    helperProcess = std::make_unique<HelperProcess>(helper::CommandLine{config, devMode}, *env, builders);
  }

  // Hands over the calls noted so far and leaves the same list empty. The stores' references stay
  // valid, and the next take holds just what happened in between.
  Calls takeCalls() { return std::exchange(calls, {}); }

  // A missing heartbeat and one that is not strict JSON both come back as JSON null, so an
  // is_object() check covers both existence and syntax.
  json::Value health() const {
    auto text = helper::readFile(config.parent_path() / "HelperHealth.json");
    if (!text) return nullptr;
    return json::parse_strict(*text).value_or(nullptr);
  }
};

// What an ordinary tick does at the fake clock's starting time. The release state and the guard
// are read first because they become arguments of the schedule tick; the schedule tick precedes
// adoption because it makes the windows live. Tests replace entries 2 (schedule tick) and 3
// (adoption) by position, so a new entry near the top means changing those indexes.
const Calls kTickBody = {
    "SealStore.appReleaseState",
    "SealStore.sealsDisabled",
    "ScheduleStore.tick(1800000000000,{},enabled)",
    "SealStore.adoptHardWindows[]",
    "SealStore.tick",
    "Enforcer.reload(1800000000000)",
    // The reload advances the study-room store with the seal store's release state and guard.
    "SealStore.appReleaseState",
    "SealStore.sealsDisabled",
    "Enforcer.processProbes",
    "Enforcer.sweepApps",
    "Enforcer.sweepWeb",
    "Enforcer.acknowledgeStudyRoomEnforcement",
    "Enforcer.acknowledgeProjectionEnforcement",
};

// The first list is taken by value, so extending it leaves the caller's list as it was.
Calls plus(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HelperProcess, StartUpBuildsTheStoresInOrderAndWritesStatusThenHealth) {
  Fixture f;
  f.helperProcess->start();
  // The enforcer's reload at construction consults the seal store before "Enforcer()" is noted.
  EXPECT_EQ(f.takeCalls(), (Calls{"SealStore()", "ScheduleStore()", "SealStore.appReleaseState",
                                  "SealStore.sealsDisabled", "Enforcer()", "Enforcer.writeAutomationStatus",
                                  "health"}));
  EXPECT_EQ(f.fakes.log.lines(), (std::vector<std::string>{"[kelvane-helper] started, watching " + f.config.string()}));
  EXPECT_TRUE(f.health().is_object());
  // Start-up writes status and health without counting as a tick, so the cadence starts from zero.
  EXPECT_EQ(f.helperProcess->tickCount(), 0);
  // The launch observer is registered once.
  EXPECT_EQ(f.fakes.workspace.observerCount(), 1u);
}

TEST(HelperProcess, EachTickCallsTheStoresInTheFixedOrderWithHealthAndStatusOnTheirTicks) {
  Fixture f;
  f.helperProcess->start();
  f.takeCalls();
  const Calls health = {"health"};
  const Calls status = {"Enforcer.writeAutomationStatus"};
  // Ten ticks cover each combination: tick 1 has neither extra, tick 2 adds health, tick 5 adds
  // status, and tick 10 adds both, with health before status.
  for (int n = 1; n <= 10; ++n) {
    ASSERT_EQ(f.helperProcess->tick(), HelperProcess::TickOutcome::keepRunning);
    Calls expected = kTickBody;
    if (n % 2 == 0) expected = plus(expected, health);
    if (n % 5 == 0) expected = plus(expected, status);
    EXPECT_EQ(f.takeCalls(), expected) << "tick " << n;
    EXPECT_EQ(f.helperProcess->tickCount(), n);
  }
}

TEST(HelperProcess, ReleaseStateUnlockAndHardWindowsReachTheirStores) {
  Fixture f;
  f.helperProcess->start();
  // The first set holds ids and the second policies. "room-policy" sits in the second and must not
  // appear among the ids given to the schedule store.
  f.seals->release = {{"occ-2", "run-1"}, {"room-policy"}};
  f.seals->unlocked = 1790000000000;
  auto window = [](const char* id, bool hard) { return helper::ScheduleWindow{id, "L", 1, 2, {}, {}, hard}; };
  f.schedules->windows = {window("w1", true), window("w2", false), window("w3", true)};
  f.takeCalls();
  f.helperProcess->tick();
  Calls calls = f.takeCalls();
  // Guards the fixed positions read below; a shorter list would otherwise be indexed past its end.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[2], "ScheduleStore.tick(1800000000000,{occ-2,run-1},enabled)") << "released by id only";
  // w2 is live as well but not hard, so it is left out of the adoption.
  EXPECT_EQ(calls[3], "SealStore.adoptHardWindows[w1,w3]");
}

TEST(HelperProcess, WhileSealsAreDisabledSchedulesGetDisabledAndNothingIsAdopted) {
  struct Case {
    bool disabled;
  };
  // The second case is the control: the same window is adopted when the guard is off, so its
  // absence in the first case is due to the guard.
  const Case cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    Fixture f;
    f.helperProcess->start();
    f.seals->disabled = c.disabled;
    f.schedules->windows = {helper::ScheduleWindow{"w1", "L", 1, 2, {}, {}, true}};
    f.takeCalls();
    f.helperProcess->tick();
    Calls calls = f.takeCalls();
    Calls expected = kTickBody;
    if (c.disabled) {
      expected[2] = "ScheduleStore.tick(1800000000000,{},disabled)";
      expected.erase(expected.begin() + 3);  // no adoption; the seal tick still runs
    } else {
      expected[3] = "SealStore.adoptHardWindows[w1]";
    }
    EXPECT_EQ(calls, expected) << c.disabled;
  }
}

TEST(HelperProcess, RemovedExecutableRunsOnlyTheSelfRemovalAndExits) {
  Fixture f;
  f.helperProcess->start();
  // One ordinary tick first, so the count of 1 at the end shows that the tick which found the
  // executable gone was not counted.
  f.helperProcess->tick();
  f.takeCalls();
  fs::remove(f.exe);
  EXPECT_EQ(f.helperProcess->tick(), HelperProcess::TickOutcome::exitProcess);
  // The check comes before everything else in the tick: not even the release state is read.
  EXPECT_EQ(f.takeCalls(), (Calls{"SealStore.selfDestruct"}));
  EXPECT_EQ(f.helperProcess->tickCount(), 1);
}

TEST(HelperProcess, AnExecutableUnknownAtStartIsNeverTakenForRemoved) {
  Fixture f;
  f.env = f.fakes.environment(std::nullopt);
  // Built without the recording builders, so this process does not write to the fixture's call
  // list. A self-removal would show as bootout calls on the fake launchctl instead, hence the
  // check for none.
  HelperProcess process(helper::CommandLine{f.config, false}, *f.env);
  process.start();
  EXPECT_EQ(process.tick(), HelperProcess::TickOutcome::keepRunning);
  EXPECT_EQ(f.fakes.launchctl.calls().size(), 0u);
}

TEST(HelperProcess, DevModeExitsOnceTheParentChangesUnlessItWasLaunchd) {
  struct Case {
    bool dev;
    pid_t parentAtStart;
    bool exits;
  };
  // In the first case the parent goes from 777 to 1 and the process exits. In the second it is 1
  // throughout, so there is no change to see. In the third it changes, but dev mode is off.
  const Case cases[] = {{true, 777, true}, {true, 1, false}, {false, 777, false}};
  for (const auto& c : cases) {
    Fixture f(c.dev);
    // Set after construction and before start(), so the parent to compare with must be read no
    // earlier than start(). Remembered from construction it would be 777, and the second case
    // would exit on its first tick.
    f.parent = c.parentAtStart;
    f.helperProcess->start();
    EXPECT_EQ(f.helperProcess->tick(), HelperProcess::TickOutcome::keepRunning);
    f.parent = 1;  // the parent ended; the process was adopted
    f.takeCalls();
    auto outcome = f.helperProcess->tick();
    EXPECT_EQ(outcome == HelperProcess::TickOutcome::exitProcess, c.exits) << c.dev << " " << c.parentAtStart;
    if (c.exits) {
      // Unlike the exit for a removed executable, this one leaves the seals alone: selfDestruct is
      // not called.
      EXPECT_TRUE(f.takeCalls().empty());
      EXPECT_EQ(f.fakes.log.count("[kelvane-helper] parent app gone (dev mode); exiting"), 1u);
    }
  }
}

TEST(HelperProcess, HeartbeatCarriesEveryKeyCompactAndSorted) {
  Fixture f;
  // The fraction is dropped, not rounded: updatedAtMs must read 1800000000000.0, where rounding
  // would give 1800000000001.0.
  f.fakes.clock.setWallNs(1'800'000'000'000'700'000);  // 0.7 ms past a whole millisecond
  f.helperProcess->start();
  auto text = helper::readFile(f.config.parent_path() / "HelperHealth.json").value();
  // Compared as raw text, because parsing would hide key order, spacing and the ".0" on times.
  // Study-room keys are present as null when there is no session, while the applied epoch and
  // generation are left out altogether.
  EXPECT_EQ(text,
            R"({"ownerProjectionV2":true,"pid":4242,"startedAtMs":1800000000000.0,"studyRoomActive":false,)"
            R"("studyRoomEndsAtMs":null,"studyRoomExpiredPolicyId":null,"studyRoomPolicyId":null,"studyRoomProtocol":1,)"
            R"("studyRoomReleasedPolicyId":null,"studyRoomSessionId":null,"updatedAtMs":1800000000000.0,"version":"dev"})");
}

TEST(HelperProcess, HeartbeatReportsTheAcknowledgedPairKeyByKey) {
  struct Case {
    std::optional<std::string> epoch;
    std::optional<std::uint64_t> generation;
  };
  // The largest 64-bit value, 18446744073709551615, fits neither a signed integer nor a double
  // exactly, so it shows that the generation stays unsigned all the way. The other cases show that
  // each key appears or is absent independently of its partner.
  const Case cases[] = {{"4242-1800000000000", std::numeric_limits<std::uint64_t>::max()},
                        {"4242-1", std::nullopt},
                        {std::nullopt, 7},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Fixture f;
    f.helperProcess->start();
    f.enforcer->applied = helper::BlockConfig{};
    f.enforcer->applied->epoch = c.epoch;
    f.enforcer->applied->generation = c.generation;
    // Written directly, since waiting for the cadence would take two ticks.
    f.helperProcess->writeHelperHealth();
    json::Value h = f.health();
    EXPECT_EQ(h.contains("appliedEpoch"), c.epoch.has_value());
    EXPECT_EQ(h.contains("appliedGeneration"), c.generation.has_value());
    if (c.epoch) {
      EXPECT_EQ(h["appliedEpoch"], *c.epoch);
    }
    if (c.generation) {
      ASSERT_TRUE(h["appliedGeneration"].is_number_unsigned());
      EXPECT_EQ(h["appliedGeneration"].get<std::uint64_t>(), *c.generation);
    }
  }
}

TEST(HelperProcess, HeartbeatIsRewrittenOnEvenTicksOnlyAndReportsTheBundleVersion) {
  Fixture f;
  f.fakes.mainBundle.info = json::Value{{"CFBundleIdentifier", "in.kelvane.desktop.helper"},
                                        {"CFBundleShortVersionString", "9.9.9"}};
  // A new environment lacks the fixture's fixed process id of 4242, so the heartbeat must carry
  // the real pid of the test process.
  f.env = f.fakes.environment(f.exe);
  HelperProcess process(helper::CommandLine{f.config, false}, *f.env);
  process.start();
  json::Value first = f.health();
  EXPECT_EQ(first["version"], "9.9.9");
  EXPECT_EQ(first["pid"], static_cast<std::int64_t>(::getpid()));
  const double started = first["startedAtMs"].get<double>();
  EXPECT_LE(started, first["updatedAtMs"].get<double>());

  double lastUpdate = first["updatedAtMs"].get<double>();
  for (int n = 1; n <= 6; ++n) {
    f.fakes.clock.advanceMs(1000);
    process.tick();
    json::Value h = f.health();
    double updated = h["updatedAtMs"].get<double>();
    if (n % 2 == 0) {
      EXPECT_EQ(updated, f.fakes.clock.wallMsWhole()) << "tick " << n;
    } else {
      // On an odd tick the clock has moved on by a second but the file still holds the previous
      // time: after tick 3 it shows the time of tick 2.
      EXPECT_EQ(updated, lastUpdate) << "tick " << n;
    }
    EXPECT_EQ(h["startedAtMs"].get<double>(), started);
    lastUpdate = updated;
  }
}

TEST(HelperProcess, AFailedHeartbeatWriteIsSilentAndLeavesNoTemporaryFile) {
  Fixture f;
  f.helperProcess->start();
  auto before = helper::readFile(f.helperProcess->healthPath()).value();
  // Replace the support folder's heartbeat with a folder: the rename fails.
  fs::remove(f.helperProcess->healthPath());
  // Makes the heartbeat path itself a folder with something in it, which a renamed file cannot
  // replace.
  fs::create_directories(f.helperProcess->healthPath() / "x");
  f.fakes.clock.advanceMs(5000);
  f.helperProcess->writeHelperHealth();
  EXPECT_TRUE(fs::is_directory(f.helperProcess->healthPath()));
  for (const auto& e : fs::directory_iterator(f.config.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".HelperHealth")) << e.path();
  EXPECT_TRUE(f.fakes.log.lines().size() == 1u);  // only the start-up line: nothing logged
}

TEST(HelperProcess, LaunchNoticesReachTheEnforcerBetweenTicks) {
  Fixture f;
  f.helperProcess->start();
  f.takeCalls();
  // The launch is queued by the fake workspace and delivered by turn(), so nothing may reach the
  // enforcer before then. No tick runs here, which shows that a launch is acted on without waiting
  // for one.
  f.fakes.workspace.launch(314, "com.example.games");
  // A notice that carries no application must be dropped: the list below holds the one entry for
  // 314.
  f.fakes.workspace.postEmptyLaunchNotice();
  EXPECT_TRUE(f.takeCalls().empty());
  f.fakes.workspace.turn();
  EXPECT_EQ(f.takeCalls(), (Calls{"Enforcer.enforceApp(314)"}));
}

TEST(InstanceLock, ASecondHolderIsRefusedAndAnUnopenableFileRunsWithoutLock) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  auto env = fakes.environment();
  helper::CommandLine cl{dir.path() / "support" / "BlockConfig.json", false};

  // The support folder does not exist yet, so taking the lock has to create it.
  auto first = helper::takeInstanceLock(cl, *env);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state(), helper::InstanceLock::State::held);
  fs::path lockFile = dir.path() / "support" / "helper.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The file carries no content, such as a pid; holding the lock is the whole message.
  EXPECT_EQ(st.st_size, 0);

  // Null tells the caller to exit. Both attempts come from this one process, so the lock has to
  // conflict within a process; a POSIX fcntl record lock would be granted twice.
  EXPECT_EQ(helper::takeInstanceLock(cl, *env), nullptr);
  EXPECT_EQ(fakes.log.lines(),
            (std::vector<std::string>{"[kelvane-helper] another instance already holds the lock; exiting"}));
  // Destroying the holder frees the lock, so the next attempt succeeds although the file is still
  // there.
  first.reset();
  EXPECT_NE(helper::takeInstanceLock(cl, *env), nullptr);

  // A support "folder" that is a file: neither the folder nor the lock can be made.
  std::ofstream(dir.path() / "file") << "x";
  fakes.log.clear();
  auto without = helper::takeInstanceLock(helper::CommandLine{dir.path() / "file" / "BlockConfig.json", false}, *env);
  // Not null, unlike the refusal above: without a usable lock file the helper carries on, and the
  // state says why there is no lock.
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->state(), helper::InstanceLock::State::unavailable);
  EXPECT_EQ(fakes.log.lines(), (std::vector<std::string>{"[kelvane-helper] lock file unavailable; continuing without it"}));
}

// A link at helper.lock is never followed: the file it names is neither made nor changed, and no
// lock is taken on it, so another helper can still take that file's lock.
TEST(InstanceLock, ALinkAtTheLockIsRefusedAndWhatItNamesIsUntouched) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  auto env = fakes.environment();
  const fs::path support = dir.path() / "support";
  fs::create_directories(support);
  const fs::path elsewhere = dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep me";
  const fs::path missing = dir.path() / "missing";
  for (const fs::path& target : {elsewhere, missing}) {
    SCOPED_TRACE(target.filename().string());
    fakes.log.clear();
    // Removes the link from the previous round and not its target; creating the new link would
    // fail while the name is taken.
    fs::remove(support / "helper.lock");
    fs::create_symlink(target, support / "helper.lock");
    auto lock = helper::takeInstanceLock(helper::CommandLine{support / "BlockConfig.json", false}, *env);
    ASSERT_NE(lock, nullptr) << "the helper runs on";
    EXPECT_EQ(lock->state(), helper::InstanceLock::State::link);
    EXPECT_EQ(fakes.log.lines(),
              (std::vector<std::string>{
                  "[kelvane-helper] lock file is a symbolic link; refusing to follow it, continuing without it"}));
    EXPECT_TRUE(fs::is_symlink(support / "helper.lock"));
    if (target == elsewhere) {
      // Tried while the helper's own lock object is still alive. Had the link been followed, that
      // object would hold this file and the direct attempt would be refused.
      helper::InstanceLock direct(elsewhere);
      EXPECT_EQ(direct.state(), helper::InstanceLock::State::held) << "the linked file was locked";
    }
  }
  EXPECT_EQ(helper::readFile(elsewhere).value_or("<unreadable>"), "keep me");
  EXPECT_FALSE(fs::exists(missing)) << "a dangling link made no file";
}

}  // namespace

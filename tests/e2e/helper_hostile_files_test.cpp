// The real helper with hostile entries at every path it reads: a named pipe, a folder, a link to
// /dev/zero, a file over the bound, deep nesting, garbage. It starts, its tick goes on, blocked
// applications die under the last accepted configuration, and good files written over the paths
// afterwards are enforced on the next ticks.
#include <gtest/gtest.h>

#include "blocking/hardlock.h"
#include "blocking/schedules.h"
#include "helper_e2e_support.h"
#include "hostile_entries.h"

namespace {

namespace fs = std::filesystem;
using e2e::eventually;
using e2e::HelperE2E;

using testsupport::Hostile;

class HostileFiles : public HelperE2E, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileFiles, TheHelperKeepsEnforcingAndPicksUpGoodFilesWrittenOverThem) {
  const Hostile kind = GetParam();
  makeApp("Blocked.app", "com.example.blocked");
  makeApp("Sealed.app", "com.example.sealed");
  makeApp("Sched.app", "com.example.sched");
  makeApp("Later.app", "com.example.later");

  // Read once at start.
  for (const char* name : {"Settings.json", "HardLockState.json", "StudyRoomState.json", "BlockStats.json"})
    testsupport::plantHostile(support() / name, kind);
  startHelper();
  blocking::Projection projection(4242, platform::systemClock());
  auto status = apply(projection, {"com.example.blocked"}, {});
  ASSERT_TRUE(eventually([&] { return acknowledged(*status.requestedEpoch, 1); }));

  // Read on every tick.
  for (const char* name : {"BlockConfig.json", "HardLocks.json", "AdoptedLocks.json", "Schedules.json",
                           "AutomationProbe.json", "StudyRoom.json"})
    testsupport::plantHostile(support() / name, kind);
  ASSERT_TRUE(heartbeats(2)) << "the tick stopped";
  const pid_t blocked = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(blocked); })) << "the last configuration stays in force";

  // Good files over the same paths (a folder cannot be written over: it goes first). The probe is
  // written in place, into a regular file only: the desktop program refuses anything else there.
  if (kind == Hostile::folder)
    for (const char* name : {"BlockConfig.json", "HardLocks.json", "Schedules.json"}) fs::remove_all(support() / name);
  if (kind != Hostile::overBound && kind != Hostile::deepNesting && kind != Hostile::garbage) {
    EXPECT_FALSE(blocking::request_automation({"com.google.Chrome"}).has_value());
    fs::remove_all(support() / "AutomationProbe.json");
  }
  const double now = platform::systemClock().wallMsWhole();
  hardlock::HardLock seal;
  seal.instanceId = "manual-1";
  seal.label = "Deep work";
  seal.kind = "manual";
  seal.apps = {"com.example.sealed"};
  seal.sealedAtMs = now;
  seal.endsAtMs = now + 3'600'000;
  ASSERT_TRUE(hardlock::set_hard_locks({seal}).has_value());
  schedules::ScheduleWindow window{"occ-1", "Mornings", now - 60'000, now + 3'600'000, {"com.example.sched"}, {},
                                   false};
  ASSERT_TRUE(schedules::set_schedule_windows({window}).has_value());
  apply(projection, {"com.example.blocked", "com.example.later"}, {});
  ASSERT_TRUE(blocking::request_automation({"com.google.Chrome"}).has_value());

  const pid_t sealed = startApp("com.example.sealed");
  const pid_t sched = startApp("com.example.sched");
  const pid_t later = startApp("com.example.later");
  EXPECT_TRUE(eventually([&] { return !alive(sealed); })) << "HardLocks.json";
  EXPECT_TRUE(eventually([&] { return !alive(sched); })) << "Schedules.json";
  EXPECT_TRUE(eventually([&] { return !alive(later); })) << "BlockConfig.json";
  EXPECT_TRUE(eventually([&] { return !fs::exists(support() / "AutomationProbe.json"); })) << "AutomationProbe.json";
  EXPECT_EQ(::kill(helperPid(), 0), 0) << "the helper is still running";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFiles,
                         ::testing::ValuesIn(testsupport::kHostileKinds),
                         [](const auto& kind) { return testsupport::hostileName(kind.param); });

}  // namespace

// The real stores inside the helper's tick: when a manual unlock takes effect for seals, adopted
// occurrences, schedule windows and the study-room policy, and the boot guard holding all of them.
#include "contracts/golden.h"
#include "helper/helper_process.h"
#include "seal_test_support.h"

namespace {

using namespace sealtest;
using helper::HelperProcess;

class StoresTickTest : public SealStoreFixture {
 protected:
  fs::path exe_ = dir_.path() / "bin" / "kelvane-helper";
  std::unique_ptr<HelperProcess> process_;

  void SetUp() override {
    SealStoreFixture::SetUp();
    fs::create_directories(exe_.parent_path());
    std::ofstream(exe_) << "binary";
    env_ = fakes_.environment(exe_);
  }
  HelperProcess& startHelper() {
    process_ = std::make_unique<HelperProcess>(helper::CommandLine{config_, false}, *env_);
    process_->start();
    return *process_;
  }
  void helperTickAfter(double ms) {
    fakes_.clock.advanceMs(static_cast<std::int64_t>(ms));
    ASSERT_EQ(process_->tick(), HelperProcess::TickOutcome::keepRunning);
  }
  // The contract example of an armed room: one hour from kT0, armed a second later.
  static constexpr const char* kRoomPolicy = "mac.0123456789abcdef01234567.1800000001000";
  void putRoom() { put("StudyRoom.json", contracts::read_golden("StudyRoom.armed.json")); }
  bool roomInForce() {
    return process_->enforcer().studyRoom().activePolicy(wall(), env_->continuousMs()).has_value();
  }
  std::vector<std::string> liveWindows() {
    std::vector<std::string> out;
    for (const auto& w : process_->scheduleStore().live()) out.push_back(w.occId);
    return out;
  }
};

TEST_F(StoresTickTest, AnUnlockEndsSealsInItsTickAndEarlierWindowsFromTheNext) {
  const double W = kT0;
  putSeals({seal("hard", W - kMinute, W + kHour, {"com.example.Chat"})});
  put("Schedules.json", scheduleFileText({window("soft", W - kMinute, W + kHour, false),
                                          window("hardwin", W - kMinute, W + kHour, true, {"com.example.Game"})}));
  putRoom();
  put("UNLOCK", "");
  put("HardLockState.json", R"({"unlockStartedAtMs":1799999000000,"unlockServedMs":598000})");
  HelperProcess& helper = startHelper();

  helperTickAfter(1'000);
  EXPECT_TRUE(roomInForce());
  EXPECT_EQ(liveWindows(), (std::vector<std::string>{"soft", "hardwin"}));
  // The hard window became a seal and is enforced in the same tick.
  EXPECT_EQ(helper.sealStore().sealApps(), (std::set<std::string>{"com.example.Chat", "com.example.Game"}));

  helperTickAfter(1'000);
  const double firedAt = wall();
  EXPECT_EQ(helper.sealStore().unlockedAtMs(), firedAt);
  EXPECT_TRUE(helper.sealStore().sealApps().empty());
  EXPECT_FALSE(has("HardLocks.json"));
  EXPECT_FALSE(has("AdoptedLocks.json"));
  // Schedule windows were read before the unlock fired: they hold for the rest of this tick.
  EXPECT_EQ(liveWindows(), (std::vector<std::string>{"soft", "hardwin"}));
  // The room is reloaded after the seals: released for good in the same tick.
  EXPECT_FALSE(roomInForce());
  EXPECT_EQ(helper.enforcer().studyRoom().releasedPolicyId(), kRoomPolicy);

  put("Schedules.json", scheduleFileText({window("soft", W - kMinute, W + kHour, false),
                                          window("hardwin", W - kMinute, W + kHour, true),
                                          window("next", firedAt + 500, firedAt + kHour, true, {"com.example.Mail"})}));
  helperTickAfter(1'000);
  EXPECT_EQ(liveWindows(), std::vector<std::string>{"next"});
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"next"});
  EXPECT_EQ(helper.sealStore().sealApps(), std::set<std::string>{"com.example.Mail"});
}

TEST_F(StoresTickTest, TheBootGuardHoldsSealsAndWindowsForTenMinutes) {
  const double W = kT0;
  putSeals({seal("hard", W, W + 12 * kHour, {"com.example.Chat"})});
  put("Schedules.json", scheduleFileText({window("soft", W, W + 12 * kHour, false),
                                          window("hardwin", W, W + 12 * kHour, true, {"com.example.Game"})}));
  putRoom();
  // Seven starts just before this one.
  for (int i = 0; i < 7; ++i) {
    fakes_.clock.advanceMs(5'000);
    start();
  }
  store_.reset();
  fakes_.clock.advanceMs(5'000);
  HelperProcess& helper = startHelper();
  const double until = helper.sealStore().sealsDisabledUntilMs();
  ASSERT_EQ(until, wall() + 600'000);

  helperTickAfter(1'000);
  EXPECT_TRUE(liveWindows().empty());
  EXPECT_TRUE(helper.scheduleStore().apps().empty());
  EXPECT_TRUE(helper.sealStore().sealApps().empty());
  EXPECT_FALSE(has("AdoptedLocks.json"));
  EXPECT_FALSE(roomInForce());
  EXPECT_EQ(helper.enforcer().studyRoom().releasedPolicyId(), kRoomPolicy);

  while (wall() < until) helperTickAfter(5'000);
  // The first tick at the end of the period enforces everything again.
  EXPECT_EQ(liveWindows(), (std::vector<std::string>{"soft", "hardwin"}));
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"hardwin"});
  EXPECT_EQ(helper.sealStore().sealApps(), (std::set<std::string>{"com.example.Chat", "com.example.Game"}));
  // The room's policy stays released for good.
  EXPECT_FALSE(roomInForce());
}

}  // namespace

// The desktop program's side of a study room with the real helper: a policy published by
// study_room_policy::write is adopted and confirmed in the heartbeat, a blocked launch after the
// grace period is an observation that counts as evidence, and a manual unlock releases the policy
// for good.
#include <gtest/gtest.h>

#include <algorithm>

#include "blocking/hardlock.h"
#include "friend_focus/clock.h"
#include "friend_focus/study_room_policy.h"
#include "helper_e2e_support.h"

namespace {

using e2e::eventually;
using e2e::HelperE2E;
namespace srp = study_room_policy;

srp::Policy room_policy(std::uint64_t now, bool hard_lock) {
  const std::string room = "0123456789abcdef01234567";
  const std::uint64_t armed = now - 500;
  const std::string id = "mac." + room + "." + std::to_string(armed);
  return {id, id, room, now - 1'000, now + 3'600'000, armed, {"com.example.blocked"}, {}, hard_lock};
}

TEST_F(HelperE2E, APublishedRoomPolicyIsConfirmedAndItsAttemptsCountAsEvidence) {
  makeApp("Blocked.app", "com.example.blocked");
  const srp::Policy policy = room_policy(friend_focus::now_ms(), false);
  ASSERT_TRUE(srp::write(policy).has_value());
  EXPECT_EQ(e2e::slurp(support() / "StudyRoom.json"), srp::document(policy));
  EXPECT_FALSE(srp::capable()) << "no helper yet";
  startHelper();

  ASSERT_TRUE(eventually([&] { return srp::active(policy); }));
  EXPECT_TRUE(srp::capable());
  auto h = srp::health();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(srp::terminal(*h, policy.policy_id), srp::Terminal::neither);

  // Launches inside the grace period are killed but never evidence; keep launching until one is.
  auto evidence = [&] {
    const auto seen = srp::observations();
    return std::any_of(seen.begin(), seen.end(), [&](const srp::Observation& o) {
      return srp::evidence_matches(o, policy, friend_focus::now_ms());
    });
  };
  ASSERT_TRUE(eventually(
      [&] {
        const pid_t again = startApp("com.example.blocked");
        return eventually([&] { return !alive(again); }) && eventually(evidence, std::chrono::milliseconds(1'500));
      },
      std::chrono::seconds(20)));
  const auto seen = srp::observations();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, friend_focus::AttemptKind::app);

  // Publishing no room: the helper drops the policy and confirms nothing any more.
  ASSERT_TRUE(srp::write(std::nullopt).has_value());
  EXPECT_TRUE(eventually([&] {
    auto now = srp::health();
    return now && !now->study_room_policy_id && !srp::active(policy);
  }));
}

TEST_F(HelperE2E, AManualUnlockReleasesARoomPolicyForGood) {
  makeApp("Blocked.app", "com.example.blocked");
  const auto now_ms = friend_focus::now_ms();
  const double now = static_cast<double>(now_ms);
  hardlock::HardLock seal;
  seal.instanceId = "manual-1";
  seal.label = "Deep work";
  seal.kind = "manual";
  seal.apps = {"com.example.other"};
  seal.sealedAtMs = now;
  seal.endsAtMs = now + 3'600'000;
  ASSERT_TRUE(hardlock::set_hard_locks({seal}).has_value());
  // An unlock asked for almost ten minutes of helper time ago: 596 s served, 4 s to go.
  std::ofstream(support() / "HardLockState.json")
      << json::dump_pretty(json::Value{{"version", 1},
                                       {"updatedAtMs", now},
                                       {"served", json::Value::object()},
                                       {"rebaseMs", json::Value::object()},
                                       {"unlockServedMs", 596'000.0},
                                       {"boots", json::Value::array()},
                                       {"sealsDisabledUntilMs", 0.0},
                                       {"unlockedAtMs", 0.0},
                                       {"unlockStartedAtMs", now - 600'000}});
  ASSERT_TRUE(hardlock::request_unlock().has_value());
  const srp::Policy policy = room_policy(now_ms, true);
  ASSERT_TRUE(srp::write(policy).has_value());
  startHelper();

  ASSERT_TRUE(eventually([&] {
    auto h = srp::health();
    return h && srp::terminal(*h, policy.policy_id) == srp::Terminal::released;
  }, std::chrono::seconds(20)));
  EXPECT_FALSE(srp::active(policy));
  const pid_t again = startApp("com.example.blocked");
  ASSERT_TRUE(heartbeats(2));
  EXPECT_TRUE(alive(again)) << "the released room blocks nothing";
}

}  // namespace

// The real helper enforcing a study room's policy handed over in StudyRoom.json: the room's
// application is killed, the heartbeat confirms the policy only once it is verifiably enforced,
// and a blocked launch after the grace period is recorded as an attempt of the room.
#include <gtest/gtest.h>

#include "helper_e2e_support.h"

namespace {

using e2e::eventually;
using e2e::HelperE2E;

TEST_F(HelperE2E, AStudyRoomPolicyIsConfirmedInTheHeartbeatAndItsAttemptsRecorded) {
  makeApp("Blocked.app", "com.example.blocked");
  const pid_t blocked = startApp("com.example.blocked");
  const auto now = static_cast<std::uint64_t>(platform::systemClock().wallMsWhole());
  const std::string policyId = "mac.0123456789abcdef01234567." + std::to_string(now - 500);
  json::Value policy{{"policyId", policyId},   {"sessionId", policyId},          {"roomId", "0123456789abcdef01234567"},
                     {"startsAtMs", now - 1'000}, {"endsAtMs", now + 3'600'000}, {"armedAtMs", now - 500},
                     {"apps", {"com.example.blocked"}}, {"domains", json::Value::array()}, {"hardLock", false}};
  std::ofstream(support() / "StudyRoom.json") << json::dump_compact(json::Value{{"version", 1}, {"policy", policy}});
  startHelper();

  EXPECT_TRUE(eventually([&] { return !alive(blocked); }));
  ASSERT_TRUE(eventually([&] {
    json::Value h = health();
    return h.value("studyRoomPolicyId", json::Value()) == policyId && h.value("studyRoomActive", false);
  }));
  json::Value h = health();
  EXPECT_EQ(h["studyRoomSessionId"], policyId);
  EXPECT_EQ(h["studyRoomEndsAtMs"], now + 3'600'000);
  EXPECT_EQ(h["studyRoomProtocol"], 1);

  // Launches in the grace period after adoption are killed but not reported; once it is over, a
  // launch of the room's application is an attempt, recorded when the process has ended.
  auto observed = [&] {
    json::Value o = fileJson("StudyRoomObservations.json");
    return o.is_object() && !o["events"].empty();
  };
  ASSERT_TRUE(eventually(
      [&] {
        const pid_t again = startApp("com.example.blocked");
        return eventually([&] { return !alive(again); }) && eventually(observed, std::chrono::milliseconds(1'500));
      },
      std::chrono::seconds(20)));
  json::Value event = fileJson("StudyRoomObservations.json")["events"][0];
  EXPECT_EQ(event["kind"], "app");
  EXPECT_EQ(event["policyId"], policyId);
}

}  // namespace

// The study-room figures: the room view of a state whose policy the helper confirms (a heartbeat
// read and one real /bin/kill), the view of a state without a policy (no file, no process), and
// load + save of a saved room state holding 200 seen event ids, against a real store.
//
//   cmake --build build --target room_bench && build/bin/room_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/session.h"
#include "db.h"
#include "fake_shell.h"
#include "friend_focus/clock.h"
#include "friend_focus/state.h"
#include "friend_focus/study_room_policy.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace {

struct Figures {
  double median = 0;
  double p99 = 0;
};

Figures measure(int rounds, const std::function<bool()>& once) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "round %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void report(const char* what, int rounds, Figures f) {
  std::printf("%-52s %6d rounds  median %10.4f ms  p99 %10.4f ms\n", what, rounds, f.median, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", dir.path().string());
  const std::uint64_t now = 1'800'000'000'000;
  platform::fake::ManualClock clock(static_cast<std::int64_t>(now));
  friend_focus::configure_clock(&clock);
  platform::fake::FakeKeychain keychain;
  cloud::configure_keychain(&keychain);

  const std::string room = "0123456789abcdef01234567";
  const std::string id = "mac." + room + "." + std::to_string(now - 59'000);
  study_room_policy::Policy policy{id, id, room, now - 60'000, now + 3'540'000, now - 59'000,
                                   {"com.example.Chat"}, {"example.com"}, true};
  // The heartbeat of a helper confirming the policy, naming this process so /bin/kill -0 succeeds.
  auto support = dir.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  std::filesystem::create_directories(support);
  std::ofstream(support / "HelperHealth.json")
      << json::dump_compact(json::Value{{"updatedAtMs", static_cast<double>(now) - 1000},
                                        {"pid", static_cast<std::uint32_t>(::getpid())},
                                        {"studyRoomProtocol", 1},
                                        {"studyRoomPolicyId", id},
                                        {"studyRoomSessionId", id},
                                        {"studyRoomEndsAtMs", policy.ends_at_ms},
                                        {"studyRoomActive", true},
                                        {"studyRoomReleasedPolicyId", nullptr},
                                        {"studyRoomExpiredPolicyId", nullptr}});

  friend_focus::RoomState confirmed;
  confirmed.account_id = "user-1";
  confirmed.policy = policy;
  confirmed.first_ack_ms = now - 50'000;
  report("view, policy confirmed (heartbeat + /bin/kill)", rounds, measure(rounds, [&] {
           return friend_focus::to_view(confirmed).local_session.has_value();
         }));
  friend_focus::RoomState idle;
  idle.account_id = "user-1";
  report("view, no policy", rounds * 100, measure(rounds * 100, [&] {
           return !friend_focus::to_view(idle).local_session.has_value();
         }));

  auto store = db::open_store(dir.path() / "data");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  testsupport::FakeApp fake;
  fake.app.manage<db::Db>(*store);
  {
    auto conn = (*store)->conn();
    (void)db::set_account(*conn, "user-1", "user-1@example.com");
  }
  friend_focus::RoomState full = confirmed;
  full.alerts = friend_focus::RoomAlerts{room, "cursor-1", {}, 1, true, false};
  for (int i = 0; i < 200; ++i) full.alerts->seen.push_back(fmt::format("{:024x}", 0xabc000 + i));
  if (!friend_focus::save(fake.app, "user-1", full)) return 1;
  report("load + save, 200 seen ids", rounds, measure(rounds, [&] {
           auto state = friend_focus::load(fake.app, "user-1");
           return state && state->alerts && state->alerts->seen.size() == 200 &&
                  friend_focus::save(fake.app, "user-1", *state).has_value();
         }));
  friend_focus::configure_clock(nullptr);
  cloud::configure_keychain(nullptr);
  return 0;
}

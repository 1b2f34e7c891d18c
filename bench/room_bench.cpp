// The study-room figures: the room view of a state whose policy the helper confirms (a heartbeat
// read and one real /bin/kill), the view of a state without a policy (no file, no process), and
// load + save of a saved room state holding 200 seen event ids, against a real store; and the
// observation loop's pass each second (CPU, store writes per hour) with and without a running room.
//
//   cmake --build build --target room_bench && build/bin/room_bench [rounds]
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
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
#include "fake_shell.h"
#include "friend_focus/attempts.h"
#include "friend_focus/clock.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/protection.h"
#include "friend_focus/state.h"
#include "friend_focus/study_room_policy.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/manual_clock.h"
#include "store/db.h"
#include "test_support.h"

namespace {

struct Figures {
  double median = 0;
  double p99 = 0;
};

// Times each call separately and ends the program at the first false, so a failed round cannot
// pass for a fast one. At least one round is needed, as both figures index into the samples.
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
  // With 200 sorted samples the median is ms[100] and p99 is ms[198], the second largest, so a
  // single outlier does not move p99.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Formats UTC with milliseconds: 1'800'000'000'000 becomes 2027-01-15T08:00:00.000Z. The additions
// are needed because tm counts years from 1900 and months from 0.
std::string rfc3339(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, ms % 1000);
}

void report(const char* what, int rounds, Figures f) {
  std::printf("%-52s %6d rounds  median %10.4f ms  p99 %10.4f ms\n", what, rounds, f.median, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  testsupport::TempDir dir;
  // HOME is moved into the temporary folder before the heartbeat, policy or store is touched,
  // which keeps the user's own files out of the run.
  testsupport::ScopedEnv home("HOME", dir.path().string());
  // Time is fixed and the clock is not advanced anywhere below, so the heartbeat stays 1 s old and
  // the policy stays running however long the bench takes.
  const std::uint64_t now = 1'800'000'000'000;
  platform::fake::ManualClock clock(static_cast<std::int64_t>(now));
  friend_focus::configure_clock(&clock);
  platform::fake::FakeKeychain keychain;
  cloud::configure_keychain(&keychain);

  const std::string room = "0123456789abcdef01234567";
  const std::string id = "mac." + room + "." + std::to_string(now - 59'000);
  // The policy began 60 s ago and ends 3'540'000 ms from now, 3'600'000 ms in all, which agrees
  // with the 60 minutes given to the room further down. One id serves as both policy and session
  // id.
  study_room_policy::Policy policy{id, id, room, now - 60'000, now + 3'540'000, now - 59'000,
                                   {"com.example.Chat"}, {"example.com"}, true};
  // The heartbeat of a helper confirming the policy, naming this process so /bin/kill -0 succeeds.
  auto support = dir.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  std::filesystem::create_directories(support);
  // Policy id, session id and end time repeat the policy's own values, since the heartbeat has to
  // describe this very policy to confirm it.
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
  // Requiring a local session proves that the round took the confirmed path; a heartbeat that no
  // longer matches would stop the bench instead of giving a wrong figure.
  report("view, policy confirmed (heartbeat + /bin/kill)", rounds, measure(rounds, [&] {
           return friend_focus::to_view(confirmed).local_session.has_value();
         }));
  friend_focus::RoomState idle;
  idle.account_id = "user-1";
  // This view starts no process, so a hundred times more rounds are affordable: 20'000 at the
  // default of 200.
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
    // The inner block gives the connection back before save needs it; holding it longer would keep
    // the store's one connection locked.
    auto conn = (*store)->conn();
    (void)db::set_account(*conn, "user-1", "user-1@example.com");
  }
  friend_focus::RoomState full = confirmed;
  full.alerts = friend_focus::RoomAlerts{room, "cursor-1", {}, 1, true, false};
  // Each id is 24 hex digits padded with zeros, from 000000000000000000abc000 to
  // 000000000000000000abc0c7, so all 200 differ.
  for (int i = 0; i < 200; ++i) full.alerts->seen.push_back(fmt::format("{:024x}", 0xabc000 + i));
  if (!friend_focus::save(fake.app, "user-1", full)) return 1;
  // Each round reads what the previous one saved. The size check makes sure that no id is lost on
  // the way, which would make later rounds cheaper.
  report("load + save, 200 seen ids", rounds, measure(rounds, [&] {
           auto state = friend_focus::load(fake.app, "user-1");
           return state && state->alerts && state->alerts->seen.size() == 200 &&
                  friend_focus::save(fake.app, "user-1", *state).has_value();
         }));

  // The observation loop's second, signed in with a running Hard Lock room whose policy the helper
  // confirms, nothing observed: load, reconcile (heartbeat, StudyRoom.json compared, /bin/kill),
  // the save, the view (another /bin/kill) and the checks before the observations.
  if (!cloud::store_token("token-1")) return 1;
  fake.app.manage(std::make_shared<friend_focus::RoomRuntime>());
  friend_focus::RoomState running = confirmed;
  // The room's times are derived from the policy's, so the two agree on start and end; the third
  // time lies one hour after the end.
  running.room = friend_focus::Room{room, "ABCDEFGH", std::nullopt, 60, true, "active", rfc3339(policy.starts_at_ms),
                                    rfc3339(policy.ends_at_ms), rfc3339(policy.ends_at_ms + 3'600'000),
                                    {{"aaaaaaaaaaaaaaaaaaaaaaaa", "Ann", true, "host", true}}, {true, true}};
  running.consent_hard_lock = true;
  running.prepared = friend_focus::Targets{policy.apps, policy.domains};
  if (!friend_focus::save(fake.app, "user-1", running)) return 1;
  if (!study_room_policy::write(policy)) return 1;
  // SQLite's running total of rows changed on this connection. It only grows, so callers subtract
  // an earlier reading; the unit is rows, not transactions.
  auto writes = [&] {
    auto conn = (*store)->conn();
    return sqlite3_total_changes64(conn->raw());
  };
  friend_focus::ObservationLoop loop(fake.app);
  auto before = writes();
  auto f = measure(rounds, [&] {
    loop.pass();
    return true;
  });
  report("observation pass, running room (as built)", rounds, f);
  // Scales the rows changed per pass to 3600 passes: 200 rows over 200 rounds would print 3600.
  std::printf("  store writes per hour at one pass a second: %.0f\n",
              static_cast<double>(writes() - before) * 3600.0 / rounds);
  // What the pass cost when it saved every second, unchanged or not.
  before = writes();
  // Saves without comparing and also emits the view, so its time and write count can be set
  // against the pass above.
  f = measure(rounds, [&] {
    auto state = friend_focus::load(fake.app, "user-1");
    if (!state || !friend_focus::reconcile_local(fake.app, "user-1", *state)) return false;
    return friend_focus::save(fake.app, "user-1", *state).has_value() &&
           fake.app.emit(friend_focus::kChangedEvent, friend_focus::view_json(friend_focus::to_view(*state))).has_value();
  });
  report("load + reconcile + save every time + view", rounds, f);
  std::printf("  store writes per hour at one pass a second: %.0f\n",
              static_cast<double>(writes() - before) * 3600.0 / rounds);
  // Saving an empty state over the running one takes the room away from the same loop object.
  friend_focus::RoomState empty;
  if (!friend_focus::save(fake.app, "user-1", empty)) return 1;
  report("observation pass, no room", rounds, measure(rounds, [&] {
           loop.pass();
           return true;
         }));
  // This process and the /bin/kill runs it waited for.
  const auto cpu = [] {
    // Adds user and system time in milliseconds, so 1 s and 500'000 µs count as 1500. Children
    // enter the total only once they have ended and been waited for.
    double ms = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage u{};
      getrusage(who, &u);
      for (const timeval& t : {u.ru_utime, u.ru_stime})
        ms += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    }
    return ms;
  };
  // The part without a room overwrote the saved state, so the running room is put back before CPU
  // time is taken.
  if (!friend_focus::save(fake.app, "user-1", running)) return 1;
  const double cpu_start = cpu();
  for (int i = 0; i < rounds; ++i) loop.pass();
  const double per_pass = (cpu() - cpu_start) / rounds;
  // At one pass a second, CPU milliseconds out of 1000 become percent when divided by 10: 2.5 ms
  // is 0.25 %.
  std::printf("  CPU per running-room pass, /bin/kill runs included: %.3f ms (%.2f %% of a core at one a second)\n",
              per_pass, per_pass / 10.0);
  // The clock and keychain are locals of main, so the global pointers to them are cleared before
  // they go out of scope.
  friend_focus::configure_clock(nullptr);
  cloud::configure_keychain(nullptr);
  return 0;
}

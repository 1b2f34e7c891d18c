// The room sync pass against the local cloud service run in process:
//  - a pass with no room saved: time, and the requests it sends (none);
//  - a pass of a running room whose helper confirms it, with a backlog of the other member's
//    attempts in the feed: the room read and four pages of events; time and requests per pass;
//  - apply_block called while a pass holds the room lock on a read the network never answers:
//    how long it takes to answer, as it runs now (it never takes the room lock) and as it ran
//    when it waited for the room lock first (the room request limit, 4 s).
//
//   cmake --build build --target room_pass_bench && build/bin/room_pass_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.h"
#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_service.h"
#include "fake_shell.h"
#include "friend_focus/clock.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/room_commands.h"
#include "friend_focus/sync.h"
#include "friend_focus/transport.h"
#include "platform/fake/fake_keychain.h"
#include "store/db.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// `requests`: room requests per round, when they are part of the figure.
void report(const char* what, std::vector<double> ms, std::optional<double> requests) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %5zu rounds  median %9.3f ms  worst of 99%% %9.3f ms", what, ms.size(), ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  if (requests) std::printf("  %5.1f requests/pass", *requests);
  std::printf("\n");
}

std::size_t room_requests(const kelvane_cloud::Service& svc) {
  std::size_t n = 0;
  for (const auto& r : svc.requests()) n += r.path.starts_with("/api/friend-focus/");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", dir.path().string());
  kelvane_cloud::Options options;
  options.state_dir = dir.path() / "cloud";
  options.fast_password_hashing = true;
  options.test_control = true;
  options.event_page_size = 25;
  auto svc = kelvane_cloud::Service::start(std::move(options));
  if (!svc) return fail(svc.error());
  auto client = cloud::Client::make({(*svc)->base_url(), (*svc)->ca_certificate(), cloud::kTotalTimeout});
  if (!client) return fail(client.error());
  cloud::configure(*client);
  platform::fake::FakeKeychain keychain;
  cloud::configure_keychain(&keychain);
  auto store = db::open_store(dir.path() / "data");
  if (!store) return fail(store.error());
  testsupport::FakeApp fake;
  fake.app.manage<db::Db>(*store);
  auto runtime = std::make_shared<friend_focus::RoomRuntime>();
  fake.app.manage(runtime);
  auto ann = (*svc)->seed_user("ann@example.com", "pw-12345678");
  auto bob = (*svc)->seed_user("bob@example.com", "pw-12345678");
  if (!ann || !bob) return fail("cannot seed the users");
  if (auto t = cloud::store_token(ann->token); !t) return fail(t.error());
  {
    auto conn = (*store)->conn();
    (void)db::set_account(*conn, ann->id, ann->email);
  }
  const auto support = dir.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  std::filesystem::create_directories(support);
  // A helper that runs (this process) and holds `policy`, or nothing.
  const auto heartbeat = [&](const json::Value& policy_id, const json::Value& ends) {
    std::ofstream(support / "HelperHealth.json", std::ios::trunc)
        << json::dump_compact(json::Value{{"updatedAtMs", static_cast<double>(friend_focus::now_ms())},
                                          {"pid", static_cast<std::uint32_t>(::getpid())},
                                          {"studyRoomProtocol", 1},
                                          {"studyRoomPolicyId", policy_id},
                                          {"studyRoomSessionId", policy_id},
                                          {"studyRoomEndsAtMs", ends},
                                          {"studyRoomActive", !policy_id.is_null()},
                                          {"studyRoomReleasedPolicyId", nullptr},
                                          {"studyRoomExpiredPolicyId", nullptr}});
  };
  const auto pass = [&] {
    auto guard = runtime->lock.lock();
    return friend_focus::refresh_locked(fake.app, ann->id);
  };

  // ---- no room ----
  std::vector<double> ms;
  (*svc)->clear_requests();
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!pass()) return fail("pass without a room failed");
    ms.push_back(ms_since(start));
  }
  report("pass, no room", ms, static_cast<double>(room_requests(**svc)) / rounds);

  // ---- a running, confirmed room with a feed backlog ----
  heartbeat(nullptr, nullptr);
  auto created = friend_focus::friend_focus_create(fake.app, *runtime, {std::nullopt, 60, false, std::string("Ann")});
  if (!created) return fail("create: " + created.error());
  const std::string room = (*created)["room"]["id"];
  const std::string code = (*created)["room"]["inviteCode"];
  const auto as_bob = [&](const std::string& path, const json::Value& body) {
    return cloud::post_auth_json(path, bob->token, body).has_value();
  };
  if (!as_bob("/friend-focus/join", {{"code", code}, {"acceptedHardLock", false}, {"displayName", "Bob"}}) ||
      !as_bob("/friend-focus/rooms/" + room + "/ready", {{"ready", true}}))
    return fail("Bob could not join");
  auto readied = friend_focus::friend_focus_ready(fake.app, *runtime, true, std::string("list"),
                                                  friend_focus::Targets{{"com.example.Game"}, {"example.com"}});
  if (!readied) return fail("ready: " + readied.error());
  auto started = friend_focus::friend_focus_start(fake.app, *runtime);
  if (!started) return fail("start: " + started.error());
  const auto saved = friend_focus::load(fake.app, ann->id);
  if (!saved || !saved->policy) return fail("the room was not armed");
  heartbeat(saved->policy->policy_id, saved->policy->ends_at_ms);
  if (!pass()) return fail("first pass failed");
  ms.clear();
  std::size_t requests = 0;
  int next_event = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int e = 0; e < 100; ++e)
      if (!as_bob("/friend-focus/rooms/" + room + "/attempts",
                  {{"eventId", "mac.bench-" + std::to_string(next_event++)}, {"kind", "app"}}))
        return fail("Bob's attempt was refused");
    heartbeat(saved->policy->policy_id, saved->policy->ends_at_ms);
    (*svc)->clear_requests();
    const auto start = Clock::now();
    auto s = pass();
    ms.push_back(ms_since(start));
    if (!s || s->error) return fail("room pass failed: " + (s ? *s->error : s.error()));
    requests += room_requests(**svc);
  }
  report("pass, running room, 4 pages of 25 events", ms, static_cast<double>(requests) / rounds);

  // ---- apply_block behind a pass stuck on the network ----
  kelvane_cloud::RouteOverride stuck;
  stuck.method = "GET";
  stuck.path = "/api/friend-focus/rooms/" + room;
  stuck.hang = true;
  (*svc)->add_override(stuck);
  cloud::set_room_request_limit(cloud::kRoomRequestLimit);
  const auto stuck_reads = [&] {
    std::size_t n = 0;
    for (const auto& r : (*svc)->requests()) n += r.method == "GET" && r.path == stuck.path;
    return n;
  };
  // `waits_for_room_lock`: as apply_block ran before it left the room lock to the room work.
  const auto during_stuck_pass = [&](bool waits_for_room_lock) {
    std::vector<double> waits;
    for (int i = 0; i < 3; ++i) {
      const std::size_t before = stuck_reads();
      auto running = std::async(std::launch::async, pass);
      while (stuck_reads() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto start = Clock::now();
      std::optional<rt::AsyncMutex::Guard> room_lock;
      if (waits_for_room_lock) room_lock.emplace(runtime->lock.lock());
      (void)blocking::apply_block(friend_focus::room_hooks(fake.app), blocking::BlockConfig{}, std::nullopt);
      waits.push_back(ms_since(start));
      room_lock.reset();
      (void)running.get();
    }
    return waits;
  };
  report("apply_block during a pass on a dead network", during_stuck_pass(false), std::nullopt);
  report("  the same, waiting for the room lock (before)", during_stuck_pass(true), std::nullopt);
  (*svc)->clear_overrides();
  cloud::configure(nullptr);
  cloud::configure_keychain(nullptr);
  return 0;
}

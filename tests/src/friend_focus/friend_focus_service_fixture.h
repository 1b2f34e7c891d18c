// A Mac signed in as Ann against the local cloud service in process, for the sync engine and the
// room commands: the service's clock follows the room clock, Ann's friend Bob acts on the service
// directly with his own token, the helper's heartbeat is written by the test, notices land in a
// fake notification center, and the page's events are recorded by the fake shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "blocking/blocking.h"
#include "cloud/client.h"
#include "cloud_service.h"
#include "friend_focus/feed.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/room_commands.h"
#include "friend_focus/state.h"
#include "friend_focus/sync.h"
#include "friend_focus/transport.h"
#include "friend_focus_fixture.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_notification_center.h"
#include "room_service_fixture.h"
#include "shell/notify.h"

namespace testsupport {

class RoomServiceFixture : public RoomFixture {
 protected:
  using Json = json::Value;

  void SetUp() override {
    using namespace std::chrono_literals;
    RoomFixture::SetUp();
    svc = start_room_service(dir.path() / "cloud", [this] { return clock.wallNs() / 1'000'000; }, event_page_size);
    ASSERT_TRUE(svc);
    runtime = std::make_shared<friend_focus::RoomRuntime>();
    fake.app.manage(runtime);
    auto bundle = std::make_shared<platform::fake::FakeMainBundle>();
    bundle->info = json::Value{{"CFBundleIdentifier", "in.kelvane.desktop"}};
    notify::configure(std::make_shared<notify::Notifier>(bundle, center, clock,
                                                         notify::Notifier::Waits{1000ms, 1000ms}));
    ann = seed("ann@example.com");
    bob = seed("bob@example.com");
    sign_in(ann.id, ann.token);
    // Only the tests of the limit rely on it; a loaded machine must not turn a slow answer into one.
    cloud::set_room_request_limit(30'000ms);
    heartbeat();
  }
  void TearDown() override {
    svc->clear_overrides();
    cloud::set_room_request_limit(cloud::kRoomRequestLimit);
    friend_focus::set_event_budget(friend_focus::kEventBudget);
    notify::configure(nullptr);
    cloud::configure(nullptr);
    RoomFixture::TearDown();
  }

  kelvane_cloud::SeededUser seed(const std::string& email) {
    auto seeded = svc->seed_user(email, "pw-12345678");
    EXPECT_TRUE(seeded.has_value());
    return seeded.value_or(kelvane_cloud::SeededUser{});
  }

  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wallNs() / 1'000'000); }

  // The helper's heartbeat, written now: confirming `policy`, or holding none.
  void heartbeat(const std::optional<study_room_policy::Policy>& policy = std::nullopt,
                 std::optional<std::string> released = std::nullopt) {
    Json h{{"updatedAtMs", static_cast<double>(now())},
           {"pid", 4242},
           {"studyRoomProtocol", 1},
           {"studyRoomPolicyId", policy ? Json(policy->policy_id) : Json(nullptr)},
           {"studyRoomSessionId", policy ? Json(policy->session_id) : Json(nullptr)},
           {"studyRoomEndsAtMs", policy ? Json(policy->ends_at_ms) : Json(nullptr)},
           {"studyRoomActive", policy.has_value()},
           {"studyRoomReleasedPolicyId", released ? Json(*released) : Json(nullptr)},
           {"studyRoomExpiredPolicyId", nullptr}};
    put_health(h);
  }

  // Bob (or another user) on the service, without this Mac.
  Json as(const kelvane_cloud::SeededUser& who, const std::string& path, std::optional<Json> body = std::nullopt) {
    auto reply = body ? cloud::post_auth_json(path, who.token, *body) : cloud::get_auth(path, who.token);
    EXPECT_TRUE(reply.has_value()) << path << ": " << (reply ? "" : reply.error().message);
    return reply.value_or(Json());
  }

  // A scripted answer for `method` on a room-API `path`, changed by `set`.
  void script(const std::string& method, const std::string& path,
              const std::function<void(kelvane_cloud::RouteOverride&)>& set) {
    script_route(*svc, method, path, set);
  }
  // The requests the service received for `path` (under /api) with `method`.
  std::vector<kelvane_cloud::LoggedRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<kelvane_cloud::LoggedRequest> out;
    for (auto& r : svc->requests())
      if (r.method == method && r.path == "/api" + path) out.push_back(r);
    return out;
  }
  std::size_t room_requests() const {
    std::size_t n = 0;
    for (auto& r : svc->requests())
      if (r.path.starts_with("/api/friend-focus/")) ++n;
    return n;
  }
  // Waits (bounded) until the service has received a request for `path`.
  bool received(const std::string& method, const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (!sent(method, path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  friend_focus::RoomState saved(const std::string& account = "") {
    auto s = friend_focus::load(fake.app, account.empty() ? ann.id : account);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(friend_focus::RoomState{});
  }
  void save_state(const friend_focus::RoomState& s) {
    store_text(ann.id, json::dump_compact(friend_focus::room_state_value(s)));
  }
  std::vector<json::Value> room_events() const {
    std::vector<json::Value> out;
    for (auto& [name, payload] : fake.backend->events)
      if (name == "friend-focus-changed") out.push_back(payload);
    return out;
  }

  // An ordinary focus session blocking on this Mac for the next ten minutes.
  void ordinary_focus() {
    const Json owner{{"instanceId", "manual-1"}, {"kind", "manual"}, {"apps", {"com.example.Mail"}},
                     {"domains", Json::array()}, {"mode", "blocklist"}, {"hard", false},
                     {"endsAtMs", now() + 600'000}, {"resumeAtMs", nullptr}};
    put("BlockConfig.json",
        json::dump_compact(Json{{"protocolVersion", 2}, {"owners", {owner}}, {"epoch", "e"}, {"generation", 1},
                                {"sessionId", "s"}, {"apps", {"com.example.Mail"}}, {"domains", Json::array()},
                                {"mode", "blocklist"}, {"hardLock", false}, {"adult", false},
                                {"endsAtMs", now() + 600'000}}));
    ASSERT_TRUE(blocking::ordinary_focus_active(clock));
  }
  static std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // ---- the room through this Mac's commands ----

  json::Value command(const friend_focus::ViewResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? json::Value::parse(r->dump()) : json::Value();
  }
  json::Value create_with(const friend_focus::CreateInput& input) {
    store_text(ann.id, "{}");
    return command(friend_focus::friend_focus_create(fake.app, *runtime, input));
  }
  json::Value create(bool hard_lock = false) {
    return command(friend_focus::friend_focus_create(
        fake.app, *runtime, friend_focus::CreateInput{std::nullopt, 30, hard_lock, std::string("Ann")}));
  }
  std::string room_id() { return saved().room ? saved().room->id : std::string(); }
  std::string invite_code() { return saved().room ? saved().room->invite_code : std::string(); }
  // Bob joins Ann's room and says he is ready.
  void bob_joins(bool ready = true, bool accept_hard_lock = true) {
    const Json joined = as(bob, "/friend-focus/join",
                           Json{{"code", invite_code()}, {"acceptedHardLock", accept_hard_lock}, {"displayName", "Bob"}});
    if (ready) as(bob, "/friend-focus/rooms/" + room_id() + "/ready", Json{{"ready", true}});
  }
  friend_focus::ViewResult ready(bool ready = true) {
    heartbeat();  // a helper that runs and speaks the study-room protocol
    return friend_focus::friend_focus_ready(fake.app, *runtime, ready, std::string("list-1"),
                                            friend_focus::Targets{{"com.example.Game"}, {"example.com"}});
  }
  // A running room: Ann's, Bob in it, both ready, started by Ann; this Mac armed it.
  void running_room(bool hard_lock = false) {
    create(hard_lock);
    bob_joins();
    command(ready());
    command(friend_focus::friend_focus_start(fake.app, *runtime));
  }
  // The helper confirms the armed policy.
  void confirm() {
    auto s = saved();
    ASSERT_TRUE(s.policy.has_value());
    heartbeat(*s.policy);
  }
  std::expected<friend_focus::RoomState, std::string> pass() {
    auto guard = runtime->lock.lock();
    return friend_focus::refresh_locked(fake.app, ann.id);
  }

  int event_page_size = 100;
  std::unique_ptr<kelvane_cloud::Service> svc;
  std::shared_ptr<friend_focus::RoomRuntime> runtime;
  std::shared_ptr<platform::fake::FakeNotificationCenter> center =
      std::make_shared<platform::fake::FakeNotificationCenter>();
  kelvane_cloud::SeededUser ann;
  kelvane_cloud::SeededUser bob;
};

}  // namespace testsupport

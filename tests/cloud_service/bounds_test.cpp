// What the service keeps is bounded, and a full disk loses nothing: the store's own size bound and
// a real small file system (a tmpfs, where the test may mount one) both answer 507 with a sentence
// for the write that found no room, keep every earlier commit, and mail nothing for a rolled-back
// sign-up.
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "cloud_fixture.h"
#include "store.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

class BoundsTest : public CloudTest {
 protected:
  void SetUp() override {}  // each test starts the service with its own options


  Res sign_up(const std::string& email) {
    return api("POST", "/auth/register", Json{{"email", email}, {"password", "password-123"}});
  }

  static kelvane_cloud::Options roomy_budgets() {
    kelvane_cloud::Options options;
    options.limits.codes_mailed_per_client = 1000;
    options.limits.funnel_runs_per_client = 10'000;
    return options;
  }

  // The owner's account and device, committed before the disk fills.
  void commit_owner() {
    owner = seed("owner@example.com", true, -1);
    ASSERT_EQ(api("POST", "/devices", device_body("mac-a"), owner.token).status, 201);
  }

  // With the disk full, sign-ups and device registrations (each table has some room left in its
  // last page, so a few may still fit) come to one that answers 507 with a sentence; the owner's
  // reads still answer, and nothing is mailed for the sign-up that was rolled back.
  void expect_full_disk_refusals() {
    Res refused;
    for (int i = 0; i < 300 && refused.status != 507; ++i) {
      refused_email = "new" + std::to_string(i) + "@example.com";
      refused = sign_up(refused_email);
      if (refused.status == 201) signed_up.push_back(refused_email);
    }
    ASSERT_EQ(refused.status, 507) << refused.raw;
    EXPECT_EQ(refused.body["code"], "INSUFFICIENT_STORAGE");
    EXPECT_NE(refused.body["error"].get<std::string>().find("no room left"), std::string::npos);
    EXPECT_EQ(mails_to(refused_email), 0);
    Res device;
    for (int i = 0; i < 300 && device.status != 507; ++i) {
      refused_device = "mac-b" + std::to_string(i);
      device = api("POST", "/devices", device_body(refused_device), owner.token);
      if (device.status == 201) devices.push_back(refused_device);
    }
    ASSERT_EQ(device.status, 507) << device.raw;
    EXPECT_EQ(device.body["code"], "INSUFFICIENT_STORAGE");
    // Reads still answer, also one that would refresh the device's "last seen".
    now_ms += 5000;
    EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token, {{"X-Kelvane-Device-Id", "mac-a"}}).status, 200);
    Res listed = api("GET", "/devices", std::nullopt, owner.token);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["devices"].size(), devices.size());
  }

  // Once there is room again, everything committed before is there and the refused writes work.
  void expect_nothing_lost() {
    Res login = api("POST", "/auth/login", Json{{"email", "owner@example.com"}, {"password", "password-123"}});
    ASSERT_EQ(login.status, 200) << login.raw;
    Res listed = api("GET", "/devices", std::nullopt, login.body["token"]);
    EXPECT_EQ(listed.body["devices"].size(), devices.size());
    for (const std::string& email : signed_up) {
      EXPECT_EQ(api("POST", "/auth/login", Json{{"email", email}, {"password", "password-123"}}).status, 200) << email;
    }
    EXPECT_EQ(api("POST", "/devices", device_body(refused_device), owner.token).status, 201);
    EXPECT_EQ(sign_up(refused_email).status, 201);
    EXPECT_EQ(mails_to(refused_email), 1);
  }

  std::vector<std::string> signed_up, devices{"mac-a"};
  std::string refused_email, refused_device;
  kelvane_cloud::SeededUser owner;
};

TEST_F(BoundsTest, AStoreAtItsSizeBoundAnswers507AndKeepsWhatWasCommitted) {
  kelvane_cloud::Options options = roomy_budgets();
  options.store_max_bytes = 512 * 1024;
  start(options);
  commit_owner();
  // Anonymous funnel records fill the store: large ones, then ever smaller ones into the room left.
  int stored = 0, run = 0;
  for (std::size_t size : {12 * 1024, 1024, 16}) {
    Json record{{"deviceId", "mac-x"}, {"seq", 1}, {"steps", std::string(size, 'x')}};
    Res r;
    for (int i = 0; i < 2000 && r.status != 507; ++i) {
      record["runId"] = "flood-" + std::to_string(++run);
      r = api("POST", "/funnel/track", record);
      stored += r.status == 200 ? 1 : 0;
    }
    ASSERT_EQ(r.status, 507) << r.raw;
    EXPECT_EQ(r.body["code"], "INSUFFICIENT_STORAGE");
  }
  EXPECT_GT(stored, 5);
  expect_full_disk_refusals();

  svc.reset();
  start(roomy_budgets());  // the bound lifted
  expect_nothing_lost();
}

TEST_F(BoundsTest, AFullFileSystemAnswers507AndKeepsWhatWasCommitted) {
  // A small tmpfs of the test's own, in a mount namespace of its own (as root, or in a user
  // namespace of its own where the system allows one).
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "this system lets the test mount no file system of its own";
  }
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::create_directories(state_dir());
  ASSERT_EQ(::mount("tmpfs", state_dir().c_str(), "tmpfs", 0, "size=4m"), 0);
  start(roomy_budgets());
  commit_owner();
  {
    // Fill what is left of the file system.
    std::ofstream filler(state_dir() / "filler", std::ios::binary);
    std::string block(64 * 1024, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  expect_full_disk_refusals();

  fs::remove(state_dir() / "filler");
  expect_nothing_lost();
  svc.reset();
  ::umount2(state_dir().c_str(), MNT_DETACH);
}

// Rows straight from the store file, beside the running service.
std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  auto store = kelvane_cloud::Store::open(db, 1);
  if (!store) return -1;
  auto lease = (*store)->read();
  kelvane_cloud::Stmt st((*store)->raw(), sql);
  return st.step() ? st.col_int(0) : -1;
}

TEST_F(BoundsTest, RoomAttemptsHaveAQuotaAndGoAfterTheRoomEnds) {
  kelvane_cloud::Options options;
  options.limits.room_attempts_per_member = 5;
  start(options);
  std::string host = seed("host@example.com").token, guest = seed("guest@example.com").token;
  Res made = api("POST", "/friend-focus/rooms", Json{{"durationMinutes", 25}, {"hardLock", false}}, host);
  std::string id = made.body["room"]["id"];
  ASSERT_EQ(api("POST", "/friend-focus/join", Json{{"acceptedHardLock", true}, {"code", made.body["room"]["inviteCode"]}},
                guest).status,
            200);
  for (const std::string& t : {host, guest}) {
    api("POST", "/friend-focus/rooms/" + id + "/ready", Json{{"ready", true}}, t);
  }
  ASSERT_EQ(api("POST", "/friend-focus/rooms/" + id + "/start", Json::object(), host).status, 200);
  auto attempt = [&](const std::string& event) {
    return api("POST", "/friend-focus/rooms/" + id + "/attempts", Json{{"eventId", event}, {"kind", "app"}}, guest);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("mac.e" + std::to_string(i)).status, 200);
  EXPECT_EQ(attempt("mac.e4").status, 200);  // a repeated report stores nothing and is not refused
  Res held = attempt("mac.e5");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retry_after, "1500");  // until the session ends
  // The host still reads the feed, the five reports in it.
  Res feed = api("GET", "/friend-focus/rooms/" + id + "/events", std::nullopt, host);
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.body["events"].size(), 5u);

  // A day after the session ended, the next report anywhere takes the ended room's attempts along.
  now_ms += 25 * 60'000 + 24 * 60 * 60'000 + 1;
  std::string other_host = seed("h2@example.com").token, other_guest = seed("g2@example.com").token;
  Res second = api("POST", "/friend-focus/rooms", Json{{"durationMinutes", 25}, {"hardLock", false}}, other_host);
  std::string id2 = second.body["room"]["id"];
  api("POST", "/friend-focus/join", Json{{"acceptedHardLock", true}, {"code", second.body["room"]["inviteCode"]}},
      other_guest);
  for (const std::string& t : {other_host, other_guest}) {
    api("POST", "/friend-focus/rooms/" + id2 + "/ready", Json{{"ready", true}}, t);
  }
  ASSERT_EQ(api("POST", "/friend-focus/rooms/" + id2 + "/start", Json::object(), other_host).status, 200);
  ASSERT_EQ(api("POST", "/friend-focus/rooms/" + id2 + "/attempts", Json{{"eventId", "mac.x"}, {"kind", "website"}},
                other_guest).status,
            200);
  fs::path db = state_dir() / "cloud.db";
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM room_events WHERE room_id = '" + id + "'"), 0);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM room_events"), 1);
}

TEST_F(BoundsTest, AStoredFocusEventKeepsOnlyTheMembersTheServiceKnows) {
  start();
  auto user = seed("ev@example.com");
  Json event{{"actualSeconds", 1500},  {"clientEventId", "mac-a:1"}, {"completed", true},
             {"deviceId", "mac-a"},    {"emergencyUsed", false},     {"endedAt", "2027-01-15T08:25:00.000Z"},
             {"hardLock", false},      {"name", "Focus"},            {"plannedSeconds", 1500},
             {"platform", "macos"},    {"startedAt", "2027-01-15T08:00:00.000Z"}};
  Json padded = event;
  padded["notes"] = std::string(200 * 1024, 'x');
  auto sync = [&](const Json& e) {
    return api("POST", "/sync/events/v2", Json{{"eventVersion", 2}, {"events", Json::array({e})}}, user.token);
  };
  Res stored = sync(padded);
  ASSERT_EQ(stored.status, 200) << stored.raw;
  EXPECT_EQ(stored.body["results"][0]["status"], "stored");
  EXPECT_LT(count_rows(state_dir() / "cloud.db", "SELECT MAX(length(payload)) FROM focus_events"), 400);
  // The same event without the padding is the same event.
  EXPECT_EQ(sync(event).body["results"][0]["status"], "deduped");
}

TEST_F(BoundsTest, FunnelRunsAndSignUpsHaveTotalsOverEveryClient) {
  kelvane_cloud::Options options;
  options.limits.funnel_runs_per_day_all_clients = 6;
  options.limits.sign_ups_per_hour_all_clients = 4;
  options.limits.funnel_stored_bytes = 64 * 1024;
  start(options);
  seed("taken@example.com");
  // Several clients, each well within its own share.
  int runs = 0;
  Res run_held;
  for (int i = 0; i < 12 && run_held.status == 0; ++i) {
    client_address = "127.0.0." + std::to_string(2 + i % 4);
    Res r = api("POST", "/funnel/track", Json{{"deviceId", "mac-x"}, {"runId", "r" + std::to_string(i)}, {"seq", 1}});
    if (r.status == 200) ++runs;
    else run_held = r;
  }
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(run_held.status, 429);
  // A run already started still sends its records.
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-x"}, {"runId", "r0"}, {"seq", 2}}).status, 200);
  // Its records together stay within the stored bound.
  Res big = api("POST", "/funnel/track",
                Json{{"deviceId", "mac-x"}, {"runId", "r1"}, {"seq", 2}, {"steps", std::string(15 * 1024, 'x')}});
  for (int seq = 3; big.status == 200 && seq < 20; ++seq) {
    std::string run = "r" + std::to_string(seq % 6);
    big = api("POST", "/funnel/track",
              Json{{"deviceId", "mac-x"}, {"runId", run}, {"seq", seq}, {"steps", std::string(15 * 1024, 'x')}});
  }
  EXPECT_EQ(big.status, 507);
  EXPECT_LE(count_rows(state_dir() / "cloud.db", "SELECT SUM(length(record)) FROM funnel_runs"), 64 * 1024);

  // Sign-ups of a taken address cost nobody but their client; new accounts have a total.
  for (int i = 0; i < 6; ++i) {
    client_address = "127.0.0." + std::to_string(10 + i);
    EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "taken@example.com"}, {"password", "password-123"}}).status,
              409);
  }
  int accounts = 0;
  Res held;
  for (int i = 0; i < 8 && held.status == 0; ++i) {
    client_address = "127.0.0." + std::to_string(20 + i);
    Res r = api("POST", "/auth/register",
                Json{{"email", "n" + std::to_string(i) + "@example.com"}, {"password", "password-123"}});
    if (r.status == 201) ++accounts;
    else held = r;
  }
  EXPECT_EQ(accounts, 4);
  EXPECT_EQ(held.status, 429);
  EXPECT_FALSE(held.retry_after.empty());
}

TEST_F(BoundsTest, EveryLoopbackAddressIsOneClient) {
  network_clients = true;  // the service's own rule
  kelvane_cloud::Options options;
  options.limits.codes_mailed_per_client = 5;
  options.limits.funnel_runs_per_client = 5;
  start(options);
  int accounts = 0, runs = 0;
  for (int i = 0; i < 8; ++i) {
    client_address = "127.0." + std::to_string(i) + "." + std::to_string(2 + i);
    accounts += api("POST", "/auth/register",
                    Json{{"email", "n" + std::to_string(i) + "@example.com"}, {"password", "password-123"}})
                    .status == 201;
    runs += api("POST", "/funnel/track", Json{{"deviceId", "mac-x"}, {"runId", "r" + std::to_string(i)}, {"seq", 1}})
                .status == 200;
  }
  EXPECT_EQ(accounts, 5);
  EXPECT_EQ(runs, 5);
}

TEST_F(BoundsTest, AFunnelRunKeepsItsDevice) {
  start();
  owner = seed("owner@example.com");
  ASSERT_EQ(api("POST", "/devices", device_body("mac-a"), owner.token).status, 201);
  ASSERT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-a"}, {"runId", "run-1"}, {"seq", 1}}).status, 200);
  // Replaced through the owner's token from another device: the run stays mac-a's ...
  ASSERT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-z"}, {"runId", "run-1"}, {"seq", 2}}, owner.token).status,
            200);
  // ... so mac-z alone cannot take it over, and mac-a still can send to it.
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-z"}, {"runId", "run-1"}, {"seq", 3}}).status, 403);
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-a"}, {"runId", "run-1"}, {"seq", 4}}).status, 200);
}

}  // namespace
}  // namespace cloudtest

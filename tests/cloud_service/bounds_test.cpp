// What the service keeps is bounded, and a full disk loses nothing: the store's own size bound and
// a real small file system (a tmpfs, where the test may mount one) both answer 507 with a sentence
// for the write that found no room, keep every earlier commit, and mail nothing for a rolled-back
// sign-up.
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

class BoundsTest : public CloudTest {
 protected:
  void SetUp() override {}  // each test starts the service with its own options

  int mails_to(const std::string& email) {
    std::ifstream log(svc->mail_log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += Json::parse(line)["to"] == email ? 1 : 0;
    return n;
  }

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

}  // namespace
}  // namespace cloudtest

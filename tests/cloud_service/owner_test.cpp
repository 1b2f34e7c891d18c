// The owner first: a device that signed in to an account before signs in, verifies and resets
// with budgets of its own while anonymous clients (the owner's own address among them, as every
// program on the machine may share it) guess and ask for mail; right passwords have a rate, and
// a burst of them takes no more than a few workers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <fstream>
#include <thread>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

class OwnerTest : public CloudTest {
 protected:
  Res login(const std::string& password, const std::map<std::string, std::string>& headers = {}) {
    return api("POST", "/auth/login", Json{{"email", "owner@example.com"}, {"password", password}}, "", headers);
  }
  // Anonymous clients at every address the owner might use, this one included.
  template <class F>
  void from_everywhere(F&& attack) {
    std::string mine = client_address;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.1"}) {
      client_address = address;
      attack();
    }
    client_address = mine;
  }
  const std::map<std::string, std::string> my_device{{"X-Kelvane-Device-Id", "mac-owner"}};
  void owner_through_every_lock_out();
  void tmp_state_reset() { std::filesystem::remove_all(state_dir()); }
};

TEST_F(OwnerTest, TheOwnersDeviceSignsInVerifiesAndResetsThroughEveryLockOut) {
  for (bool networks : {true, false}) {
    SCOPED_TRACE(networks ? "all of loopback one client" : "each address a client");
    svc.reset();
    network_clients = networks;
    tmp_state_reset();
    start();
    owner_through_every_lock_out();
  }
}

void OwnerTest::owner_through_every_lock_out() {
  seed("owner@example.com", false);
  Res first = login("password-123", my_device);  // the owner's Mac has signed in before
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string token = first.body["token"];

  // Wrong passwords for the address from everywhere, and for other addresses from the owner's own
  // address: every anonymous budget the owner's sign-in could meet is used up.
  from_everywhere([&] {
    for (int i = 0; i < 5; ++i) login("wrong-password");
  });
  for (int i = 0; i < 30; ++i) {
    api("POST", "/auth/login", Json{{"email", "x" + std::to_string(i) + "@example.com"}, {"password", "wrong-pw"}});
  }
  EXPECT_EQ(login("password-123").status, 429);  // anonymous: held back, as it should be
  EXPECT_EQ(login("password-123", {{"X-Kelvane-Device-Id", "mac-unknown"}}).status, 429);
  Res mine = login("password-123", my_device);
  EXPECT_EQ(mine.status, 200) << mine.raw;
  // Wrong passwords from the owner's device count against its own budget, and a right one clears it.
  EXPECT_EQ(login("wrong-password", my_device).status, 401);
  EXPECT_EQ(login("password-123", my_device).status, 200);

  // Reset mail asked for from everywhere, sign-ups from the owner's address, and wrong reset codes
  // (spending the owner's code and every anonymous guess budget).
  from_everywhere([&] {
    for (int i = 0; i < 5; ++i) api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}});
    for (int i = 0; i < 10; ++i) {
      api("POST", "/auth/password/reset",
          Json{{"email", "owner@example.com"}, {"code", "000000"}, {"password", "attacker-pass"}});
    }
  });
  for (int i = 0; i < 20; ++i) {
    api("POST", "/auth/register", Json{{"email", "s" + std::to_string(i) + "@example.com"}, {"password", "password-123"}});
  }
  // Verification: the owner's token asks for a code and verifies with it.
  int mails = mails_to("owner@example.com");
  Res asked = api("POST", "/auth/verify-email/request", Json::object(), token);
  ASSERT_EQ(asked.status, 200) << asked.raw;
  std::string code = *svc->latest_mail_code("owner@example.com", "verify-email");
  Res verified = api("POST", "/auth/verify-email", Json{{"code", code}}, token);
  EXPECT_EQ(verified.status, 200) << verified.raw;
  EXPECT_EQ(verified.body["alreadyVerified"], false);

  // Reset: anonymously the owner gets neither a mail nor a hearing; from the owner's Mac both.
  mails = mails_to("owner@example.com");
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
  EXPECT_EQ(mails_to("owner@example.com"), mails);
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}, "", my_device).status, 204);
  EXPECT_EQ(mails_to("owner@example.com"), mails + 1);
  code = *svc->latest_mail_code("owner@example.com", "password-reset");
  Json reset{{"email", "owner@example.com"}, {"code", code}, {"password", "password-456"}};
  EXPECT_EQ(api("POST", "/auth/password/reset", reset).status, 429);
  Res done = api("POST", "/auth/password/reset", reset, "", my_device);
  EXPECT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(login("password-456", my_device).status, 200);
}

TEST_F(OwnerTest, AnotherClientsResetRequestsLeaveTheOwnersCodeAsItIs) {
  auto owner = seed("owner@example.com");
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
  std::string code = *svc->latest_mail_code("owner@example.com", "password-reset");
  client_address = "127.0.0.2";
  for (int i = 0; i < 3; ++i) api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}});
  EXPECT_EQ(*svc->latest_mail_code("owner@example.com", "password-reset"), code);  // mailed again, not replaced
  client_address = "";
  EXPECT_EQ(api("POST", "/auth/password/reset",
                Json{{"email", "owner@example.com"}, {"code", code}, {"password", "password-456"}})
                .status,
            200);
}

TEST_F(OwnerTest, RightPasswordsHaveARateAndABurstHoldsFewWorkers) {
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.sign_ins_per_address = 10;
  start(options);
  auto owner = seed("owner@example.com");
  ASSERT_EQ(login("password-123", my_device).status, 200);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("password-123").status, 200) << i;
  Res held = login("password-123");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retry_after, "900");
  EXPECT_EQ(login("password-123", my_device).status, 200);  // the owner's Mac has its own rate

  // A burst of right passwords at the real hashing cost, one hash at a time and two waiting: the
  // rest is refused at once in words, and the owner's own requests are answered meanwhile.
  svc.reset();
  options.limits.sign_ins_per_address = 1000;
  options.limits.sign_ins_per_client = 1000;
  options.limits.password_hashes_at_once = 1;
  options.limits.password_hash_waiters = 2;
  fast_hashing = false;
  start(options);
  owner = seed("owner@example.com");
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 40; ++i) {
    burst.emplace_back([&] {
      Res r = login("password-123");
      if (r.status == 200) ++ok;
      else if (r.status == 503 && r.body["code"] == "BUSY" && r.retry_after == "1") ++busy;
      else ++other;
    });
  }
  int me_answered = 0;
  for (int i = 0; i < 5; ++i) me_answered += api("GET", "/me", std::nullopt, owner.token).status == 200 ? 1 : 0;
  for (auto& t : burst) t.join();
  EXPECT_EQ(me_answered, 5);
  EXPECT_GE(ok.load(), 1);
  EXPECT_GT(busy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load() + busy.load(), 40);
}

// Hashes that wait, while closed, until the test opens them: the first to come holds the only
// hash slot for as long as the test needs.
struct SlowHashes {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int waiting = 0;  // hashes held at the gate now
  void hash() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return !closed; });
    --waiting;
  }
  void set_closed(bool c) {
    std::lock_guard lock(mutex);
    closed = c;
    changed.notify_all();
  }
  bool one_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 1; });
  }
};

TEST_F(OwnerTest, WaitingForAHashSlotHoldsNoWorker) {
  // Two workers, one hash slot and three places in line: the requests waiting in line outnumber
  // the workers, and the owner's own requests are still answered while they wait.
  auto slow = std::make_shared<SlowHashes>();
  svc.reset();
  kelvane_cloud::Options options;
  options.workers = 2;
  options.limits.password_hashes_at_once = 1;
  options.limits.password_hash_waiters = 3;
  options.limits.hash_wait_ms = 60'000;
  options.before_hash = [slow] { slow->hash(); };
  start(options);
  auto owner = seed("owner@example.com");
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
  const std::string code = *svc->latest_mail_code("owner@example.com", "password-reset");

  struct Case {
    const char* what;
    const char* path;
    Json body;
    int status;
  };
  const Case cases[] = {
      {"sign-in", "/auth/login", Json{{"email", "owner@example.com"}, {"password", "password-123"}}, 200},
      {"sign-up", "/auth/register", Json{{"email", "new@example.com"}, {"password", "password-456"}}, 201},
      {"reset", "/auth/password/reset",
       Json{{"email", "owner@example.com"}, {"code", code}, {"password", "password-123"}}, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    svc->clear_requests();
    slow->set_closed(true);
    // One sign-in hashes; the case's request and two more sign-ins wait in line behind it.
    std::vector<std::thread> sent;
    struct Opened {  // the hashes go on and every request ends, also when a check stops the case
      SlowHashes& slow;
      std::vector<std::thread>& sent;
      ~Opened() {
        slow.set_closed(false);
        for (auto& t : sent) t.join();
      }
    } opened{*slow, sent};
    std::atomic<int> signed_in{0}, sent_logins{0};
    auto sign_in = [&] {
      ++sent_logins;
      Res r = login("password-123");
      EXPECT_EQ(r.status, 200) << r.raw;
      ++signed_in;
    };
    sent.emplace_back(sign_in);
    ASSERT_TRUE(slow->one_held());
    Res waited;
    sent.emplace_back([&] {
      if (std::string(k.path) == "/auth/login") ++sent_logins;
      waited = api("POST", k.path, k.body);
    });
    sent.emplace_back(sign_in);
    sent.emplace_back(sign_in);
    // All four reached their routes (the log has them), so three wait in line: the line is full,
    // and the next is refused at once, in words.
    bool arrived = false;
    for (int i = 0; i < 1000 && !arrived; ++i) {
      arrived = svc->requests().size() >= 4;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(arrived) << svc->requests().size() << " of 4 requests reached their routes";
    ++sent_logins;
    Res refused = login("password-123");
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(refused.body["code"], "BUSY");
    EXPECT_EQ(refused.retry_after, "1");

    // The owner's requests that hash nothing are answered meanwhile, however many wait.
    EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token).status, 200);
    EXPECT_EQ(api("GET", "/devices", std::nullopt, owner.token).status, 200);
    EXPECT_EQ(api("POST", "/devices", device_body(std::string("mac-") + k.what), owner.token).status, 201);

    slow->set_closed(false);
    for (auto& t : sent) t.join();
    sent.clear();
    EXPECT_EQ(waited.status, k.status) << waited.raw;
    EXPECT_EQ(signed_in.load(), 3);
    // Each request reached its route once: the log holds it once, whatever its wait.
    int logins = 0, logged = 0;
    for (const auto& r : svc->requests()) {
      logins += r.path == "/api/auth/login" ? 1 : 0;
      logged += r.path == std::string("/api") + k.path ? 1 : 0;
    }
    EXPECT_EQ(logins, sent_logins.load());
    if (std::string(k.path) != "/auth/login") {
      EXPECT_EQ(logged, 1);
    }
  }
}

TEST_F(OwnerTest, AWaitForAHashSlotThatEndsIsRefusedInWordsAndKeepsNothing) {
  auto slow = std::make_shared<SlowHashes>();
  svc.reset();
  kelvane_cloud::Options options;
  options.workers = 2;
  options.limits.password_hashes_at_once = 1;
  options.limits.hash_wait_ms = 200;
  options.limits.sign_ins_per_address = 3;
  options.before_hash = [slow] { slow->hash(); };
  start(options);
  auto owner = seed("owner@example.com");
  slow->set_closed(true);
  Res first;
  std::thread hashing([&] { first = login("password-123"); });
  ASSERT_TRUE(slow->one_held());
  // Its wait ends with the slot still taken: 503 in words, and what it reserved is given back.
  Res waited = login("password-123");
  EXPECT_EQ(waited.status, 503) << waited.raw;
  EXPECT_EQ(waited.body["code"], "BUSY");
  EXPECT_EQ(waited.retry_after, "1");
  EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token).status, 200);
  slow->set_closed(false);
  hashing.join();
  EXPECT_EQ(first.status, 200) << first.raw;
  // The slot came back and the refused wait counted no sign-in: two more of three are allowed.
  EXPECT_EQ(login("password-123").status, 200);
  EXPECT_EQ(login("password-123").status, 200);
  EXPECT_EQ(login("password-123").status, 429);
}

TEST_F(OwnerTest, AnAccountKeepsItsNewestSessions) {
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.tokens_per_account = 3;
  start(options);
  auto owner = seed("owner@example.com");
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(login("password-123", my_device).body["token"]);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api("GET", "/me", std::nullopt, tokens[i]).status, i < 2 ? 401 : 200) << i;
  }
  EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token).status, 401);
  EXPECT_EQ(login("password-123", my_device).status, 200);  // still a device that signed in before
}

}  // namespace
}  // namespace cloudtest

// The service against a hostile client on the same machine: guessing codes and passwords, mail
// floods, other devices' funnel runs and paths out of the sounds folder. The limits' clock is the
// service's own, so windows pass without waiting.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "budgets.h"
#include "cloud_fixture.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

class GuardsTest : public CloudTest {
 protected:
  static std::string other_than(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

TEST_F(GuardsTest, AskingForNewCodesBuysNoMoreGuesses) {
  Res reg = api("POST", "/auth/register", Json{{"email", "victim@example.com"}, {"password", "password-123"}});
  std::string token = reg.body["token"];
  auto request = [&] { return api("POST", "/auth/verify-email/request", Json::object(), token); };
  // The attacker's loop: ask for a new code whenever one is spent, and guess on.
  int refused = 0;
  Res held;
  for (int i = 0; i < 200 && held.status == 0; ++i) {
    std::string code = *svc->latest_mail_code("victim@example.com", "verify-email");
    Res r = api("POST", "/auth/verify-email", Json{{"code", other_than(code)}}, token);
    if (r.status == 429) {
      held = r;
    } else {
      ++refused;
      if (r.body["code"] == "TOO_MANY_ATTEMPTS") request();
    }
  }
  ASSERT_EQ(held.status, 429) << held.raw;
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(held.retry_after, "3600");
  EXPECT_EQ(mails_to("victim@example.com"), 2);
  // Not even the right code passes while the address is held back.
  std::string code = *svc->latest_mail_code("victim@example.com", "verify-email");
  EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", code}}, token).status, 429);
  // Nor is more than five codes an hour mailed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request().status, 200);
  Res mail_held = request();
  EXPECT_EQ(mail_held.status, 429);
  EXPECT_EQ(mail_held.retry_after, "3600");
  EXPECT_EQ(mails_to("victim@example.com"), 5);

  now_ms += 60 * 60'000;
  ASSERT_EQ(request().status, 200);
  code = *svc->latest_mail_code("victim@example.com", "verify-email");
  EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", code}}, token).status, 200);
}

TEST_F(GuardsTest, PasswordResetsCannotBeGuessedNorFloodTheMail) {
  auto owner = seed("owner@example.com");
  // Ask for a code and guess, again and again: against the owner and against an address without
  // an account, which must look alike.
  for (const char* email : {"owner@example.com", "nobody@example.com"}) {
    SCOPED_TRACE(email);
    int refused = 0;
    Res r;
    for (int i = 0; i < 50 && r.status != 429; ++i) {
      EXPECT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", email}}).status, 204);
      std::string code = svc->latest_mail_code(email, "password-reset").value_or("123456");
      r = api("POST", "/auth/password/reset",
              Json{{"code", other_than(code)}, {"email", email}, {"password", "attacker-pass"}});
      refused += r.status == 400 ? 1 : 0;
    }
    EXPECT_EQ(r.status, 429) << r.raw;
    EXPECT_FALSE(r.retry_after.empty());
    EXPECT_EQ(refused, 10);
  }
  EXPECT_EQ(mails_to("owner@example.com"), 5);
  std::string code = *svc->latest_mail_code("owner@example.com", "password-reset");
  EXPECT_EQ(api("POST", "/auth/password/reset", Json{{"code", code}, {"email", "owner@example.com"}, {"password", "x-password"}})
                .status,
            429);
  EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token).status, 200);  // the owner's session stands
}

TEST_F(GuardsTest, WrongPasswordsAreHeldBackPerAddressAndPerClient) {
  seed("someone@example.com");
  auto login = [&](const std::string& email, const std::string& password) {
    return api("POST", "/auth/login", Json{{"email", email}, {"password", password}});
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("someone@example.com", "wrong-password").status, 401);
  Res held = login("someone@example.com", "password-123");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retry_after, "900");
  EXPECT_EQ(held.body["error"], "Too many sign-in attempts. Try again in 15 minutes.");
  now_ms += 15 * 60'000;
  EXPECT_EQ(login("someone@example.com", "password-123").status, 200);

  // One client spreading its guesses over many addresses meets the client's own limit.
  Res r;
  int refused = 0;
  for (int i = 0; i < 60 && r.status != 429; ++i) {
    r = login("guess" + std::to_string(i) + "@example.com", "wrong-password");
    refused += r.status == 401 ? 1 : 0;
  }
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(login("someone@example.com", "password-123").status, 429);
}

TEST_F(GuardsTest, FunnelRunsBelongToTheirDevice) {
  auto run = [](const std::string& device, int seq) {
    return Json{{"deviceId", device}, {"runId", "run-1"}, {"seq", seq}, {"steps", Json::array()}};
  };
  ASSERT_EQ(api("POST", "/funnel/track", run("mac-a", 1)).status, 200);
  Res foreign = api("POST", "/funnel/track", run("mac-b", 9));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body["code"], "FUNNEL_RUN_NOT_YOURS");
  EXPECT_EQ(api("POST", "/funnel/track", run("mac-a", 2)).status, 200);

  // A token of an account that mac-a belongs to may replace it; another account's may not.
  auto owner = seed("owner@example.com");
  auto stranger = seed("stranger@example.com");
  ASSERT_EQ(api("POST", "/devices", device_body("mac-a"), owner.token).status, 201);
  EXPECT_EQ(api("POST", "/funnel/track", run("mac-b", 3), stranger.token).status, 403);
  EXPECT_EQ(api("POST", "/funnel/track", run("mac-b", 3), owner.token).status, 200);

  Json big = run("mac-c", 1);
  big["runId"] = "run-2";
  big["steps"] = std::string(16 * 1024, 'x');
  EXPECT_EQ(api("POST", "/funnel/track", big).status, 413);
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"runId", "run-3"}, {"seq", 1}}).status, 400);  // no device
}

TEST_F(GuardsTest, AFunnelRunSendsABoundedNumberOfRecords) {
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.funnel_records_per_run = 3;
  start(options);
  for (int seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-a"}, {"runId", "r"}, {"seq", seq}}).status, 200);
  }
  Res held = api("POST", "/funnel/track", Json{{"deviceId", "mac-a"}, {"runId", "r"}, {"seq", 4}});
  EXPECT_EQ(held.status, 429);
  EXPECT_FALSE(held.retry_after.empty());
}

TEST_F(GuardsTest, SoundsAreRegularFilesInsideTheFolder) {
  fs::path sounds = tmp.path() / "sounds";
  fs::create_directories(sounds / "Nature");
  std::ofstream(sounds / "Nature" / "Rain.mp3") << "ID3-rain";
  std::ofstream(sounds / ".hidden.mp3") << "hidden";
  std::ofstream(tmp.path() / "secret.txt") << "secret";
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside" / "x.mp3") << "outside";
  fs::create_symlink(tmp.path() / "secret.txt", sounds / "link.mp3");
  fs::create_directory_symlink(tmp.path() / "outside", sounds / "Linked");
  ASSERT_EQ(::mkfifo((sounds / "pipe.mp3").c_str(), 0600), 0);
  svc.reset();
  kelvane_cloud::Options options;
  options.sounds_dir = sounds;
  start(options);

  Res rain = call("GET", "/Sounds/Nature/Rain.mp3");
  EXPECT_EQ(rain.status, 200);
  EXPECT_EQ(rain.raw, "ID3-rain");
  EXPECT_EQ(rain.content_type, "audio/mpeg");
  Res part = call("GET", "/Sounds/Nature/Rain.mp3", std::nullopt, "", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.raw, "rain");

  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/Sounds/link.mp3", 404}, Case{"/Sounds/Linked/x.mp3", 404},
                        Case{"/Sounds/.hidden.mp3", 404}, Case{"/Sounds/%2Ehidden.mp3", 404},
                        Case{"/Sounds/Nature/..%2F..%2Fsecret.txt", 404}, Case{"/Sounds/pipe.mp3", 404},
                        Case{"/Sounds/Nature/Rain.mp3%00.txt", 400}, Case{"/Sounds/Nature%00/Rain.mp3", 400},
                        Case{"/Sounds/Nature/Rain.mp3%0", 400}, Case{"/Sounds/Nature/", 404}}) {
    SCOPED_TRACE(c.path);
    Res r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.raw.find("secret"), std::string::npos);
    EXPECT_EQ(r.raw.find("outside"), std::string::npos);
  }
}

TEST_F(GuardsTest, FullBudgetTablesLockNoOneOut) {
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.budget_keys = 8;
  start(options);
  // One client fills every table with keys of its own: wrong reset codes for addresses without an
  // account, and new funnel runs.
  client_address = "127.0.0.2";
  for (int i = 0; i < 20; ++i) {
    std::string email = "nobody" + std::to_string(i) + "@example.com";
    EXPECT_EQ(api("POST", "/auth/password/reset",
                  Json{{"code", "123456"}, {"email", email}, {"password", "attacker-pass"}})
                  .status,
              400);
    EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-x"}, {"runId", "flood-" + std::to_string(i)}, {"seq", 1}})
                  .status,
              200);
  }
  // Another client's new account is verified, its owner resets a password and a new run starts.
  client_address = "127.0.0.3";
  Res reg = api("POST", "/auth/register", Json{{"email", "new@example.com"}, {"password", "password-123"}});
  ASSERT_EQ(reg.status, 201) << reg.raw;
  std::string code = *svc->latest_mail_code("new@example.com", "verify-email");
  EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", code}}, reg.body["token"]).status, 200);
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "new@example.com"}}).status, 204);
  code = *svc->latest_mail_code("new@example.com", "password-reset");
  EXPECT_EQ(api("POST", "/auth/password/reset",
                Json{{"code", code}, {"email", "new@example.com"}, {"password", "password-456"}})
                .status,
            200);
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-y"}, {"runId", "mine"}, {"seq", 1}}).status, 200);
  EXPECT_EQ(api("POST", "/auth/login", Json{{"email", "new@example.com"}, {"password", "password-456"}}).status, 200);
}

TEST_F(GuardsTest, SignUpsAndMailFromOneClientAreBudgeted) {
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.codes_mailed_per_client = 3;
  start(options);
  seed("taken@example.com");
  auto sign_up = [&](const std::string& email) {
    return api("POST", "/auth/register", Json{{"email", email}, {"password", "password-123"}});
  };
  client_address = "127.0.0.2";
  EXPECT_EQ(sign_up("a@example.com").status, 201);
  Res taken = sign_up("taken@example.com");  // a probe of a taken address counts too
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["code"], "EMAIL_TAKEN");
  EXPECT_NE(taken.body["error"].get<std::string>().find("already exists"), std::string::npos);
  EXPECT_EQ(sign_up("b@example.com").status, 201);
  now_ms += 60'000;
  Res held = sign_up("c@example.com");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retry_after, "3540");  // until the first sign-up leaves the hour
  EXPECT_EQ(sign_up("taken@example.com").status, 429);
  EXPECT_EQ(mails_to("a@example.com") + mails_to("b@example.com") + mails_to("c@example.com"), 2);
  // Reset mail asked for from that client is not sent either; another client's is.
  EXPECT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "taken@example.com"}}).status, 204);
  EXPECT_EQ(mails_to("taken@example.com"), 0);
  client_address = "127.0.0.3";
  EXPECT_EQ(sign_up("c@example.com").status, 201);
  EXPECT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "taken@example.com"}}).status, 204);
  EXPECT_EQ(mails_to("taken@example.com"), 1);
}

TEST_F(GuardsTest, AParallelGuessBurstCountsInFull) {
  svc.reset();
  kelvane_cloud::Options options;
  // Hashes at their real cost, one at a time: the burst waits at the hash, where it used to slip
  // past the budget.
  options.limits.password_hashes_at_once = 1;
  fast_hashing = false;
  start(options);
  auto owner = seed("owner@example.com");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, held{0}, other{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      Res r = api("POST", "/auth/login", Json{{"email", "owner@example.com"}, {"password", "wrong-password"}});
      ++(r.status == 401 ? wrong : r.status == 429 ? held : other);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);  // as many hashes as the address and client may fail
  EXPECT_EQ(held.load(), 19);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(api("GET", "/me", std::nullopt, owner.token).status, 200);
  client_address = "127.0.0.2";
  EXPECT_EQ(api("POST", "/auth/login", Json{{"email", "owner@example.com"}, {"password", "password-123"}}).status, 200);
}

TEST_F(GuardsTest, TheOwnerSignsInAndGetsResetMailWhileAnotherClientFails) {
  seed("owner@example.com");
  auto login = [&](const std::string& password) {
    return api("POST", "/auth/login", Json{{"email", "owner@example.com"}, {"password", password}});
  };
  client_address = "127.0.0.2";  // the attacker
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("wrong-password").status, 401);
    EXPECT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
    now_ms += 60'000;
  }
  Res held = login("password-123");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.retry_after, "600");  // the first failure, five minutes ago, leaves the window then
  EXPECT_EQ(held.body["error"], "Too many sign-in attempts. Try again in 10 minutes.");
  EXPECT_EQ(mails_to("owner@example.com"), 5);
  for (int i = 0; i < 5; ++i) api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}});
  EXPECT_EQ(mails_to("owner@example.com"), 5);

  client_address = "127.0.0.1";  // the owner
  EXPECT_EQ(login("password-123").status, 200);
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
  EXPECT_EQ(mails_to("owner@example.com"), 6);

  // Only failures from several clients together reach the address-wide bound.
  for (const char* attacker : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    client_address = attacker;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong-password").status, 401);
  }
  client_address = "127.0.0.1";
  Res everyone = login("password-123");
  EXPECT_EQ(everyone.status, 429);
  EXPECT_EQ(everyone.retry_after, "600");
}

TEST(Budget, SlidesItsWindowAndPushesOutTheLeastRecentKeyWhenFull) {
  kelvane_cloud::Budget budget(2, 1000, 2);
  EXPECT_EQ(budget.try_spend("a", 0), 0);
  EXPECT_EQ(budget.try_spend("a", 100), 0);
  EXPECT_EQ(budget.try_spend("a", 200), 800);  // until the first event leaves the window
  EXPECT_EQ(budget.try_spend("a", 1000), 0);
  budget.spend("b", 1050);
  budget.spend("b", 1060);
  EXPECT_EQ(budget.wait_ms("b", 1070), 980);
  // Two live keys fill the table: a third is taken all the same, in place of the key whose last
  // event is oldest ("a"), while the key used since ("b") stays held back.
  EXPECT_EQ(budget.try_spend("c", 1100), 0);
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_EQ(budget.wait_ms("b", 1100), 950);
  EXPECT_EQ(budget.try_spend("a", 1100), 0);  // pushed out: starts afresh
  // A reservation given back leaves the key as it was.
  kelvane_cloud::Reservation held;
  EXPECT_EQ(budget.try_spend("a", 1200, &held), 0);
  EXPECT_EQ(budget.wait_ms("a", 1200), 900);
  held.give_back();
  EXPECT_EQ(budget.wait_ms("a", 1200), 0);
  budget.forget("a");
  EXPECT_EQ(budget.size(), 1u);
}

TEST(Budget, AReservationGivesBackItselfWhateverTheTime) {
  // The outcome of a request comes on a later turn, at a later time, than its reservation.
  kelvane_cloud::Budget budget(2, 1000);
  kelvane_cloud::Reservation first, second;
  ASSERT_EQ(budget.try_spend("k", 100, &first), 0);
  ASSERT_EQ(budget.try_spend("k", 100, &second), 0);
  EXPECT_EQ(budget.wait_ms("k", 400), 700);
  first.give_back();  // at 400: the event of 100 goes all the same
  EXPECT_EQ(budget.wait_ms("k", 400), 0);
  first.give_back();  // once only: the other reservation of the same time stays
  EXPECT_EQ(budget.try_spend("k", 400), 0);
  EXPECT_EQ(budget.wait_ms("k", 400), 700);
  second.give_back();
  EXPECT_EQ(budget.wait_ms("k", 400), 0);

  // A key forgotten (a right password clears it) and used again since: the old reservation finds
  // nothing of its own to give back, and takes nothing of the new events.
  kelvane_cloud::Reservation old;
  ASSERT_EQ(budget.try_spend("j", 2000, &old), 0);
  budget.forget("j");
  budget.spend("j", 2000);
  budget.spend("j", 2000);
  old.give_back();
  EXPECT_EQ(budget.wait_ms("j", 2000), 1000);

  // All or nothing: a refusal by the second budget leaves the first one as it was, and what an
  // accepted charge reserved is given back whole.
  kelvane_cloud::Budget wide(5, 1000), narrow(1, 1000);
  const kelvane_cloud::Charge both[] = {{wide, "w"}, {narrow, "n"}};
  kelvane_cloud::Reservations held;
  ASSERT_EQ(kelvane_cloud::try_spend_all(both, 0, &held), 0);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 10, &held), 990);
  EXPECT_EQ(held.size(), 2u);
  kelvane_cloud::give_back_all(held);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wide.try_spend("w", 20), 0) << i;
  EXPECT_EQ(narrow.try_spend("n", 20), 0);
}

TEST(Budget, StaysWithinItsBytesWhateverTheKeys) {
  // Long keys (a 254-character address and a client) fill the table by their size, not their number.
  kelvane_cloud::Budget budget(5, 60'000, 100'000, 256 * 1024);
  budget.spend("held-back", 0);
  budget.spend("held-back", 0);
  for (int i = 0; i < 20'000; ++i) {
    budget.spend(std::string(250, 'a') + std::to_string(i), 1 + i);
    if (i % 100 == 0) budget.spend("held-back", 1 + i);  // still in use: never pushed out
  }
  EXPECT_LE(budget.bytes(), 256u * 1024);
  EXPECT_GT(budget.size(), 100u);
  EXPECT_LT(budget.size(), 1000u);
  EXPECT_EQ(budget.wait_ms("held-back", 20'001), 19'501 + 60'000 - 20'001);  // the oldest of its five newest
}

TEST(Budget, ChargesAllOrNothingAndWaitsForTheLongest) {
  kelvane_cloud::Budget narrow(1, 1000), wide(3, 5000);
  const kelvane_cloud::Charge both[] = {{narrow, "k"}, {wide, "k"}};
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 0), 0);
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 10), 990);  // the narrow one refuses ...
  EXPECT_EQ(wide.wait_ms("k", 10), 0);
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 1000), 0);  // ... and the wide one was not charged
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 2000), 0);
  EXPECT_EQ(kelvane_cloud::try_spend_all(both, 3000), 2000);  // now the wide one is the longer wait
}

TEST(HashGate, LetsOnlyItsSlotsInAtOnce) {
  kelvane_cloud::HashGate gate(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ASSERT_TRUE(gate.acquire(10'000));
      int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
      gate.release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(gate.peak(), 2);
  ASSERT_TRUE(gate.acquire(0));
  ASSERT_TRUE(gate.acquire(0));
  EXPECT_FALSE(gate.acquire(0));  // full: a caller is turned away rather than queued without end
}

TEST(HashGate, HandsAFreedSlotToTheFirstInLine) {
  using Try = kelvane_cloud::HashGate::Try;
  kelvane_cloud::HashGate gate(1, 2);
  std::vector<int> woken;
  std::shared_ptr<kelvane_cloud::HashGate::Ticket> none, first, second, third;
  EXPECT_EQ(gate.take_or_queue(none, [] {}), Try::taken);
  EXPECT_EQ(gate.take_or_queue(first, [&] { woken.push_back(1); }), Try::queued);
  EXPECT_EQ(gate.take_or_queue(second, [&] { woken.push_back(2); }), Try::queued);
  EXPECT_EQ(gate.take_or_queue(third, [&] { woken.push_back(3); }), Try::full);  // the line is full
  gate.release();  // handed over, not freed
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_TRUE(gate.settle(first));
  EXPECT_FALSE(gate.settle(second));  // its wait ended: it leaves the line
  EXPECT_EQ(gate.take_or_queue(third, [&] { woken.push_back(3); }), Try::queued);
  gate.release();
  EXPECT_EQ(woken, (std::vector<int>{1, 3}));
  EXPECT_TRUE(gate.settle(third));
  gate.release();  // nobody in line: the slot is free again
  EXPECT_EQ(gate.take_or_queue(none, [] {}), Try::taken);
  EXPECT_EQ(gate.peak(), 1);
}

TEST(HashGate, OneClientHoldsNoMoreThanItsShareOfSlotsAndLine) {
  using Try = kelvane_cloud::HashGate::Try;
  kelvane_cloud::HashGate gate(4, 8, 2, 4);
  std::vector<std::string> woken;
  std::shared_ptr<kelvane_cloud::HashGate::Ticket> none;
  std::vector<std::shared_ptr<kelvane_cloud::HashGate::Ticket>> tickets(8);
  // One network sends as many as it likes: two slots and four places in line, while slots stay
  // free for the others.
  EXPECT_EQ(gate.take_or_queue(none, [] {}, "net-a"), Try::taken);
  EXPECT_EQ(gate.take_or_queue(none, [] {}, "net-a"), Try::taken);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(gate.take_or_queue(tickets[i], [&, i] { woken.push_back("a" + std::to_string(i)); }, "net-a"),
              Try::queued);
  }
  EXPECT_EQ(gate.take_or_queue(tickets[4], [] {}, "net-a"), Try::full);
  EXPECT_EQ(gate.held_by("net-a"), 2);
  // Another network finds the two other slots at once, then waits in line behind the first.
  EXPECT_EQ(gate.take_or_queue(none, [] {}, "net-b"), Try::taken);
  EXPECT_EQ(gate.take_or_queue(none, [] {}, "net-b"), Try::taken);
  EXPECT_EQ(gate.take_or_queue(tickets[5], [&] { woken.push_back("c"); }, "net-c"), Try::queued);
  // A slot of the second network goes to the third, past the first network's line: the first
  // holds its share already.
  gate.release("net-b");
  EXPECT_EQ(woken, std::vector<std::string>{"c"});
  EXPECT_TRUE(gate.settle(tickets[5]));
  EXPECT_EQ(gate.held_by("net-c"), 1);
  // A slot of the first network goes to its own first waiter.
  gate.release("net-a");
  EXPECT_EQ(woken, (std::vector<std::string>{"c", "a0"}));
  EXPECT_TRUE(gate.settle(tickets[0]));
  EXPECT_EQ(gate.held_by("net-a"), 2);
  // Waits that end leave the line and the network's share of it: it may queue again.
  EXPECT_FALSE(gate.settle(tickets[1]));
  EXPECT_EQ(gate.take_or_queue(tickets[6], [] {}, "net-a"), Try::queued);
  EXPECT_EQ(gate.take_or_queue(tickets[7], [] {}, "net-a"), Try::queued);
  EXPECT_EQ(gate.take_or_queue(tickets[4], [] {}, "net-a"), Try::full);
  for (int i : {2, 3, 6, 7}) EXPECT_FALSE(gate.settle(tickets[i]));
  // With nobody in line, slots freed are free: the service's own hashes (no client) take any.
  gate.release("net-a");
  gate.release("net-a");
  gate.release("net-b");
  gate.release("net-c");
  EXPECT_EQ(gate.held_by("net-a"), 0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(gate.acquire(0)) << i;
  EXPECT_FALSE(gate.acquire(0));
  EXPECT_EQ(gate.peak(), 4);
}

}  // namespace
}  // namespace cloudtest

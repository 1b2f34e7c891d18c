// The service against a hostile client on the same machine: guessing codes and passwords, mail
// floods, other devices' funnel runs and paths out of the sounds folder. The limits' clock is the
// service's own, so windows pass without waiting.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "budgets.h"
#include "cloud_fixture.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

class GuardsTest : public CloudTest {
 protected:
  int mails_to(const std::string& email) {
    std::ifstream log(svc->mail_log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += Json::parse(line)["to"] == email ? 1 : 0;
    return n;
  }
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

TEST(Budget, SlidesItsWindowAndRefusesNewKeysWhenFull) {
  kelvane_cloud::Budget budget(2, 1000, 2);
  EXPECT_EQ(budget.try_spend("a", 0), 0);
  EXPECT_EQ(budget.try_spend("a", 100), 0);
  EXPECT_EQ(budget.try_spend("a", 200), 800);  // until the first event leaves the window
  EXPECT_EQ(budget.try_spend("a", 1000), 0);
  budget.spend("b", 1000);
  // Two live keys fill the table: a third waits rather than push one of them out.
  EXPECT_EQ(budget.wait_ms("c", 1050), 1000);
  EXPECT_EQ(budget.try_spend("c", 2200), 0);  // "a" and "b" have left their windows
  budget.forget("c");
  EXPECT_EQ(budget.wait_ms("c", 2200), 0);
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

}  // namespace
}  // namespace cloudtest

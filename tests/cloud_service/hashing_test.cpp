// The password hash as a shared resource: what a request reserved comes back by itself whatever
// the time of its answer, one network holds no more than its share of the hashing, and a hash
// that fails is no answer about the password.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "passwords.h"

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

// Hashes that each wait for a pass from the test (or pass freely once opened), so that the test
// knows which hash runs when.
struct Turnstile {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int passes = 0;
  int waiting = 0;
  void hash() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open || passes > 0; });
    if (!open) --passes;
    --waiting;
    changed.notify_all();
  }
  void set_open(bool o) {
    std::lock_guard lock(mutex);
    open = o;
    changed.notify_all();
  }
  void let_one_pass() {
    std::lock_guard lock(mutex);
    ++passes;
    changed.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting == n; });
  }
};

class HashingTest : public CloudTest {
 protected:
  // A clock that moves on with every reading, so that no two turns of a request share a time.
  void start_ticking(kelvane_cloud::Options options) {
    svc.reset();
    std::filesystem::remove_all(state_dir());
    options.clock = [ticks = ticks] { return ticks->fetch_add(1); };
    start(std::move(options));
  }
  std::shared_ptr<std::atomic<std::int64_t>> ticks = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);

  Res login_from(const std::string& address, const std::string& email, const std::string& password,
                 const std::map<std::string, std::string>& headers = {}) {
    std::string mine = client_address;
    client_address = address;
    Res r = api("POST", "/auth/login", Json{{"email", email}, {"password", password}}, "", headers);
    client_address = mine;
    return r;
  }

  // Runs `request` while the only hash slot is held by the service's own hash (a seeding of
  // `holder`), once the request waits in line for the slot: with one worker, a `GET /me` answered
  // after the request reached its route shows that the request was put aside. Then lets the
  // holder's hash pass, runs `between` (the holder's account is stored by then) and opens every
  // hash.
  Res after_a_wait(const std::string& holder, const std::function<Res()>& request,
                   const std::function<void()>& between = [] {}) {
    gate->set_open(false);
    std::thread seeding([&] { EXPECT_TRUE(svc->seed_user(holder, "password-123")); });
    struct Join {
      Turnstile& gate;
      std::thread& t;
      ~Join() {
        gate.set_open(true);
        if (t.joinable()) t.join();
      }
    } join_seeding{*gate, seeding};
    EXPECT_TRUE(gate->wait_for_waiting(1));
    svc->clear_requests();
    Res answer;
    std::thread asking([&] { answer = request(); });
    Join join_asking{*gate, asking};
    bool arrived = false;
    for (int i = 0; i < 1000 && !arrived; ++i) {
      arrived = !svc->requests().empty();
      if (!arrived) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ(api("GET", "/me", std::nullopt, owner_token).status, 200);  // the request is put aside
    gate->let_one_pass();
    seeding.join();
    between();
    gate->set_open(true);
    asking.join();
    return answer;
  }

  std::shared_ptr<Turnstile> gate = std::make_shared<Turnstile>();
  std::string owner_token;
};

TEST_F(HashingTest, WhatARequestReservedComesBackWhateverTheTimeOfItsAnswer) {
  struct Case {
    const char* what;
    std::function<void(kelvane_cloud::Limits&)> limits;
    int rounds;
  };
  const Case cases[] = {
      // The address's failures from every client (20) are reserved by each sign-in and given back
      // by a right password answered after its wait.
      {"a right password answered after a wait", [](kelvane_cloud::Limits&) {}, 20},
      // A wait that ends without a slot: 503, and nothing of the sign-in counts (3 sign-ins).
      {"a wait that ends", [](kelvane_cloud::Limits& l) { l.hash_wait_ms = 100; l.sign_ins_per_address = 3; }, 10},
      // A sign-up whose address was taken while it waited: everyone's share comes back (2).
      {"a sign-up refused after a wait", [](kelvane_cloud::Limits& l) { l.sign_ups_per_hour_all_clients = 2; }, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kelvane_cloud::Options options;
    options.workers = 1;
    options.limits.password_hashes_at_once = 1;
    k.limits(options.limits);
    options.before_hash = [gate = gate] { gate->hash(); };
    start_ticking(options);
    owner_token = seed("owner@example.com").token;
    auto login = [&] { return login_from("127.0.0.2", "owner@example.com", "password-123"); };
    const std::string name = k.what;
    for (int i = 0; i < k.rounds; ++i) {
      std::string holder = "holder" + std::to_string(i) + "@example.com";
      if (name == "a right password answered after a wait") {
        Res r = after_a_wait(holder, login);
        ASSERT_EQ(r.status, 200) << i << " " << r.raw;
      } else if (name == "a wait that ends") {
        gate->set_open(false);
        std::thread seeding([&] { EXPECT_TRUE(svc->seed_user(holder, "password-123")); });
        ASSERT_TRUE(gate->wait_for_waiting(1));
        Res r = login();
        gate->set_open(true);
        seeding.join();
        ASSERT_EQ(r.status, 503) << i << " " << r.raw;
        EXPECT_EQ(r.body["code"], "BUSY");
      } else {
        Res r = after_a_wait(holder, [&] {
          client_address = "127.0.0.2";
          Res up = api("POST", "/auth/register", Json{{"email", holder}, {"password", "password-456"}});
          client_address = "";
          return up;
        });
        ASSERT_EQ(r.status, 409) << i << " " << r.raw;
      }
    }
    if (name == "a right password answered after a wait") {
      // The owner's right password still passes, from any client.
      EXPECT_EQ(login().status, 200);
      EXPECT_EQ(login_from("127.0.0.3", "owner@example.com", "password-123").status, 200);
    } else if (name == "a wait that ends") {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(login().status, 200) << i;
      EXPECT_EQ(login().status, 429);
    } else {
      client_address = "127.0.0.2";
      EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "a@example.com"}, {"password", "password-456"}}).status, 201);
      EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "b@example.com"}, {"password", "password-456"}}).status, 201);
      Res held = api("POST", "/auth/register", Json{{"email", "c@example.com"}, {"password", "password-456"}});
      EXPECT_EQ(held.status, 429) << held.raw;
      client_address = "";
    }
  }
}

TEST_F(HashingTest, OneNetworksKnownDevicesLeaveTheOwnersKnownDeviceItsAnswer) {
  // Each hash takes as long as a real one on a busy machine.
  struct Case {
    const char* what;
    std::function<void(kelvane_cloud::Limits&)> limits;
  };
  const Case cases[] = {
      {"the network's share of the slots and the line",
       [](kelvane_cloud::Limits& l) {
         l.sign_ins_per_address = 100'000;
         l.known_device_sign_ins_per_client = 100'000;
         l.login_failures_per_device = 100'000;
       }},
      {"the network's rate of sign-ins from known devices", [](kelvane_cloud::Limits&) {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto hashing = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    kelvane_cloud::Options options;
    k.limits(options.limits);
    options.before_hash = [hashing, most] {
      int now = ++*hashing;
      for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(100ms);
      --*hashing;
    };
    svc.reset();
    std::filesystem::remove_all(state_dir());
    start(options);
    auto owner = seed("owner@example.com");
    const std::map<std::string, std::string> owner_device{{"X-Kelvane-Device-Id", "mac-owner"}};
    ASSERT_EQ(login_from("127.0.0.3", "owner@example.com", "password-123", owner_device).status, 200);

    // One network's three accounts, a hundred known devices each.
    client_address = "127.0.0.2";
    struct Device {
      std::string email;
      std::string id;
    };
    std::vector<Device> devices;
    for (int a = 0; a < 3; ++a) {
      std::string email = "attacker" + std::to_string(a) + "@example.com";
      auto account = seed(email, true, -1);
      for (int d = 0; d < 100; ++d) {
        std::string id = "dev-" + std::to_string(a) + "-" + std::to_string(d);
        ASSERT_EQ(api("POST", "/devices", device_body(id), account.token).status, 201);
        devices.push_back({email, id});
      }
    }
    client_address = "";

    // All of them sign in at once and again, right and wrong passwords mixed, each on its own
    // kept-alive connection.
    const int port = svc->port();
    const std::string ca = svc->ca_certificate().string();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> flood;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      flood.emplace_back([&, i] {
        httplib::SSLClient c_("127.0.0.1", port);
        auto* c = &c_;
        c->set_ca_cert_path(ca.c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(10, 0);
        c->set_interface("127.0.0.2");
        c->set_keep_alive(true);
        httplib::Headers h{{"X-Kelvane-Device-Id", devices[i].id}};
        std::string body = Json{{"email", devices[i].email}, {"password", i % 3 ? "password-123" : "wrong-pass"}}.dump();
        while (!stop) {
          auto r = c->Post("/api/auth/login", h, body, "application/json");
          ++answered;
          if (r && (r->status == 503 || r->status == 429)) {
            ++refused;
            std::this_thread::sleep_for(100ms);
          }
        }
      });
    }
    struct Stop {
      std::atomic<bool>& stop;
      std::vector<std::thread>& flood;
      ~Stop() {
        stop = true;
        for (auto& t : flood) t.join();
      }
    } stopping{stop, flood};
    for (int i = 0; i < 2000 && answered < 600; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(answered.load(), 600);

    // The owner's Mac, on another network, signs in meanwhile, in a few seconds (its turn behind
    // the flood's hashes would come far later). Under ThreadSanitizer every TLS handshake, the
    // owner's and the flood's, costs several times as much.
#if defined(__SANITIZE_THREAD__)
    constexpr auto kOwnersBound = 6s;
#else
    constexpr auto kOwnersBound = 2s;
#endif
    for (int i = 0; i < 5; ++i) {
      auto started = std::chrono::steady_clock::now();
      Res mine = login_from("127.0.0.3", "owner@example.com", "password-123", owner_device);
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(mine.status, 200) << i << " " << mine.raw;
      EXPECT_LT(took, kOwnersBound) << i;
    }
    EXPECT_GT(refused.load(), 0);
    // The flooding network never hashed more than its share beside the owner's one.
    EXPECT_LE(most->load(), 3);
  }
}

TEST_F(HashingTest, AFailedHashIsA503ThatCountsAgainstNobody) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  kelvane_cloud::Options options;
  options.hash_fault = [failing] { return failing->load() ? ENOMEM : 0; };
  // Small budgets, each of which the failed requests would use up many times over if they counted.
  options.limits.login_failures_per_address = 3;
  options.limits.login_failures_per_client = 4;
  options.limits.login_failures_per_device = 3;
  options.limits.sign_ins_per_address = 4;
  options.limits.sign_ins_per_client = 8;
  options.limits.known_device_sign_ins_per_client = 2;
  options.limits.codes_mailed_per_client = 2;
  options.limits.sign_ups_per_hour_all_clients = 3;
  svc.reset();
  start(options);
  seed("owner@example.com");
  const std::map<std::string, std::string> owner_device{{"X-Kelvane-Device-Id", "mac-owner"}};
  ASSERT_EQ(login_from("127.0.0.3", "owner@example.com", "password-123", owner_device).status, 200);
  ASSERT_EQ(api("POST", "/auth/password/reset-request", Json{{"email", "owner@example.com"}}).status, 204);
  const std::string code = *svc->latest_mail_code("owner@example.com", "password-reset");

  failing->store(true);
  struct Case {
    const char* what;
    std::function<Res()> request;
  };
  const Case cases[] = {
      {"right password", [&] { return login_from("127.0.0.2", "owner@example.com", "password-123"); }},
      {"wrong password", [&] { return login_from("127.0.0.2", "owner@example.com", "wrong-pass"); }},
      {"unknown address", [&] { return login_from("127.0.0.2", "nobody@example.com", "wrong-pass"); }},
      {"known device, right password",
       [&] { return login_from("127.0.0.3", "owner@example.com", "password-123", owner_device); }},
      {"known device, wrong password",
       [&] { return login_from("127.0.0.3", "owner@example.com", "wrong-pass", owner_device); }},
      {"sign-up",
       [&] {
         client_address = "127.0.0.2";
         Res r = api("POST", "/auth/register", Json{{"email", "new@example.com"}, {"password", "password-456"}});
         client_address = "";
         return r;
       }},
      {"reset", [&] {
         return api("POST", "/auth/password/reset",
                    Json{{"email", "owner@example.com"}, {"code", code}, {"password", "password-456"}});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int i = 0; i < 6; ++i) {
      Res r = k.request();
      ASSERT_EQ(r.status, 503) << i << " " << r.raw;
      EXPECT_EQ(r.body["code"], "UNAVAILABLE");
      EXPECT_EQ(r.body["error"], "The service cannot check passwords right now. Try again in a moment.");
      EXPECT_FALSE(r.retry_after.empty());
    }
  }

  // Every budget is as it was: exactly what each allowed before is allowed now.
  failing->store(false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(login_from("127.0.0.2", "owner@example.com", "wrong-pass").status, 401) << i;
    EXPECT_EQ(login_from("127.0.0.3", "owner@example.com", "wrong-pass", owner_device).status, 401) << i;
  }
  EXPECT_EQ(login_from("127.0.0.2", "owner@example.com", "password-123").status, 429);
  EXPECT_EQ(login_from("127.0.0.3", "owner@example.com", "password-123", owner_device).status, 429);
  // The reset code was not used up, and the sign-ups of the client are its two.
  Res reset = api("POST", "/auth/password/reset",
                  Json{{"email", "owner@example.com"}, {"code", code}, {"password", "password-456"}});
  EXPECT_EQ(reset.status, 200) << reset.raw;
  client_address = "127.0.0.2";
  EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "new@example.com"}, {"password", "password-456"}}).status, 201);
  EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "two@example.com"}, {"password", "password-456"}}).status, 201);
  EXPECT_EQ(api("POST", "/auth/register", Json{{"email", "three@example.com"}, {"password", "password-456"}}).status,
            429);
  client_address = "";
  // Right passwords: the address's four sign-ins less the one the owner's Mac made before it was
  // known, all still there.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(login_from("127.0.0.4", "owner@example.com", "password-456").status, 200) << i;
  }
  EXPECT_EQ(login_from("127.0.0.4", "owner@example.com", "password-456").status, 429);
}

// The library's own answer when a check's memory cannot be had: a failure, never a mismatch.
TEST(Passwords, ACheckWithoutItsMemoryIsAFailureNotAMismatch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stops the process rather than failing an allocation";
#else
  using kelvane_cloud::PasswordCheck;
  auto hash = kelvane_cloud::make_password_hash("password-123", false);
  ASSERT_TRUE(hash);
  EXPECT_EQ(kelvane_cloud::check_password_hash(*hash, "password-123"), PasswordCheck::matches);
  EXPECT_EQ(kelvane_cloud::check_password_hash(*hash, "password-124"), PasswordCheck::differs);
  auto fast = kelvane_cloud::make_password_hash("password-123", true);
  ASSERT_TRUE(fast);
  EXPECT_EQ(kelvane_cloud::check_password_hash(*fast, "password-123"), PasswordCheck::matches);
  EXPECT_EQ(kelvane_cloud::check_password_hash(*fast, "password-12"), PasswordCheck::differs);
  EXPECT_EQ(kelvane_cloud::check_password_hash("not a hash", "password-123"), PasswordCheck::failed);
  // A stored text cut short: 3 characters off leaves whole bytes, a shorter hash that decodes;
  // 4 off leaves spare bits, which decode only when they happen to be zero.
  for (std::size_t cut : {3u, 4u})
    EXPECT_EQ(kelvane_cloud::check_password_hash(hash->substr(0, hash->size() - cut), "password-123"),
              PasswordCheck::failed)
        << cut;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the process has mapped and a little more, not for the check's 64 MiB.
    std::ifstream status("/proc/self/status");
    long vm_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 16 * 1024) * 1024;
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    int failures = 0;
    for (const char* password : {"password-123", "password-124"}) {
      if (kelvane_cloud::check_password_hash(*hash, password) != PasswordCheck::failed) _exit(11);
      failures += errno == ENOMEM ? 1 : 0;
    }
    if (kelvane_cloud::make_password_hash("password-123", false)) _exit(12);
    _exit(failures == 2 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: not taken for a failure, 12: a hash made, 13: not ENOMEM";
#endif
}

}  // namespace
}  // namespace cloudtest

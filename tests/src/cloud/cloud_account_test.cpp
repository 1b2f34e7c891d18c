// Signing up and in, token adoption, verification, password reset, account deletion, sign-out and
// status against an HTTPS server of the test's own: what each answer leaves in the keychain and the
// account row, which failures end the session, the study rooms' Hard Lock, and two sign-ins raced.
#include "cloud/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "cloud_fixture.h"
#include "store/log.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kUserA = R"({"id":"user-a","email":"a@example.com","emailVerified":false})";
const std::string kUserB = R"({"id":"user-b","email":"b@example.com","emailVerified":true})";

std::string session_reply(const std::string& token, const std::string& user) {
  return R"({"token":")" + token + R"(","user":)" + user + "}";
}

class CloudAccount : public testsupport::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cloud::configure_account_hooks(cloud::AccountHooks{
        // As the study rooms answer: only a signed-in account can hold a room's Hard Lock.
        .hard_lock_active = [this](const shell::AppHandle&) { return hard_lock && row().has_value(); },
        .invalidate_transport = [this](const shell::AppHandle&) { hooks_called.push_back("transport"); },
        .invalidate_account = [this](const shell::AppHandle&) { hooks_called.push_back("account"); },
    });
  }
  void TearDown() override {
    cloud::configure_account_hooks(std::nullopt);
    CloudFixture::TearDown();
  }
  // The sign-in answers `reply` and every other request (the device claim) 201.
  void sign_in_answers(int status, std::string reply) {
    server.on([=](const httplib::Request& req, httplib::Response& res, testsupport::HttpsTestServer&) {
      const bool auth = req.path.starts_with("/api/auth/");
      res.status = auth ? status : 201;
      res.set_content(auth ? reply : "{}", "application/json");
    });
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& s : server.seen()) n += s.path == path ? 1 : 0;
    return n;
  }

  bool hard_lock = false;
  std::vector<std::string> hooks_called;
};

TEST_F(CloudAccount, SignInSendsTheCredentialsVerbatimAndInstallsTheSession) {
  tools.on("/usr/sbin/diskutil", [](auto&) { return Fake::exited(1); });
  tools.on("/usr/sbin/networksetup", [](auto&) { return Fake::exited(1); });
  sign_in_answers(200, session_reply("tok.a.1", R"({"email":"a@example.com","id":"user-a","plan":"free"})"));
  auto user = cloud::auth_login(fake.app, " A@Example.com ", "pä ss\"word");
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(user->dump(), R"({"id":"user-a","email":"a@example.com","emailVerified":null})");
  EXPECT_EQ(keychain.read(cloud::kKeychainService, cloud::kKeychainAccount), "tok.a.1");
  EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
  EXPECT_EQ(hooks_called, std::vector<std::string>{"account"});

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/auth/login");
  EXPECT_EQ(seen[0].body, R"({"email":" A@Example.com ","password":"pä ss\"word"})");
  EXPECT_EQ(seen[0].header("X-Kelvane-Device-Id"), testsupport::kThisMacId);
  EXPECT_EQ(seen[0].header("Authorization"), "");
  // Only the platform UUID is known: a fingerprint of it alone.
  EXPECT_FALSE(seen[0].header("X-Kelvane-Fingerprint").empty());
  // The device claim follows with the new token.
  EXPECT_EQ(seen[1].path, "/api/devices");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok.a.1");
  EXPECT_TRUE(events().empty());

  // Without any hardware fact there is no fingerprint header; sign-up takes its own path, and a
  // failed device claim never fails it.
  tools.on("/usr/sbin/ioreg", [](auto&) { return Fake::exited(1); });
  server.on([](const httplib::Request& req, httplib::Response& res, testsupport::HttpsTestServer&) {
    res.status = req.path == "/api/auth/register" ? 201 : 409;
    res.set_content(req.path == "/api/auth/register" ? session_reply("tok.a.2", kUserA) : "{}", "application/json");
  });
  user = cloud::auth_register(fake.app, "a@example.com", "pw");
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ((*user)["emailVerified"], false);
  EXPECT_EQ(server.seen()[2].path, "/api/auth/register");
  EXPECT_FALSE(server.seen()[2].headers.contains("X-Kelvane-Fingerprint"));
  // The same user again: only the token changed.
  EXPECT_EQ(hooks_called, (std::vector<std::string>{"account", "transport"}));
}

TEST_F(CloudAccount, RefusedOrUnreadableSignInsChangeNothing) {
  struct Case {
    int status;
    std::string reply;
    std::string error;  // exact, or the prefix when it ends with "…"
  };
  const Case cases[] = {
      {401, R"({"error":"Wrong email or password","code":"INVALID_CREDENTIALS"})", "Wrong email or password"},
      {403, R"({"error":"Account locked"})", "Account locked"},
      {500, "oops", "HTTP 500"},
      {200, R"({"user":)" + kUserB + "}", "network error: …"},
      {200, R"({"token":"t.b.1","user":{"id":"user-b"}})", "network error: …"},
      {200, R"({"token":"t.b.1","user":{"id":"user-b","email":"b@example.com","id":"user-c"}})", "network error: …"},
      {200, R"({"token":"t.b.1","user":{"id":7,"email":"b@example.com"}})", "network error: …"},
      {200, R"({"token":"t.b.1","user":{"id":"user-b","email":"b@example.com","emailVerified":"yes"}})",
       "network error: …"},
      {200, R"({"token":1,"user":)" + kUserB + "}", "network error: …"},
      {200, "", "network error: …"},
      // A hostile service: a token that would split the Authorization header, and one past what the
      // keychain keeps (it would read back as none and sign the user out without a word).
      {200, session_reply(R"(t.b\r\nX-Forged: 1.1)", kUserB), "network error: the reply's session token is not a token"},
      {200, session_reply("t." + std::string(65 * 1024, 'b') + ".1", kUserB),
       "network error: the reply's session token is longer than 4096 bytes"},
  };
  signed_in_as("user-a", "a@example.com", "tok.a.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    sign_in_answers(c.status, c.reply);
    auto r = cloud::auth_login(fake.app, "b@example.com", "pw");
    ASSERT_FALSE(r.has_value());
    if (c.error.ends_with("…")) {
      EXPECT_THAT(r.error(), testing::StartsWith(c.error.substr(0, c.error.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(cloud::load_token(), "tok.a.1");
    EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(hooks_called.empty());
  EXPECT_EQ(requests_to("/api/devices"), 0u);
}

TEST_F(CloudAccount, KeychainOrStoreFailuresLeaveThePreviousAccount) {
  signed_in_as("user-a", "a@example.com", "tok.a.1");
  // The keychain refuses: its text; the previous row stays (the rooms were already told).
  keychain.failStores(platform::KeychainError{platform::KeychainError::Kind::open, "locked"});
  auto r = cloud::finish_auth(fake.app, {"tok.b.1", {"user-b", "b@example.com", true}});
  EXPECT_EQ(r.error(), "keyring: locked");
  keychain.failStores(platform::KeychainError{platform::KeychainError::Kind::write, "disk full"});
  EXPECT_EQ(cloud::finish_auth(fake.app, {"tok.b.1", {"user-b", "b@example.com", true}}).error(),
            "keyring store failed: disk full");
  EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
  keychain.failStores(std::nullopt);

  // The row cannot be written: the new token is removed again, the store's text, the old row.
  {
    auto conn = db->conn();
    auto trigger = db::Statement::prepare(
        *conn, "CREATE TRIGGER refuse BEFORE UPDATE ON account BEGIN SELECT RAISE(ABORT, 'account row refused'); END");
    ASSERT_TRUE(trigger.has_value());
    ASSERT_TRUE(trigger->run().has_value());
  }
  r = cloud::finish_auth(fake.app, {"tok.b.1", {"user-b", "b@example.com", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("account row refused"));
  EXPECT_FALSE(cloud::load_token().has_value());
  EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
}

TEST_F(CloudAccount, HardLockRefusesOnlyAnAccountChange) {
  hard_lock = true;
  // No row: no room can hold a Hard Lock, so a sign-in never meets the refusal.
  sign_in_answers(200, session_reply("tok.a.1", kUserA));
  ASSERT_TRUE(cloud::auth_login(fake.app, "a@example.com", "pw").has_value());
  hooks_called.clear();
  // The same user: a token change only.
  sign_in_answers(200, session_reply("tok.a.2", kUserA));
  ASSERT_TRUE(cloud::auth_login(fake.app, "a@example.com", "pw").has_value());
  EXPECT_EQ(hooks_called, std::vector<std::string>{"transport"});
  EXPECT_EQ(cloud::load_token(), "tok.a.2");
  // Another user: refused after the service answered; the old session stays, nobody is told.
  hooks_called.clear();
  const std::size_t before = server.seen().size();
  sign_in_answers(200, session_reply("tok.b.1", kUserB));
  EXPECT_EQ(cloud::auth_login(fake.app, "b@example.com", "pw").error(), "hard_lock_active");
  EXPECT_EQ(server.seen().size(), before + 1);
  EXPECT_EQ(cloud::load_token(), "tok.a.2");
  EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
  EXPECT_TRUE(hooks_called.empty());
  // Adoption obeys the same rule, and so does sign-out.
  server.reply(200, R"({"user":)" + kUserB + "}");
  EXPECT_EQ(cloud::auth_adopt_token(fake.app, "b.b.1").error(), "hard_lock_active");
  EXPECT_EQ(cloud::auth_logout(fake.app).error(), "hard_lock_active");
  EXPECT_TRUE(cloud::auth_status(fake.app).authenticated);
  EXPECT_TRUE(hooks_called.empty());
}

TEST_F(CloudAccount, TokenAdoption) {
  const std::string at_limit = std::string(4094, 'a') + "..";
  const std::string bad[] = {"",      " \t\u3000 ", "a.b",     "a.b.c.d", "a.b c.d", "a+b.c.d",
                             "a/b.c.d", "a=b.c.d",  "a.b.c\xc3\xa9", at_limit + "a"};
  for (const auto& token : bad) EXPECT_EQ(cloud::auth_adopt_token(fake.app, token).error(), "not a token") << token;
  EXPECT_TRUE(server.seen().empty());

  // A profile at the top level instead of under `user`, or none at all.
  for (const std::string& reply : {kUserA, std::string(R"({"user":null})"), std::string("[]")}) {
    server.reply(200, reply);
    EXPECT_EQ(cloud::auth_adopt_token(fake.app, "a.b.c").error(), "the server did not return a profile") << reply;
  }
  // A refused token is the service's text, and signs nobody out.
  signed_in_as("user-a", "a@example.com", "tok.a.1");
  server.reply(401, R"({"error":"Invalid token"})");
  EXPECT_EQ(cloud::auth_adopt_token(fake.app, "x.y.z").error(), "Invalid token");
  EXPECT_EQ(cloud::load_token(), "tok.a.1");
  EXPECT_TRUE(events().empty());

  // Surrounding white space (Unicode's too) is removed, and the trimmed token is what is stored.
  server.reply(200, R"({"user":)" + kUserB + "}");
  auto user = cloud::auth_adopt_token(fake.app, "\u3000 tok.b-_.9\n");
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(user->dump(), kUserB);
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer tok.b-_.9");
  EXPECT_EQ(cloud::load_token(), "tok.b-_.9");
  EXPECT_EQ(row(), (db::Account{"user-b", "b@example.com"}));
  // No device is claimed and no device id minted.
  EXPECT_EQ(server.seen().back().path, "/api/me");
  EXPECT_FALSE(stored_device_id().has_value());
  // The longest token accepted.
  server.reply(200, R"({"user":)" + kUserB + "}");
  EXPECT_TRUE(cloud::auth_adopt_token(fake.app, at_limit).has_value());
}

TEST_F(CloudAccount, VerificationReplies) {
  EXPECT_EQ(cloud::auth_verify_email(fake.app, "123456").error(), "not signed in");
  EXPECT_EQ(cloud::auth_verify_email_request(fake.app).error(), "not signed in");
  EXPECT_TRUE(server.seen().empty());

  signed_in_as("user-a", "a@example.com", "tok.a.1");
  struct Case {
    std::string reply;
    std::string request_answer;  // auth_verify_email_request
    std::string verify_answer;   // auth_verify_email
  };
  const Case cases[] = {
      {R"({"alreadyVerified":false,"email":"a@example.com","expiresInMinutes":10})",
       R"({"alreadyVerified":false,"email":"a@example.com","expiresInMinutes":10})",
       R"({"alreadyVerified":false,"email":"a@example.com","expiresInMinutes":null})"},
      {R"({"expiresInMinutes":10.5})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})", ""},
      {R"({"expiresInMinutes":-1})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})", ""},
      {R"({"expiresInMinutes":"10"})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})", ""},
      {R"({"expiresInMinutes":1e1})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})", ""},
      {R"({"expiresInMinutes":4294967296})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})", ""},
      {R"({"alreadyVerified":"true","email":7})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})",
       ""},
      {R"({"alreadyVerified":true})", R"({"alreadyVerified":true,"email":null,"expiresInMinutes":null})",
       R"({"alreadyVerified":true,"email":null,"expiresInMinutes":null})"},
      {R"([true])", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})",
       R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply(200, c.reply);
    auto got = cloud::auth_verify_email_request(fake.app);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->dump(), c.request_answer);
    if (!c.verify_answer.empty()) {
      EXPECT_EQ(cloud::auth_verify_email(fake.app, " 123456\n").value().dump(), c.verify_answer);
    }
  }
  const auto seen = server.seen();
  EXPECT_EQ(seen[0].path, "/api/auth/verify-email/request");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].path, "/api/auth/verify-email");
  EXPECT_EQ(seen[1].body, R"({"code":"123456"})");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok.a.1");

  // Failures are mapped: the service's text, then a 401 that ends the session.
  server.reply(400, R"({"error":"That code is not right","code":"INVALID_CODE"})");
  EXPECT_EQ(cloud::auth_verify_email(fake.app, "1").error(), "That code is not right");
  EXPECT_EQ(cloud::load_token(), "tok.a.1");
  // A 401 about a token replaced while the request ran never ends the new session.
  server.on([this](const httplib::Request&, httplib::Response& res, testsupport::HttpsTestServer&) {
    ASSERT_TRUE(cloud::store_token("tok.a.2").has_value());
    res.status = 401;
    res.set_content(R"({"error":"Invalid token"})", "application/json");
  });
  EXPECT_EQ(cloud::auth_verify_email(fake.app, "1").error(), "Invalid token");
  EXPECT_EQ(cloud::load_token(), "tok.a.2");
  server.reply(401, R"({"error":"Invalid token"})");
  EXPECT_EQ(cloud::auth_verify_email_request(fake.app).error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
  EXPECT_EQ(row(), (db::Account{"user-a", "a@example.com"}));
}

TEST_F(CloudAccount, PasswordResetRequest) {
  server.reply(204, "");
  ASSERT_TRUE(cloud::auth_password_reset_request(" \tÄda@Example.COM\u00a0").has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/password/reset-request");
  EXPECT_EQ(seen[0].body, R"({"email":"äda@example.com"})");
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("X-Kelvane-Device-Id"), "");
  server.reply(429, R"({"error":"Too many requests"})");
  EXPECT_EQ(cloud::auth_password_reset_request("a@b.c").error(), "Too many requests");
  server.reply(401, "");
  EXPECT_EQ(cloud::auth_password_reset_request("a@b.c").error(), "HTTP 401");
  EXPECT_TRUE(events().empty());
}

TEST_F(CloudAccount, AccountDeletion) {
  EXPECT_EQ(cloud::account_delete(fake.app).error(), "not_authenticated");
  EXPECT_TRUE(server.seen().empty());

  struct Case {
    int status;
    std::string reply;
    std::optional<std::string> error;  // nothing: success
    std::optional<std::string> event;  // the "cloud-signed-out" reason, when the session ends
  };
  const Case cases[] = {
      {200, "{}", std::nullopt, "account deleted by user"},
      {204, "", std::nullopt, "account deleted by user"},
      {404, R"({"error":"Gone","code":"ACCOUNT_NOT_FOUND"})", std::nullopt, "account delete: already gone"},
      {404, R"({"error":"No such route"})", "No such route", std::nullopt},
      {401, R"({"error":"Invalid token"})", "unauthorized", "Invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.backend->events.clear();
    signed_in_as("user-a", "a@example.com", "tok.a.1");
    server.reply(c.status, c.reply);
    auto r = cloud::account_delete(fake.app);
    EXPECT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(server.seen().back().method, "DELETE");
    EXPECT_EQ(server.seen().back().path, "/api/me");
    if (c.event) {
      ASSERT_EQ(events().size(), 1u);
      EXPECT_EQ(events()[0], (std::pair<std::string, json::Value>{"cloud-signed-out", *c.event}));
      // The session ended but the row stays: the page still knows who was signed in.
      EXPECT_EQ(cloud::auth_status(fake.app).to_json().dump(),
                R"({"authenticated":false,"user_id":"user-a","email":"a@example.com"})");
    } else {
      EXPECT_TRUE(events().empty());
      EXPECT_TRUE(cloud::auth_status(fake.app).authenticated);
    }
  }
  // Sign-out removes the row too, and tells nobody but the study rooms.
  fake.backend->events.clear();
  hooks_called.clear();
  ASSERT_TRUE(cloud::auth_logout(fake.app).has_value());
  EXPECT_EQ(cloud::auth_status(fake.app).to_json().dump(), R"({"authenticated":false,"user_id":null,"email":null})");
  EXPECT_EQ(hooks_called, std::vector<std::string>{"account"});
  EXPECT_TRUE(events().empty());
  // Signed out already: still fine.
  EXPECT_TRUE(cloud::auth_logout(fake.app).has_value());
}

TEST_F(CloudAccount, StatusNeedsBothTokenAndRow) {
  ASSERT_TRUE(cloud::store_token("tok.a.1").has_value());
  const int reads = keychain.reads();
  EXPECT_EQ(cloud::auth_status(fake.app).to_json().dump(), R"({"authenticated":false,"user_id":null,"email":null})");
  // Without a row the keychain is not even asked.
  EXPECT_EQ(keychain.reads(), reads);
  {
    auto conn = db->conn();
    ASSERT_TRUE(db::set_account(*conn, "user-a", "a@example.com").has_value());
  }
  EXPECT_EQ(cloud::auth_status(fake.app).to_json().dump(),
            R"({"authenticated":true,"user_id":"user-a","email":"a@example.com"})");
  // A stored token that no request could carry is no session.
  ASSERT_TRUE(cloud::store_token("tok.a\r\nX-Forged: 1.1").has_value());
  EXPECT_EQ(cloud::auth_status(fake.app).to_json().dump(),
            R"({"authenticated":false,"user_id":"user-a","email":"a@example.com"})");
  ASSERT_TRUE(cloud::store_token("tok.a.1").has_value());
  // The device id survives a sign-out.
  {
    auto conn = db->conn();
    ASSERT_TRUE(db::set_device_id(*conn, testsupport::kThisMacId).has_value());
  }
  ASSERT_TRUE(cloud::auth_logout(fake.app).has_value());
  EXPECT_EQ(stored_device_id(), testsupport::kThisMacId);
  EXPECT_FALSE(cloud::load_token().has_value());
}

TEST_F(CloudAccount, RacedSignInsEndWithTokenAndRowOfOneUser) {
  // Both replies are held until both sign-ins wait, then answered together.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server.on([&](const httplib::Request& req, httplib::Response& res, testsupport::HttpsTestServer&) {
    if (req.path != "/api/auth/login") {
      res.status = 201;
      return;
    }
    const bool b = req.body.find("b@example.com") != std::string::npos;
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    }
    res.status = 200;
    res.set_content(session_reply(b ? "tok.b.1" : "tok.a.1", b ? kUserB : kUserA), "application/json");
  });
  const std::map<std::string, std::string> owner{{"tok.a.1", "user-a"}, {"tok.b.1", "user-b"}};
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] { (void)cloud::auth_login(fake.app, "a@example.com", "pw"); });
    std::thread b([&] { (void)cloud::auth_login(fake.app, "b@example.com", "pw"); });
    a.join();
    b.join();
    arrived = 0;
    const auto token = cloud::load_token();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(row().has_value());
    EXPECT_EQ(owner.at(*token), row()->user_id);
  }
}

TEST_F(CloudAccount, NeitherPasswordNorTokenIsLogged) {
  ASSERT_TRUE(klog::init({.dir = dir.path() / "logs", .console = false}).has_value());
  const std::string password = "hunter2-very-secret";
  const std::string token = "eyJsecret.payload-7f3e.sig_9a";
  sign_in_answers(200, session_reply(token, kUserA));
  ASSERT_TRUE(cloud::auth_login(fake.app, "a@example.com", password).has_value());
  server.reply(401, R"({"error":"Invalid token","detail":"body-marker-31"})");
  EXPECT_EQ(cloud::auth_verify_email_request(fake.app).error(), "unauthorized");
  server.reply(200, R"({"user":)" + kUserA + "}");
  ASSERT_TRUE(cloud::auth_adopt_token(fake.app, token).has_value());
  klog::flush();
  klog::shutdown();
  std::ifstream in(dir.path() / "logs" / "kelvane.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("adopted the front-end's session token into the keychain"));
  EXPECT_THAT(log, HasSubstr("cloud session ended"));
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(log, Not(HasSubstr("payload-7f3e")));
  EXPECT_THAT(log, Not(HasSubstr("body-marker-31")));
}

}  // namespace

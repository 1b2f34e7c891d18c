// Accounts against the in-process service: sign-up, sign-in, tokens, verification, resets and
// deletion, each checked through the replies a client reads.
#include <fstream>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

// Adds nothing to CloudTest but a suite name; api, call, seed, start, svc and the now_ms clock
// come from the fixture.
class AccountTest : public CloudTest {};

TEST_F(AccountTest, RegisterAndLoginAnswerTokenAndUserInClientShape) {
  // The address goes in with outer spaces and capitals; the reply and the later login use the
  // trimmed, lower-cased form.
  Res reg = api("POST", "/auth/register", Json{{"email", "  New@Example.COM "}, {"password", "correct-horse"}});
  ASSERT_EQ(reg.status, 201) << reg.raw;
  EXPECT_TRUE(reg.body["token"].is_string());
  // The id cannot be known beforehand, so it is copied from the reply. Comparing the whole object
  // still pins the user to exactly these three members.
  EXPECT_EQ(reg.body["user"], (Json{{"id", reg.body["user"]["id"]}, {"email", "new@example.com"}, {"emailVerified", false}}));
  EXPECT_EQ(reg.body["user"]["id"].get<std::string>().size(), 24u);
  // Tokens look like what the desktop program accepts from its page: three dot-separated parts
  // of letters, digits, '-' and '_'.
  std::string token = reg.body["token"];
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
            std::string::npos);

  Res login = api("POST", "/auth/login", Json{{"email", "new@example.com"}, {"password", "correct-horse"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  // A login opens a session of its own instead of handing back the token from registration.
  EXPECT_NE(login.body["token"], reg.body["token"]);
  EXPECT_EQ(login.body["user"], reg.body["user"]);

  Res me = api("GET", "/me", std::nullopt, login.body["token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body, (Json{{"user", reg.body["user"]}}));
  // Both sessions stay valid.
  EXPECT_EQ(api("GET", "/me", std::nullopt, token).status, 200);
}

// Each row is one refused request. The seeded account matters to the EMAIL_TAKEN row, whose
// capitals must not make it a new address, and to the wrong-password row. A wrong password and an
// unknown address share status and code, so those do not tell which addresses have an account. The
// seven-character password is refused as too short.
TEST_F(AccountTest, RefusalsCarryStatusMessageAndCode) {
  seed("taken@example.com");
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* code;
  } cases[] = {
      {"/auth/register", Json{{"email", "not-an-address"}, {"password", "long-enough"}}, 400, "INVALID_EMAIL"},
      {"/auth/register", Json{{"email", "a b@example.com"}, {"password", "long-enough"}}, 400, "INVALID_EMAIL"},
      {"/auth/register", Json{{"email", "short@example.com"}, {"password", "1234567"}}, 400, "WEAK_PASSWORD"},
      {"/auth/register", Json{{"email", "TAKEN@example.com"}, {"password", "long-enough"}}, 409, "EMAIL_TAKEN"},
      {"/auth/register", Json{{"email", 5}, {"password", "long-enough"}}, 400, "INVALID_REQUEST"},
      {"/auth/register", Json::array(), 400, "INVALID_REQUEST"},
      {"/auth/login", Json{{"email", "taken@example.com"}, {"password", "wrong-password"}}, 401, "INVALID_CREDENTIALS"},
      {"/auth/login", Json{{"email", "nobody@example.com"}, {"password", "password-123"}}, 401, "INVALID_CREDENTIALS"},
      {"/auth/login", Json{{"email", "taken@example.com"}}, 400, "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    // Adds the request body to a failure message, which would otherwise not say which row failed.
    SCOPED_TRACE(c.body.dump());
    Res r = api("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["code"], c.code);
    EXPECT_TRUE(r.body["error"].is_string() && !r.body["error"].get<std::string>().empty());
  }
  // A body that is not JSON at all.
  auto raw = client()->Post("/api/auth/login", "{nope", "application/json");
  // The result is empty when no reply came at all, so it is checked before being dereferenced.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
}

TEST_F(AccountTest, TokenChecks401ForBadTokensAnd404OnlyForDeletedAccount) {
  auto user = seed("gone@example.com");
  auto other = seed("stays@example.com");
  EXPECT_EQ(api("GET", "/me").status, 401);
  EXPECT_EQ(api("GET", "/me", std::nullopt, "kv1.not.known").status, 401);
  // The token itself is valid here, so the refusal comes from the "Basic" scheme alone.
  EXPECT_EQ(call("GET", "/api/me", std::nullopt, "", {{"Authorization", "Basic " + user.token}}).status, 401);

  // A revoked token whose account still exists must get 401, in contrast to the deleted account
  // below.
  ASSERT_TRUE(svc->revoke_token(other.token));
  Res revoked = api("GET", "/me", std::nullopt, other.token);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body["code"], "UNAUTHORIZED");

  ASSERT_EQ(api("DELETE", "/me", std::nullopt, user.token).status, 200);
  // Several routes are tried because the 404 has to hold wherever a token is checked, not just on
  // the route that deleted the account.
  for (const char* path : {"/me", "/devices", "/focus-invites/pending", "/feedback?sort=new"}) {
    Res gone = api("GET", path, std::nullopt, user.token);
    EXPECT_EQ(gone.status, 404) << path;
    EXPECT_EQ(gone.body["code"], "ACCOUNT_NOT_FOUND") << path;
  }
  // The address is free again, and the new account is a different one.
  Res again = api("POST", "/auth/register", Json{{"email", "gone@example.com"}, {"password", "another-pass"}});
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(again.body["user"]["id"], user.id);
  // This is the password of the deleted account; it must not open the new one under the same
  // address.
  EXPECT_EQ(api("POST", "/auth/login", Json{{"email", "gone@example.com"}, {"password", "password-123"}}).status, 401);
}

TEST_F(AccountTest, TokensExpire) {
  auto user = seed("old@example.com");
  // Moves the test's clock by 91 days instead of waiting. The LL is needed: the product,
  // 7,862,400,000, does not fit a 32-bit int.
  now_ms += 91LL * 24 * 3600 * 1000;
  EXPECT_EQ(api("GET", "/me", std::nullopt, user.token).status, 401);
}

TEST_F(AccountTest, VerificationByMailedCode) {
  Res reg = api("POST", "/auth/register", Json{{"email", "v@example.com"}, {"password", "password-123"}});
  std::string token = reg.body["token"];
  // Registration mails a code by itself, before any request for one.
  auto first = svc->latest_mail_code("v@example.com", "verify-email");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 6u);

  Res again = api("POST", "/auth/verify-email/request", Json::object(), token);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, (Json{{"alreadyVerified", false}, {"email", "v@example.com"}, {"expiresInMinutes", 15}}));
  auto code = svc->latest_mail_code("v@example.com", "verify-email");
  ASSERT_TRUE(code);

  // Picks a guess that is certain to differ from the mailed code, even if that code is "000000".
  Res wrong = api("POST", "/auth/verify-email", Json{{"code", *code == "000000" ? "000001" : "000000"}}, token);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["code"], "INVALID_CODE");
  // A new code replaces the earlier one. Two codes may be equal by chance, and then the old digits
  // would rightly verify the address, so the check is skipped.
  if (*code != *first) {
    EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", *first}}, token).status, 400);
  }

  // Spaces around a pasted code are ignored. "alreadyVerified" is false in this reply because this
  // very call did the verifying.
  Res ok = api("POST", "/auth/verify-email", Json{{"code", " " + *code + " "}}, token);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, (Json{{"alreadyVerified", false}, {"email", "v@example.com"}}));
  EXPECT_EQ(api("GET", "/me", std::nullopt, token).body["user"]["emailVerified"], true);
  // Once the address is verified, the answer no longer depends on the code sent.
  EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", "123456"}}, token).body["alreadyVerified"], true);
  EXPECT_EQ(api("POST", "/auth/verify-email/request", Json::object(), token).body,
            (Json{{"alreadyVerified", true}, {"email", "v@example.com"}}));

  // The mail log holds one JSON line per mail, readable by the owner only.
  std::ifstream log(svc->mail_log());
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    Json mail = Json::parse(line);
    EXPECT_EQ(mail["to"], "v@example.com");
    EXPECT_EQ(mail["kind"], "verify-email");
  }
  // One mail came from registration and one from the first request; the request made after
  // verification sent none.
  EXPECT_EQ(lines, 2);
  // The mask leaves just the permission bits, so the comparison asks for exactly 0600.
  EXPECT_EQ(std::filesystem::status(svc->mail_log()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AccountTest, CodesExpireAndFiveWrongGuessesSpendThem) {
  Res reg = api("POST", "/auth/register", Json{{"email", "g@example.com"}, {"password", "password-123"}});
  std::string token = reg.body["token"];
  std::string code = *svc->latest_mail_code("g@example.com", "verify-email");
  std::string wrong = code == "999999" ? "999998" : "999999";
  // The fifth wrong guess is still answered INVALID_CODE; the limit shows on the sixth try, which
  // is refused although its code is right.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", wrong}}, token).body["code"], "INVALID_CODE");
  Res spent = api("POST", "/auth/verify-email", Json{{"code", code}}, token);
  EXPECT_EQ(spent.status, 400);
  EXPECT_EQ(spent.body["code"], "TOO_MANY_ATTEMPTS");

  // A fresh code starts with its own count of guesses, so the refusal below is for age: 16 minutes
  // have passed and a code lasts 15.
  api("POST", "/auth/verify-email/request", Json::object(), token);
  code = *svc->latest_mail_code("g@example.com", "verify-email");
  now_ms += 16 * 60 * 1000;
  EXPECT_EQ(api("POST", "/auth/verify-email", Json{{"code", code}}, token).body["code"], "CODE_EXPIRED");
}

TEST_F(AccountTest, PasswordResetMailsOnlyKnownAddressesAndEndsSessions) {
  auto user = seed("r@example.com");
  Res unknown = api("POST", "/auth/password/reset-request", Json{{"email", "nobody@example.com"}});
  // Known and unknown addresses both get 204, so the status does not reveal whether an account
  // exists; only the mail differs.
  EXPECT_EQ(unknown.status, 204);
  EXPECT_FALSE(svc->latest_mail_code("nobody@example.com", "password-reset"));

  Res known = api("POST", "/auth/password/reset-request", Json{{"email", "r@example.com"}});
  EXPECT_EQ(known.status, 204);
  EXPECT_TRUE(known.raw.empty());
  auto code = svc->latest_mail_code("r@example.com", "password-reset");
  ASSERT_TRUE(code);

  Res reset = api("POST", "/auth/password/reset",
                  Json{{"email", "r@example.com"}, {"code", *code}, {"password", "brand-new-pass"}});
  ASSERT_EQ(reset.status, 200) << reset.raw;
  // The session opened before the reset must end with the old password.
  EXPECT_EQ(api("GET", "/me", std::nullopt, user.token).status, 401);
  EXPECT_EQ(api("POST", "/auth/login", Json{{"email", "r@example.com"}, {"password", "brand-new-pass"}}).status, 200);
  // The code is used up.
  EXPECT_EQ(api("POST", "/auth/password/reset",
                Json{{"email", "r@example.com"}, {"code", *code}, {"password", "third-password"}})
                .status,
            400);
}

TEST_F(AccountTest, AccountsSurviveARestart) {
  Res reg = api("POST", "/auth/register", Json{{"email", "keep@example.com"}, {"password", "password-123"}});
  std::string token = reg.body["token"];
  std::string ca = svc->ca_certificate().string();
  std::ifstream before_file(ca);
  std::string before((std::istreambuf_iterator<char>(before_file)), {});
  // The first service is destroyed before another starts, so the second can know the account and
  // the token only from what was stored. The certificate has to be read before this point to have
  // something to compare.
  svc.reset();
  start();
  std::ifstream after_file(ca);
  std::string after((std::istreambuf_iterator<char>(after_file)), {});
  EXPECT_EQ(before, after);  // the CA is reused, so clients keep trusting the service
  EXPECT_EQ(api("GET", "/me", std::nullopt, token).body["user"]["email"], "keep@example.com");
}

}  // namespace
}  // namespace cloudtest

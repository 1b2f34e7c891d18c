// The session token and the local endings of a session: what each failed answer does to the token,
// the page, the account's queued events and the study rooms' generation, and the rule that a late
// answer about an older session touches nothing.
#include "cloud/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "friend_focus/friend_focus.h"
#include "platform/fake/fake_keychain.h"
#include "src/fake_shell.h"
#include "store/db.h"
#include "store/log.h"
#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Drives the ending of a session with hand-built ApiErr values instead of replies from a service.
// Each test starts from a fake keychain and a temporary store holding the account row of user-a
// and three queued events, two of user-a and one of user-b. A test stores a token, hands
// map_api_err an error that names a token, and compares the returned text with the side effects:
// stored token, page events, outbox and account generation. Only an error naming the stored token
// may end the session; otherwise its message is passed on and nothing changes.
class CloudSession : public testing::Test {
 protected:
  void SetUp() override {
    cloud::configure_keychain(&keychain);
    auto store = db::open_store(dir.path() / "data");
    ASSERT_TRUE(store.has_value()) << store.error();
    db = *store;
    // map_api_err is given only the app, so the store has to be registered there for the queued
    // events to be reachable.
    fake.app.manage<db::Db>(db);
    auto conn = db->conn();
    ASSERT_TRUE(db::set_account(*conn, "user-a", "a@example.com").has_value());
    // Two owners make the outcomes distinguishable: three rows left means nothing was dropped, one
    // means only user-a's were, none means the delete ignored the owner.
    for (const auto& [owner, id] : {std::pair{"user-a", "e1"}, {"user-a", "e2"}, {"user-b", "e3"}}) {
      auto stmt = db::Statement::prepare(
          *conn, "INSERT INTO focus_event_outbox_v2 (owner_user_id, client_event_id, payload) VALUES (?1, ?2, '{}')");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->bind_text(1, owner).has_value());
      ASSERT_TRUE(stmt->bind_text(2, id).has_value());
      ASSERT_TRUE(stmt->run().has_value());
    }
  }
  // The cloud code holds a plain pointer to the fixture's keychain, so it is withdrawn before the
  // member is destroyed.
  void TearDown() override { cloud::configure_keychain(nullptr); }

  // Owners come back in event id order, so an untouched outbox reads user-a, user-a, user-b. A
  // failed prepare or step ends the list early instead of failing the test.
  std::vector<std::string> outbox_owners() {
    auto conn = db->conn();
    auto stmt = db::Statement::prepare(*conn, "SELECT owner_user_id FROM focus_event_outbox_v2 ORDER BY client_event_id");
    std::vector<std::string> owners;
    while (stmt && stmt->step().value_or(false)) owners.push_back(stmt->column_text(0).value_or(""));
    return owners;
  }
  // The page events of the account code; the empty room view that an account change also sends
  // is the study rooms' own (tested there).
  std::vector<std::pair<std::string, json::Value>> events() const {
    // A copy is filtered, so the backend's own record keeps the room events.
    auto all = fake.backend->events;
    std::erase_if(all, [](const auto& e) { return e.first == "friend-focus-changed"; });
    return all;
  }

  testsupport::TempDir dir;
  platform::fake::FakeKeychain keychain;
  testsupport::FakeApp fake;
  std::shared_ptr<db::Db> db;
};

TEST_F(CloudSession, MapApiErrTable) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> code;
    std::string answer;
    bool signed_out;
    const char* event;  // the one event expected, or nullptr
  };
  // A 401 ends the session whatever its code, even EMAIL_NOT_VERIFIED, which has its own meaning
  // only with 403. ACCOUNT_NOT_FOUND counts only with 404 and in this exact case: the lower-case
  // code and the 409 both fall through to the plain message. Status 0 is a request that got no
  // usable reply, which says nothing about the session.
  const Case cases[] = {
      {403, "EMAIL_NOT_VERIFIED", "email_not_verified", false, "email-not-verified"},
      {401, "EMAIL_NOT_VERIFIED", "unauthorized", true, "cloud-signed-out"},
      {401, std::nullopt, "unauthorized", true, "cloud-signed-out"},
      {404, "ACCOUNT_NOT_FOUND", "unauthorized", true, "cloud-signed-out"},
      {404, "account_not_found", "the message", false, nullptr},
      {404, std::nullopt, "the message", false, nullptr},
      {403, std::nullopt, "the message", false, nullptr},
      {403, "OTHER", "the message", false, nullptr},
      {409, "ACCOUNT_NOT_FOUND", "the message", false, nullptr},
      {0, std::nullopt, "the message", false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.status) + " " + c.code.value_or("-");
    // A row that signs out clears the token, so each row stores it again; otherwise the next error
    // would no longer match a stored token.
    ASSERT_TRUE(cloud::store_token("tok").has_value());
    fake.backend->events.clear();
    // The generation is a process-wide counter that earlier rows and tests have raised, so only
    // its change within this row is compared.
    const auto generation = friend_focus::ACCOUNT_GENERATION.load();
    auto answer = cloud::map_api_err(fake.app, cloud::ApiErr{"the message", c.code, c.status, "tok"});
    EXPECT_EQ(answer, c.answer) << label;
    EXPECT_EQ(cloud::load_token().has_value(), !c.signed_out) << label;
    EXPECT_EQ(friend_focus::ACCOUNT_GENERATION.load() > generation, c.signed_out) << label;
    if (c.event == nullptr) {
      EXPECT_TRUE(events().empty()) << label;
    } else {
      ASSERT_EQ(events().size(), 1u) << label;
      EXPECT_EQ(events()[0].first, c.event) << label;
    }
  }
}

TEST_F(CloudSession, AccountGoneDropsOnlyItsQueuedEventsAndKeepsTheAccountRow) {
  ASSERT_TRUE(cloud::store_token("tok-a").has_value());
  EXPECT_EQ(cloud::map_api_err(fake.app, {"gone", "ACCOUNT_NOT_FOUND", 404, "tok-a"}), "unauthorized");
  EXPECT_EQ(outbox_owners(), std::vector<std::string>{"user-b"});
  EXPECT_FALSE(cloud::load_token().has_value());
  ASSERT_EQ(events().size(), 1u);
  // The page gets this fixed text, not the service's own message "gone".
  EXPECT_EQ(events()[0].second, json::Value("account deleted"));
  auto conn = db->conn();
  EXPECT_EQ(db::get_account(*conn), (db::Account{"user-a", "a@example.com"}));
}

TEST_F(CloudSession, LateAnswerForAnOlderTokenTouchesNothing) {
  ASSERT_TRUE(cloud::store_token("tok-b").has_value());
  const auto generation = friend_focus::ACCOUNT_GENERATION.load();
  // The same error ends the session when it names the stored token; with tok-a against tok-b the
  // caller gets the raw message instead of "unauthorized".
  EXPECT_EQ(cloud::map_api_err(fake.app, {"gone", "ACCOUNT_NOT_FOUND", 404, "tok-a"}), "gone");
  EXPECT_EQ(cloud::map_api_err(fake.app, {"invalid token", std::nullopt, 401, "tok-a"}), "invalid token");
  EXPECT_EQ(cloud::load_token(), "tok-b");
  EXPECT_EQ(outbox_owners().size(), 3u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(friend_focus::ACCOUNT_GENERATION.load(), generation);
  // Once signed out, a late 401 still answers its message and emits nothing.
  cloud::clear_token();
  // The error names the token that was stored last, but an empty keychain matches no token.
  EXPECT_EQ(cloud::map_api_err(fake.app, {"invalid token", std::nullopt, 401, "tok-b"}), "invalid token");
  EXPECT_TRUE(events().empty());
}

TEST_F(CloudSession, SignOutsRepeatAndNeverLogTheTokenNorALineTheServiceWrote) {
  ASSERT_TRUE(klog::init({.dir = dir.path() / "logs", .console = false}).has_value());
  const std::string token = "secret-token-4f1c";
  ASSERT_TRUE(cloud::store_token(token).has_value());
  // The service's 401 text tries to end the line and write one of its own.
  const std::string expired = "session expired\r\n[2026-01-01][00:00:00][kelvane_lib::cloud][INFO] signed in again";
  EXPECT_EQ(cloud::map_api_err(fake.app, {expired, std::nullopt, 401, token}), "unauthorized");
  // Called directly there is no token to compare: although the session has already ended, it emits
  // a second event and logs a second line.
  cloud::sign_out_locally(fake.app, "again");
  // The log is flushed and closed before it is read back, so both lines are in the file.
  klog::flush();
  klog::shutdown();
  ASSERT_EQ(events().size(), 2u);
  // The event carries the text with its real CR and LF; only the log line escapes them.
  EXPECT_EQ(events()[0], (std::pair<std::string, json::Value>{"cloud-signed-out", expired}));
  EXPECT_EQ(events()[1], (std::pair<std::string, json::Value>{"cloud-signed-out", "again"}));
  std::ifstream in(dir.path() / "logs" / "kelvane.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for each of the two endings. An unescaped line feed in the first reason would make it
  // three.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"(cloud session ended ("session expired\r\n[2026-01-01][00:00:00][kelvane_lib::cloud][INFO] )"
                                  R"(signed in again") — token cleared, local enforcement kept)"));
  EXPECT_THAT(lines[1], HasSubstr(R"(cloud session ended ("again"))"));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(token)));
}

TEST_F(CloudSession, TokenStoreFailuresAndClearing) {
  // The kind of failure picks the prefix: open gives "keyring: ", write gives "keyring store
  // failed: ".
  keychain.failStores(platform::KeychainError{platform::KeychainError::Kind::open, "locked"});
  EXPECT_EQ(cloud::store_token("t").error(), "keyring: locked");
  keychain.failStores(platform::KeychainError{platform::KeychainError::Kind::write, "disk full"});
  EXPECT_EQ(cloud::store_token("t").error(), "keyring store failed: disk full");
  keychain.failStores(std::nullopt);
  ASSERT_TRUE(cloud::store_token("t").has_value());
  ASSERT_TRUE(cloud::store_token("u").has_value());
  EXPECT_EQ(cloud::load_token(), "u");
  // A refused read looks the same to the caller as having no token.
  keychain.refuseReads(true);
  EXPECT_FALSE(cloud::load_token().has_value());
  keychain.refuseReads(false);
  cloud::clear_token();
  // Clearing an already empty keychain has to be harmless, since sign-outs can repeat.
  cloud::clear_token();
  EXPECT_FALSE(cloud::load_token().has_value());
}

}  // namespace

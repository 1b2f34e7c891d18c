// Every refusal the page classifies, provoked against the service and compared with
// page_errors.json, the table the page's own unit tests pass through its classifiers: the texts
// the service sends and the messages the user reads cannot drift apart unnoticed.
#include <fstream>
#include <functional>
#include <set>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

// Starts one service with small guess and mail budgets, then drives it over its API until it
// refuses. The helpers make accounts, codes and rooms, and the test maps an id to a lambda that
// ends in one refusal. The table's entries choose which lambda runs and in what order, and the
// reply's status, code and text are compared with the entry. The cases share the service and the
// clock now_ms, which they only move forward, so a case makes its own accounts and rooms instead
// of relying on another's.
class PageErrorsTest : public CloudTest {
 protected:
  // Replaces the fixture's own SetUp without calling it, so the service starts once, already with
  // these limits, and needs no reset first.
  void SetUp() override {
    kelvane_cloud::Options options;
    // The spent-code cases send five wrong guesses and then the right code, six in all. With a
    // budget of five, that sixth would be held back with 429 before the service could say the code
    // is spent.
    options.limits.code_guesses_per_address = 6;  // one more than a code's own five
    // Two leaves room for a first code and one replacement, which guess_until_held_back needs, and
    // is low enough for the five requests of verify-mail-held-back to run into it.
    options.limits.codes_mailed_per_address = 2;
    start(options);
  }

  // Signing up also mails a verify-email code, which the verification cases read through mailed. A
  // failed sign-up is recorded here and yields an empty token, so the case goes on and fails in
  // its comparison as well.
  std::string registered(const std::string& email) {
    Res r = api("POST", "/auth/register", Json{{"email", email}, {"password", "password-123"}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("token", "");
  }
  std::string mailed(const std::string& email, const char* kind) {
    // With no mail of that kind the code becomes an empty string, where dereferencing the empty
    // optional would be undefined.
    return svc->latest_mail_code(email, kind).value_or("");
  }
  // Wrong whatever was mailed: "000000" gives "000001", and anything else, an empty string
  // included, gives "000000".
  static std::string other_than(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
  Res verify(const std::string& token, const std::string& code) {
    return api("POST", "/auth/verify-email", Json{{"code", code}}, token);
  }
  Res reset(const std::string& email, const std::string& code) {
    return api("POST", "/auth/password/reset", Json{{"code", code}, {"email", email}, {"password", "new-password-1"}});
  }
  Res reset_with_code(const std::string& email, bool right) {
    seed(email);
    api("POST", "/auth/password/reset-request", Json{{"email", email}});
    std::string code = mailed(email, "password-reset");
    return reset(email, right ? code : other_than(code));
  }

  // Wrong guesses, asking for a new code whenever one is spent, until something else answers.
  Res guess_until_held_back(const std::function<Res()>& guess, const std::function<void()>& ask_again) {
    for (int i = 0; i < 20; ++i) {
      // The guess is a callback so that it can read the latest mail each time: a replaced code
      // needs a wrong guess worked out afresh.
      Res r = guess();
      // Both a wrong code and a spent one answer 400. Anything else ends the loop, the expected
      // 429 as well as a surprise, and is left for the table comparison to judge.
      if (r.status != 400) return r;
      if (r.body["code"] == "TOO_MANY_ATTEMPTS") ask_again();
    }
    // Twenty refusals with 400 mean the budget never held, and a blank Res goes back in place of
    // the last refusal.
    return {};
  }

  std::string user(const std::string& name) { return seed(name + "@rooms.example.com").token; }
  Json create(const std::string& token, bool hard = false) {
    Res r = api("POST", "/friend-focus/rooms", Json{{"durationMinutes", 25}, {"hardLock", hard}}, token);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body["room"];
  }
  Res join(const std::string& token, const std::string& code, bool accepted = true) {
    return api("POST", "/friend-focus/join", Json{{"acceptedHardLock", accepted}, {"code", code}}, token);
  }
  Res room_call(const std::string& token, const std::string& id, const std::string& tail,
                const std::optional<Json>& body = std::nullopt) {
    // The presence of a body picks the method, not its content: nullopt reads with GET, while
    // Json::object() is an empty body that still makes a POST, as "/start" needs.
    return api(body ? "POST" : "GET", "/friend-focus/rooms/" + id + tail, body, token);
  }
  // A room of a host and a guest that shares its timer now.
  Json started(const std::string& host, const std::string& guest) {
    Json room = create(host);
    // The order matters: the guest must be a member before calling ready, and both must be ready
    // before the start. The replies of these steps are not checked, so a failure among them shows
    // up as a start that is not 200.
    join(guest, room["inviteCode"]);
    room_call(host, room["id"], "/ready", Json{{"ready", true}});
    room_call(guest, room["id"], "/ready", Json{{"ready", true}});
    Res r = room_call(host, room["id"], "/start", Json::object());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["room"];
  }
  // The callers that use this id are signed in with real accounts, so the refusal concerns the
  // room and not the token.
  static constexpr const char* kNoRoom = "ffffffffffffffffffffffff";
};

TEST_F(PageErrorsTest, EveryClassifiedRefusalCarriesThePagesText) {
  std::ifstream file(KELVANE_SOURCE_DIR "/tests/cloud_service/page_errors.json");
  // A missing or malformed table makes parse throw, which fails the test instead of letting it
  // pass with nothing compared.
  Json table = Json::parse(file);

  // Nothing runs while the map is built. The lambdas capture by reference and are called only
  // within this test, while what they refer to is alive.
  std::map<std::string, std::function<Res()>> cases{
      {"verify-wrong-code",
       [&] {
         std::string t = registered("v1@example.com");
         return verify(t, other_than(mailed("v1@example.com", "verify-email")));
       }},
      {"verify-no-live-code",
       [&] {
         std::string t = registered("v2@example.com");
         // Moves the clock 960,000 ms after the code was mailed. The code is then sent unaltered,
         // so its age is what gets refused.
         now_ms += 16 * 60'000;
         return verify(t, mailed("v2@example.com", "verify-email"));
       }},
      {"verify-code-spent",
       [&] {
         std::string t = registered("v3@example.com");
         std::string code = mailed("v3@example.com", "verify-email");
         for (int i = 0; i < 5; ++i) verify(t, other_than(code));
         return verify(t, code);
       }},
      {"verify-guesses-held-back",
       [&] {
         std::string t = registered("v4@example.com");
         return guess_until_held_back([&] { return verify(t, other_than(mailed("v4@example.com", "verify-email"))); },
                                      [&] { api("POST", "/auth/verify-email/request", Json::object(), t); });
       }},
      {"verify-mail-held-back",
       [&] {
         std::string t = registered("v5@example.com");
         Res r;
         for (int i = 0; i < 5 && r.status != 429; ++i) r = api("POST", "/auth/verify-email/request", Json::object(), t);
         return r;
       }},
      {"reset-wrong-code", [&] { return reset_with_code("r1@example.com", false); }},
      {"reset-unknown-address", [&] { return reset("nobody@example.com", "123456"); }},
      {"reset-code-spent",
       [&] {
         reset_with_code("r3@example.com", false);
         std::string code = mailed("r3@example.com", "password-reset");
         // reset_with_code has already made one wrong guess, so four more make five, and the right
         // code that follows finds itself spent.
         for (int i = 0; i < 4; ++i) reset("r3@example.com", other_than(code));
         return reset("r3@example.com", code);
       }},
      {"reset-guesses-held-back",
       [&] {
         seed("r4@example.com");
         auto ask = [&] { api("POST", "/auth/password/reset-request", Json{{"email", "r4@example.com"}}); };
         ask();
         return guess_until_held_back(
             [&] { return reset("r4@example.com", other_than(mailed("r4@example.com", "password-reset"))); }, ask);
       }},

      {"preview-unknown-code", [&] { return api("GET", "/friend-focus/invitations/ZZZZZZZZ", std::nullopt, user("p1")); }},
      {"preview-expired",
       [&] {
         Json room = create(user("p2h"));
         now_ms += 61 * 60'000;
         return api("GET", "/friend-focus/invitations/" + room["inviteCode"].get<std::string>(), std::nullopt, user("p2"));
       }},
      {"preview-started",
       [&] {
         Json room = started(user("p3h"), user("p3g"));
         return api("GET", "/friend-focus/invitations/" + room["inviteCode"].get<std::string>(), std::nullopt, user("p3"));
       }},
      {"create-duration",
       [&] { return api("POST", "/friend-focus/rooms", Json{{"durationMinutes", 14}, {"hardLock", false}}, user("c1")); }},
      {"create-long-name",
       [&] {
         return api("POST", "/friend-focus/rooms",
                    Json{{"durationMinutes", 25}, {"hardLock", false}, {"name", std::string(41, 'n')}}, user("c2"));
       }},
      {"join-unknown-code", [&] { return join(user("j1"), "ZZZZZZZZ"); }},
      {"join-no-code", [&] { return api("POST", "/friend-focus/join", Json{{"acceptedHardLock", true}}, user("j2")); }},
      {"join-expired",
       [&] {
         Json room = create(user("j3h"));
         now_ms += 61 * 60'000;
         return join(user("j3"), room["inviteCode"]);
       }},
      {"join-ended",
       [&] {
         std::string host = user("j4h");
         Json room = create(host);
         // The room was just created, so its only member is the host, at index 0. The host's
         // leaving is what ends it.
         room_call(host, room["id"], "/leave/v2", Json{{"expectedMemberId", room["members"][0]["id"]}});
         return join(user("j4"), room["inviteCode"]);
       }},
      {"join-started", [&] { return join(user("j5"), started(user("j5h"), user("j5g"))["inviteCode"]); }},
      {"join-full",
       [&] {
         Json room = create(user("j6h"));
         // Host and three guests make four members, so the join below is the fifth.
         for (const char* who : {"j6a", "j6b", "j6c"}) join(user(who), room["inviteCode"]);
         return join(user("j6"), room["inviteCode"]);
       }},
      {"join-hard-lock-refused", [&] { return join(user("j7"), create(user("j7h"), true)["inviteCode"], false); }},
      {"join-long-name",
       [&] {
         Json room = create(user("j8h"));
         return api("POST", "/friend-focus/join",
                    Json{{"acceptedHardLock", true}, {"code", room["inviteCode"]}, {"displayName", std::string(41, 'n')}},
                    user("j8"));
       }},
      {"read-unknown-room", [&] { return room_call(user("g1"), kNoRoom, ""); }},
      {"read-not-a-member", [&] { return room_call(user("g2"), create(user("g2h"))["id"], ""); }},
      {"ready-unknown-room", [&] { return room_call(user("y1"), kNoRoom, "/ready", Json{{"ready", true}}); }},
      {"ready-expired",
       [&] {
         std::string host = user("y2h");
         Json room = create(host);
         now_ms += 61 * 60'000;
         return room_call(host, room["id"], "/ready", Json{{"ready", true}});
       }},
      {"ready-started",
       [&] {
         std::string host = user("y3h");
         return room_call(host, started(host, user("y3g"))["id"], "/ready", Json{{"ready", false}});
       }},
      {"ready-ended",
       [&] {
         std::string host = user("y4h");
         Json room = started(host, user("y4g"));
         // create asks for 25 minutes, so 26 minutes after the start the session has run out.
         now_ms += 26 * 60'000;
         return room_call(host, room["id"], "/ready", Json{{"ready", true}});
       }},
      {"start-unknown-room", [&] { return room_call(user("s1"), kNoRoom, "/start", Json::object()); }},
      {"start-alone",
       [&] {
         std::string host = user("s2h");
         Json room = create(host);
         // The host is ready, which leaves the missing guest as the reason for the refusal.
         room_call(host, room["id"], "/ready", Json{{"ready", true}});
         return room_call(host, room["id"], "/start", Json::object());
       }},
      {"start-not-ready",
       [&] {
         std::string host = user("s3h");
         Json room = create(host);
         join(user("s3g"), room["inviteCode"]);
         room_call(host, room["id"], "/ready", Json{{"ready", true}});
         return room_call(host, room["id"], "/start", Json::object());
       }},
      {"start-not-host",
       [&] {
         std::string guest = user("s4g");
         Json room = create(user("s4h"));
         join(guest, room["inviteCode"]);
         // Nobody is ready here either, so the case also pins down that not being the host is
         // reported before readiness.
         return room_call(guest, room["id"], "/start", Json::object());
       }},
      {"start-expired",
       [&] {
         std::string host = user("s5h");
         Json room = create(host);
         join(user("s5g"), room["inviteCode"]);
         now_ms += 61 * 60'000;
         return room_call(host, room["id"], "/start", Json::object());
       }},
      {"start-ended",
       [&] {
         std::string host = user("s6h");
         Json room = started(host, user("s6g"));
         now_ms += 26 * 60'000;
         return room_call(host, room["id"], "/start", Json::object());
       }},
  };

  std::set<std::string> listed;
  for (const char* group : {"verification", "rooms"}) {
    // Indexing a missing group yields null, over which the loop below would pass without a single
    // check.
    ASSERT_TRUE(table[group].is_array()) << group;
    for (const Json& entry : table[group]) {
      std::string id = entry["id"];
      SCOPED_TRACE(id);
      listed.insert(id);
      auto provoke = cases.find(id);
      // Must stop the test, since the next line would otherwise call through the end iterator.
      ASSERT_NE(provoke, cases.end()) << "no way to provoke " << id;
      Res r = provoke->second();
      EXPECT_EQ(r.status, entry["status"]) << r.raw;
      EXPECT_EQ(r.body["code"], entry["code"]) << r.raw;
      EXPECT_EQ(r.body["error"], entry["error"]) << r.raw;
      // Only the presence of a retry time is checked, not its length.
      if (r.status == 429) {
        EXPECT_FALSE(r.retry_after.empty());
      }
    }
  }
  // The other direction: a case the table does not name was never run above, so it has to fail
  // here.
  for (const auto& [id, provoke] : cases) EXPECT_TRUE(listed.contains(id)) << id << " is missing from the table";
}

}  // namespace
}  // namespace cloudtest

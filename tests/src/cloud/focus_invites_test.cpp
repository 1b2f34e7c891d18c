// Focus invitations as the page sends, accepts and declines them, and the pending list, against
// an HTTPS server of the test's own: how the input is read, what is sent (path, headers, body),
// which replies reach the page and which answers end the session.
#include "cloud/invites.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/invite_poll.h"
#include "cloud_fixture.h"
#include "shell/bridge.h"

namespace {

using cloud::FocusInviteSendInput;
using json::Value;

// The fixture's server gives the reply set last to every request and records what it saw, so a
// test sets a reply, calls the function and then inspects the newest request.
class FocusInvites : public testsupport::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The pending list is not part of the fixture object, so a list stored by an earlier test
    // could otherwise show up in this one.
    invite_poll::clear_pending();
  }
  // The id decides whose pending list is shown, and the token comes back in the expected
  // Authorization headers.
  void sign_in() { signed_in_as("user-a", "a@example.com", "tok.a.1"); }
  // Only the targets vary. The values follow the order of the struct's fields, which is also the
  // order of the list form in DecoderTable.
  static FocusInviteSendInput input(std::vector<std::string> targets) {
    return {"s1", std::string("Deep work"), 1500, std::string("2026-05-01T10:25:00Z"), true, std::move(targets)};
  }
  // Needs at least one request to have been seen, as back() on an empty list is undefined.
  Value last_body() const { return json::parse_strict(server.seen().back().body).value(); }
};

// Decoding works on a value alone, so this test does without the fixture and its server.
TEST(FocusInviteInput, DecoderTable) {
  const Value targets = Value::array({"mac-b", "mac-c"});
  const Value full = {{"session_id", "s1"},  {"session_name", "Deep work"}, {"duration_seconds", 1500},
                      {"ends_at", "2026-05-01T10:25:00Z"}, {"hard_lock", true}, {"target_device_ids", targets}};
  const FocusInviteSendInput want{"s1", std::string("Deep work"), 1500, std::string("2026-05-01T10:25:00Z"), true,
                                  {"mac-b", "mac-c"}};
  // Copies full before the change, so the cases don't affect each other.
  auto with = [&](const char* key, const Value& v) {
    Value o = full;
    o[key] = v;
    return o;
  };
  auto without = [&](const char* key) {
    Value o = full;
    o.erase(key);
    return o;
  };
  // Takes the number from JSON text, as in a message from the page, where 1.0 and 1e3 are read as
  // floating-point numbers. Both are whole in value and are refused all the same.
  auto parsed = [](const char* text) { return json::parse_strict(text).value(); };

  struct Case {
    const char* label;
    Value input;
    std::optional<FocusInviteSendInput> want;  // none: refused
  };
  // The result expected both for null elements in the list form and for keys missing from the map:
  // either way the optional is empty.
  FocusInviteSendInput no_optionals = want;
  no_optionals.session_name.reset();
  no_optionals.ends_at.reset();
  // The case with a null name still has its end time, so only this one field is empty.
  FocusInviteSendInput no_name = want;
  no_name.session_name.reset();
  Value without_optionals = without("session_name");
  without_optionals.erase("ends_at");
  FocusInviteSendInput max_duration = want;
  // The largest value that fits in an unsigned 32-bit integer. One more must be refused, not
  // wrapped round to 0.
  max_duration.duration_seconds = 4'294'967'295u;
  // The map form ignores unknown keys and allows the two optional ones to be missing. The list
  // form goes by position and needs exactly six elements, so an absent optional must be given as
  // null, and a seventh element is refused.
  const Case cases[] = {
      {"a map", full, want},
      {"a map with another key", with("extra", 1), want},
      {"a list of six", Value::array({"s1", "Deep work", 1500, "2026-05-01T10:25:00Z", true, targets}), want},
      {"a list with nulls", Value::array({"s1", nullptr, 1500, nullptr, true, targets}), no_optionals},
      {"a list of five", Value::array({"s1", nullptr, 1500, nullptr, true}), std::nullopt},
      {"a list of seven", Value::array({"s1", nullptr, 1500, nullptr, true, targets, 1}), std::nullopt},
      {"optional keys missing", without_optionals, no_optionals},
      {"optional keys null", with("session_name", nullptr), no_name},
      {"duration 2^32 - 1", with("duration_seconds", 4'294'967'295u), max_duration},
      {"duration 2^32", with("duration_seconds", 4'294'967'296u), std::nullopt},
      {"duration 1.0", with("duration_seconds", parsed("1.0")), std::nullopt},
      {"duration 1e3", with("duration_seconds", parsed("1e3")), std::nullopt},
      {"duration -1", with("duration_seconds", -1), std::nullopt},
      {"duration as text", with("duration_seconds", "60"), std::nullopt},
      {"session_id missing", without("session_id"), std::nullopt},
      {"session_id null", with("session_id", nullptr), std::nullopt},
      {"hard_lock missing", without("hard_lock"), std::nullopt},
      {"hard_lock as text", with("hard_lock", "true"), std::nullopt},
      {"duration missing", without("duration_seconds"), std::nullopt},
      {"targets missing", without("target_device_ids"), std::nullopt},
      {"a target that is a number", with("target_device_ids", Value::array({"mac-b", 2})), std::nullopt},
      {"a name that is a number", with("session_name", 5), std::nullopt},
      {"text", Value("s1"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = cloud::decode_focus_invite_send_input(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The table asks only for a refusal. The wording is checked once, below.
      EXPECT_FALSE(got.has_value());
    }
  }
  // The message names the field and says what was found, so a fraction is told apart from other
  // wrong types.
  EXPECT_EQ(cloud::decode_focus_invite_send_input(with("duration_seconds", parsed("1.0"))).error(),
            "duration_seconds: expected an unsigned 32-bit integer, found number with a fraction");

  // A key given twice: the page's message is refused as a whole before any command reads it.
  const std::string twice =
      R"({"token":"t","cmd":"focus_invite_send","args":{"input":{"session_id":"a","session_id":"b",)"
      R"("duration_seconds":60,"hard_lock":false,"target_device_ids":[]}}})";
  // The token in the message equals the one passed in, so the refusal is not about the token. The
  // repeated key sits two levels down, inside args.input.
  EXPECT_FALSE(shell::parse_bridge_request(twice, "t").has_value());
}

TEST_F(FocusInvites, SendTable) {
  // Stays in force for the whole table. Its keys are out of order, and the results below are
  // compared in sorted form.
  server.reply(200, R"({"invited":1,"delivery":[{"status":"queued","deviceId":"mac-a"}]})");

  // No targets: the answer comes before any token is read, even signed out.
  auto none = cloud::focus_invite_send(fake.app, input({}));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(json::dump_compact(*none), R"({"delivery":[],"invited":0})");
  // With one target the token does matter. Neither of the two calls has reached the server.
  EXPECT_EQ(cloud::focus_invite_send(fake.app, input({"mac-b"})).error(), "not_authenticated");
  EXPECT_TRUE(server.seen().empty());

  sign_in();
  std::vector<std::string> fifty_one, fifty_of_fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back(fmt::format("mac-{:02}", i));
  // Runs from mac-49 down to mac-00, and mac-07 is then added again: 51 entries, 50 of them
  // distinct. This tells a limit on distinct targets from a limit on the length of the list.
  for (int i = 0; i < 50; ++i) fifty_of_fifty_one.push_back(fmt::format("mac-{:02}", 49 - i));
  fifty_of_fifty_one.push_back("mac-07");
  // The expected JSON list goes up from mac-00 to mac-49, so the case checks the sorting as well
  // as the removal of the duplicate.
  std::string sent_fifty = "[";
  for (int i = 0; i < 50; ++i) sent_fifty += fmt::format("{}\"mac-{:02}\"", i ? "," : "", i);
  sent_fifty += "]";
  std::string name_130, name_120;
  // The first 120 characters go into name_120 and the last 10 into name_130; the line below joins
  // them to 130. Each é takes two bytes in UTF-8, so a limit of 120 bytes would leave only 60
  // characters.
  for (int i = 0; i < 130; ++i) (i < 120 ? name_120 : name_130) += "é";
  name_130 = name_120 + name_130;

  struct Case {
    const char* label;
    FocusInviteSendInput in;
    std::optional<std::string> error;
    // Left null in the case that expects an error, where the loop moves on before calling it.
    std::function<void(const Value&)> check;
  };
  auto with = [](FocusInviteSendInput in, auto change) {
    change(in);
    return in;
  };
  // Targets are sent sorted and without duplicates, at most 50 of them. The duration is brought
  // into the range 60 to 86400 instead of being refused: 0 and 10 become 60, 100000 becomes 86400.
  // An empty name is sent as "", while an absent name or end time leaves its key out of the body.
  const Case cases[] = {
      {"b, a, b", input({"b", "a", "b"}), std::nullopt,
       [](const Value& body) {
         EXPECT_EQ(json::dump_compact(body),
                   R"({"durationSeconds":1500,"endsAt":"2026-05-01T10:25:00Z","fromDeviceId":")" +
                       testsupport::kThisMacId +
                       R"(","hardLock":true,"sessionId":"s1","sessionName":"Deep work","targetDeviceIds":["a","b"]})");
       }},
      {"51 distinct", input(fifty_one), std::string(cloud::kTooManyTargets), nullptr},
      {"51 with 50 distinct", input(fifty_of_fifty_one), std::nullopt,
       [&](const Value& body) { EXPECT_EQ(json::dump_compact(body["targetDeviceIds"]), sent_fifty); }},
      {"10 s", with(input({"a"}), [](auto& i) { i.duration_seconds = 10; }), std::nullopt,
       [](const Value& body) { EXPECT_EQ(body["durationSeconds"], 60); }},
      {"0 s", with(input({"a"}), [](auto& i) { i.duration_seconds = 0; }), std::nullopt,
       [](const Value& body) { EXPECT_EQ(body["durationSeconds"], 60); }},
      {"100000 s", with(input({"a"}), [](auto& i) { i.duration_seconds = 100000; }), std::nullopt,
       [](const Value& body) { EXPECT_EQ(body["durationSeconds"], 86400); }},
      {"130 multi-byte characters", with(input({"a"}), [&](auto& i) { i.session_name = name_130; }), std::nullopt,
       [&](const Value& body) { EXPECT_EQ(body["sessionName"], name_120); }},
      {"an empty name", with(input({"a"}), [&](auto& i) { i.session_name = ""; }), std::nullopt,
       [&](const Value& body) { EXPECT_EQ(body["sessionName"], ""); }},
      {"null name and end", with(input({"a"}), [](auto& i) { i.session_name.reset(), i.ends_at.reset(); }),
       std::nullopt,
       [](const Value& body) {
         EXPECT_FALSE(body.contains("sessionName"));
         EXPECT_FALSE(body.contains("endsAt"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The server's record grows over the whole table, so a refused case is judged by the count not
    // changing.
    const std::size_t before = server.seen().size();
    auto got = cloud::focus_invite_send(fake.app, c.in);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(server.seen().size(), before) << "nothing sent";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(json::dump_compact(*got), R"({"delivery":[{"deviceId":"mac-a","status":"queued"}],"invited":1})");
    const auto seen = server.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/focus-invites");
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok.a.1");
    EXPECT_EQ(seen.header("X-Kelvane-Device-Id"), testsupport::kThisMacId);
    c.check(last_body());
  }

  // The service's refusals go through the session rules.
  server.reply(403, R"({"error":"Verify your e-mail address first.","code":"EMAIL_NOT_VERIFIED"})");
  // The page gets a fixed word here, not the service's sentence. The token survives this answer,
  // since the next call gets as far as the server and its 401.
  EXPECT_EQ(cloud::focus_invite_send(fake.app, input({"a"})).error(), "email_not_verified");
  server.reply(401, R"({"error":"Sign in again.","code":"UNAUTHORIZED"})");
  EXPECT_EQ(cloud::focus_invite_send(fake.app, input({"a"})).error(), "unauthorized");
  // The 401 has ended the session on this Mac as well.
  EXPECT_FALSE(cloud::load_token().has_value());
}

TEST_F(FocusInvites, AcceptAndDecline) {
  EXPECT_EQ(cloud::focus_invite_accept(fake.app, "i1").error(), "not_authenticated");
  EXPECT_EQ(cloud::focus_invite_decline(fake.app, "i1").error(), "not_authenticated");
  EXPECT_TRUE(server.seen().empty());
  sign_in();

  server.reply(200, R"({"invite":{"status":"accepted","id":"i1"}})");
  // The id has to stay a single path segment. Slash, question mark, hash and even dots are
  // percent-encoded, because a bare ".." could be resolved as a step up and "../../me" would then
  // lead out of the invitations' path.
  for (const auto& [id, segment] : std::vector<std::pair<std::string, std::string>>{
           {"i1", "i1"}, {"..", "%2E%2E"}, {"a/b?c#d", "a%2Fb%3Fc%23d"}, {"../../me", "%2E%2E%2F%2E%2E%2Fme"}}) {
    SCOPED_TRACE(id);
    auto accepted = cloud::focus_invite_accept(fake.app, id);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(json::dump_compact(*accepted), R"({"invite":{"id":"i1","status":"accepted"}})");
    EXPECT_EQ(server.seen().back().path, "/api/focus-invites/" + segment + "/accept");
    // Accepting has nothing to send but still posts an empty JSON object.
    EXPECT_EQ(server.seen().back().body, "{}");
    EXPECT_EQ(server.seen().back().header("X-Kelvane-Device-Id"), testsupport::kThisMacId);
    // Declining gets the same ids, so both calls are held to the same encoding.
    ASSERT_TRUE(cloud::focus_invite_decline(fake.app, id).has_value());
    EXPECT_EQ(server.seen().back().path, "/api/focus-invites/" + segment + "/decline");
  }

  // A decline must still be answered with JSON, whatever it holds.
  server.reply(200, "[1]");
  // A list is not what a decline normally returns, but it parses, and that is enough.
  EXPECT_TRUE(cloud::focus_invite_decline(fake.app, "i1").has_value());
  server.reply(204, "", "text/plain");
  // A 204 has no body, and an empty text is not JSON. The call fails despite the successful
  // status.
  auto empty = cloud::focus_invite_decline(fake.app, "i1");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("network error: ")) << empty.error();
  server.reply(200, "ok", "text/plain");
  EXPECT_TRUE(cloud::focus_invite_decline(fake.app, "i1").error().starts_with("network error: "));
  EXPECT_TRUE(cloud::load_token().has_value()) << "a bad reply ends no session";

  server.reply(410, R"({"error":"This focus session has ended.","code":"INVITE_EXPIRED"})");
  // This refusal reaches the page in the service's own words, and unlike a 401 it leaves the
  // session alone.
  EXPECT_EQ(cloud::focus_invite_accept(fake.app, "i1").error(), "This focus session has ended.");
  EXPECT_TRUE(cloud::load_token().has_value());
}

TEST_F(FocusInvites, FetchAndThePendingCache) {
  EXPECT_EQ(cloud::fetch_focus_invites(fake.app).error(), "not_authenticated");
  sign_in();

  struct Case {
    std::string reply;
    std::string want;
  };
  // Whatever stands under "invites" is passed on unchecked, be it an object or null. Only a reply
  // without that key, or one that is no object at all, becomes an empty list.
  for (const Case& c : std::vector<Case>{
           {R"({"invites":[{"remainingSeconds":30,"id":"i1","x":{"b":1,"a":2}}]})",
            R"([{"id":"i1","remainingSeconds":30,"x":{"a":2,"b":1}}])"},
           {R"({"other":1})", "[]"},
           {R"([1,2])", "[]"},
           {R"({"invites":{"id":"i1"}})", R"({"id":"i1"})"},
           {R"({"invites":null})", "null"},
       }) {
    server.reply(200, c.reply);
    auto got = cloud::fetch_focus_invites(fake.app);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Compared as compact text with sorted keys, so the order of members in the reply doesn't
    // matter.
    EXPECT_EQ(json::dump_compact(*got), c.want) << c.reply;
    EXPECT_EQ(server.seen().back().method, "GET");
    EXPECT_EQ(server.seen().back().path, "/api/focus-invites/pending");
    EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer tok.a.1");
    EXPECT_EQ(server.seen().back().header("X-Kelvane-Device-Id"), testsupport::kThisMacId);
  }

  // The page's copy: only the signed-in account's list, never a request.
  const std::size_t requests = server.seen().size();
  // The copy is still empty after the fetches above. In this test it is filled by store_pending().
  EXPECT_EQ(cloud::focus_invites_pending(fake.app), Value::array());
  // A list stored for another account must not be shown to user-a.
  invite_poll::store_pending("user-b", Value::array({"b's"}));
  EXPECT_EQ(cloud::focus_invites_pending(fake.app), Value::array());
  invite_poll::store_pending("user-a", Value::array({"a's"}));
  EXPECT_EQ(cloud::focus_invites_pending(fake.app), Value::array({"a's"}));
  // user-a's list has just been shown, so the empty answer below comes from the missing token
  // alone.
  cloud::clear_token();
  EXPECT_EQ(cloud::focus_invites_pending(fake.app), Value::array()) << "no token, no list";
  // None of the four reads of the page's copy went to the server.
  EXPECT_EQ(server.seen().size(), requests);
  // Without a token the fetch below would end as "not_authenticated" before the server could
  // answer 401.
  sign_in();

  server.reply(401, R"({"error":"Sign in again.","code":"UNAUTHORIZED"})");
  EXPECT_EQ(cloud::fetch_focus_invites(fake.app).error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
}

}  // namespace

// The room request transport against the local cloud service, in process over HTTPS: the path
// rule, the account checks on both sides of a request, cancelled reads, the limit, and the mapping
// of failures only for an unchanged account.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "cloud/client.h"
#include "cloud_service.h"
#include "friend_focus/state.h"
#include "friend_focus/transport.h"
#include "friend_focus_fixture.h"
#include "room_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using cloud::RoomRequestError;

// Needs no fixture because the check takes only a string and sends nothing. The rows mostly stand
// beside near misses, so a failure points at one property of the path: a cursor of 256 characters
// passes while one of 257 is refused, and a dot is refused whether it is written plainly or as
// %2E.
TEST(FriendFocusPaths, PathRule) {
  // A room id here is 24 hex digits. The refused ids are made from this one: substr(1) leaves 23
  // digits, adding "0" gives 25, and substr(1) plus "g" keeps the length but breaks the alphabet.
  // Upper-case hex passes.
  const std::string id = "0123456789abcdef01234567";
  const std::string events = "/friend-focus/rooms/" + id + "/events";
  struct Case {
    std::string path;
    bool want;
  };
  // The strict id matters once there is a query: "any_name-1" passes in a plain path, but
  // "?after=" is accepted only on the events path of a well-formed id, with 1 to 256 characters
  // that include neither "." nor "=".
  const std::vector<Case> cases = {
      {"/friend-focus/", true},
      {"/friend-focus", false},
      {"/friend-focus/a.b", false},
      {"/friend-focus/a/../b", false},
      {"/friend-focus/rooms/any_name-1/x", true},
      {"/friend-focus/rooms/a b", false},
      {"/friend-focus/rooms/%2E", false},
      {"/friend/rooms", false},
      {events, true},
      {events + "?after=" + std::string(1, 'a'), true},
      {events + "?after=" + std::string(256, '-'), true},
      {events + "?after=", false},
      {events + "?after=" + std::string(257, 'a'), false},
      {events + "?after=a.b", false},
      {events + "?after=a=b", false},
      {events + "?after=..", false},
      {events + "?before=abc", false},
      {"/friend-focus/rooms/" + id.substr(1) + "/events?after=a", false},
      {"/friend-focus/rooms/" + id + "0/events?after=a", false},
      {"/friend-focus/rooms/" + id.substr(1) + "g/events?after=a", false},
      {"/friend-focus/rooms/0123456789ABCDEF01234567/events?after=a", true},
      {"/friend-focus/rooms/" + id + "?after=a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::valid_friend_focus_path(c.path), c.want) << c.path;
}

// Signed in here means two things at once, an account row and a stored token, and the tests change
// them separately. The helpers always ask as ann.id, so a test for another account has to call
// cloud::friend_focus_request itself.
class FriendFocusTransport : public testsupport::RoomFixture {
 protected:
  void SetUp() override {
    RoomFixture::SetUp();
    svc = testsupport::start_room_service(dir.path() / "cloud");
    ASSERT_TRUE(svc);
    fake.app.manage(std::make_shared<friend_focus::RoomRuntime>());
    auto seeded = svc->seed_user("ann@example.com", "pw-12345678");
    ASSERT_TRUE(seeded.has_value());
    ann = *seeded;
    sign_in(ann.id, ann.token);
    cloud::set_room_request_limit(60'000ms);  // only the limit test relies on the limit
  }
  // The limit and the client are set through free functions and outlive the fixture. Without this
  // reset the next test would inherit a limit as short as 300 ms, or a client that points at a
  // service already gone.
  void TearDown() override {
    svc->clear_overrides();
    cloud::set_room_request_limit(cloud::kRoomRequestLimit);
    cloud::configure(nullptr);
    RoomFixture::TearDown();
  }

  // A scripted answer for `method` on `path` (under /api), changed by `set`.
  void script(const std::string& method, const std::string& path,
              const std::function<void(kelvane_cloud::RouteOverride&)>& set) {
    testsupport::script_route(*svc, method, path, set);
  }

  // Blocks the calling thread until the exchange ends. A body makes the request a POST, no body
  // makes it a GET, and that also decides whether a cancel can interrupt it.
  cloud::RoomRequestResult request(const std::string& path, std::optional<json::Value> body = std::nullopt) {
    return cloud::friend_focus_request(fake.app, ann.id, path, body);
  }
  // std::launch::async forces a real thread, so the test can act while the request waits. Path and
  // body are captured by copy because callers pass temporaries. The future's destructor waits for
  // the request, so a failed ASSERT in between cannot leave it running on a destroyed fixture.
  std::future<cloud::RoomRequestResult> start(const std::string& path, std::optional<json::Value> body = std::nullopt) {
    return std::async(std::launch::async, [this, path, body] { return request(path, body); });
  }
  // Waits (bounded) until the service has received a request for `path`.
  bool received(const std::string& method, const std::string& path) {
    // Up to 1000 rounds of 10 ms, so about ten seconds before giving up. The service logs full
    // paths, hence the "/api" put in front.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& r : svc->requests())
        if (r.method == method && r.path == "/api" + path) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A room that
  // does not parse gives an empty id.
  std::string create_room() {
    auto created = request("/friend-focus/rooms", json::Value{{"durationMinutes", 30}, {"hardLock", false}});
    EXPECT_TRUE(created.has_value());
    auto room = friend_focus::room_from(*created);
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? room->id : std::string();
  }
  // Covers both outcomes, so a failed check also shows an unexpected success: the JSON of an
  // answer, or status and message such as "409 HTTP 409".
  static std::string describe(const cloud::RoomRequestResult& r) {
    return r ? json::dump_compact(*r) : std::to_string(r.error().status) + " " + r.error().message;
  }

  std::unique_ptr<kelvane_cloud::Service> svc;
  kelvane_cloud::SeededUser ann;
};

TEST_F(FriendFocusTransport, CreatesAndReadsARoomAndItsEvents) {
  const std::string id = create_room();
  auto read = request("/friend-focus/rooms/" + id);
  ASSERT_TRUE(read.has_value()) << describe(read);
  EXPECT_EQ(friend_focus::room_from(*read)->id, id);
  auto events = request("/friend-focus/rooms/" + id + "/events");
  ASSERT_TRUE(events.has_value()) << describe(events);
  auto page = friend_focus::read_room_events_page(*events);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_TRUE(page->events.empty());
  // Even an empty page must carry a usable cursor, as the next read starts from it.
  EXPECT_TRUE(friend_focus::valid_cursor(page->next_cursor));

  const auto log = svc->requests();
  ASSERT_FALSE(log.empty());
  // The first entry is the POST from create_room. The log hides the token, so this shows that a
  // bearer header was sent but not which token it held.
  EXPECT_EQ(log.front().headers.at("authorization"), "Bearer <redacted>");
  EXPECT_EQ(log.front().headers.at("content-type"), "application/json");
}

// A malformed path gives status 0, a missing or different account gives 401. The 401 is reached in
// three ways: another account id, no token, and no account row.
TEST_F(FriendFocusTransport, LocalRefusalsSendNothing) {
  EXPECT_EQ(request("/friend-focus/a.b").error(), (RoomRequestError{0, "Invalid room request"}));
  EXPECT_EQ(cloud::friend_focus_request(fake.app, "someone-else", "/friend-focus/rooms", std::nullopt).error(),
            (RoomRequestError{401, "Sign in to focus with friends."}));
  cloud::clear_token();
  EXPECT_EQ(request("/friend-focus/rooms").error(), (RoomRequestError{401, "Sign in to focus with friends."}));
  EXPECT_EQ(friend_focus::current_account(fake.app).error(), "Sign in to focus with friends.");
  // The token is put back before the row goes, so the next refusal can only come from the row.
  sign_in(ann.id, ann.token);
  sign_out_row();
  EXPECT_EQ(request("/friend-focus/rooms").error(), (RoomRequestError{401, "Sign in to focus with friends."}));
  EXPECT_EQ(friend_focus::current_account(fake.app).error(), "Sign in to focus with friends.");
  // Seeding the user in SetUp does not go through the request log, so empty really means that none
  // of the calls above reached the service.
  EXPECT_TRUE(svc->requests().empty());
}

TEST_F(FriendFocusTransport, AWaitingReadEndsWhenTheTokenChangesAndALaterOneRuns) {
  const std::string id = create_room();
  const std::string path = "/friend-focus/rooms/" + id;
  // Only the first GET is held. With times at 1 the override is then used up, and the later read
  // of the same path gets the real room.
  script("GET", path, [](auto& o) { o.hang = true; o.times = 1; });
  auto hung = start(path);
  ASSERT_TRUE(received("GET", path));
  // Shows that the read is really waiting. Otherwise a read that had already ended would make the
  // wake-up check below meaningless.
  EXPECT_EQ(hung.wait_for(200ms), std::future_status::timeout) << "held by the service";
  friend_focus::invalidate_transport(fake.app);
  ASSERT_EQ(hung.wait_for(20s), std::future_status::ready) << "the limit is a minute: only the wake-up ends it";
  EXPECT_EQ(hung.get().error(), (RoomRequestError{0, "Room refresh interrupted."}));

  // The invalidation ends the read in progress but must not poison the transport for the next one.
  auto later = request(path);
  EXPECT_TRUE(later.has_value()) << describe(later);
}

TEST_F(FriendFocusTransport, APostRunsToItsEndButAnAnswerForAChangedTokenIsDropped) {
  const std::string id = create_room();
  const std::string path = "/friend-focus/rooms/" + id + "/ready";
  // The delay keeps the answer back long enough to change the token while the POST is still open.
  script("POST", path, [](auto& o) { o.delay_ms = 1500; o.times = 1; });
  auto posted = start(path, json::Value{{"ready", true}});
  ASSERT_TRUE(received("POST", path));
  // Ann signs in again: a new token for the same account.
  auto again = svc->seed_user("ann@example.com", "pw-12345678");
  ASSERT_TRUE(again.has_value());
  friend_focus::invalidate_transport(fake.app);
  ASSERT_TRUE(cloud::store_token(again->token).has_value());
  // The account id is still Ann's, so the check after the answer must compare the token too. The
  // message is not "Room refresh interrupted.", which shows that the invalidation left the POST
  // alone.
  EXPECT_EQ(posted.get().error(), (RoomRequestError{401, "Your account changed. Reopen the room."}));
  // The service did accept it.
  ann.token = again->token;
  auto read = request("/friend-focus/rooms/" + id);
  ASSERT_TRUE(read.has_value()) << describe(read);
  // The 401 above was made locally: the change is stored in the room, so a caller must not take
  // that error to mean that nothing happened.
  EXPECT_TRUE(friend_focus::room_from(*read)->me.ready);
}

TEST_F(FriendFocusTransport, ALate401AfterAnAccountChangeSignsNobodyOut) {
  const std::string id = create_room();
  const std::string path = "/friend-focus/rooms/" + id;
  script("GET", path, [](auto& o) {
    o.status = 401;
    o.body = R"({"error":"expired","code":"UNAUTHORIZED"})";
    o.delay_ms = 1000;
    o.times = 1;
  });
  auto read = start(path);
  ASSERT_TRUE(received("GET", path));
  auto bob = svc->seed_user("bob@example.com", "pw-12345678");
  ASSERT_TRUE(bob.has_value());
  {
    // This time the row changes and Ann's token stays, the reverse of the POST test. The braces
    // end the connection's life before the test waits for the read.
    auto conn = db->conn();
    ASSERT_TRUE(db::set_account(*conn, bob->id, bob->email).has_value());
  }
  EXPECT_EQ(read.get().error(), (RoomRequestError{401, "Your account changed. Reopen the room."}));
  // A 401 normally clears the token. Here it answers for an account that is no longer current, so
  // neither the token nor the sign-out event may be touched.
  EXPECT_EQ(cloud::load_token(), ann.token) << "nobody signed out";
  for (const auto& [name, payload] : fake.backend->events) EXPECT_NE(name, "cloud-signed-out");
}

TEST_F(FriendFocusTransport, ServerAnswers) {
  const std::string id = create_room();
  const std::string path = "/friend-focus/rooms/" + id;
  struct Case {
    const char* label;
    int status;
    std::string body;
    RoomRequestError want;  // message "network error: " means a prefix
  };
  // The message is the body's "error" if that is text, otherwise "HTTP " and the status, and
  // EMAIL_NOT_VERIFIED replaces both. A 2xx without a body is a failure with status 0, as there is
  // no room to return.
  const std::vector<Case> cases = {
      {"empty 2xx", 200, "", {0, "network error: "}},
      {"500 numeric error", 500, R"({"error":5})", {500, "HTTP 500"}},
      {"500 text error", 500, R"({"error":"broken"})", {500, "broken"}},
      {"409 not JSON", 409, "<html>", {409, "HTTP 409"}},
      {"unverified", 403, R"({"error":"verify","code":"EMAIL_NOT_VERIFIED"})", {403, "email_not_verified"}},
  };
  for (const auto& c : cases) {
    // Capturing by reference works because script runs the function before it returns. Each
    // override serves one request, so the cases do not mix.
    script("GET", path, [&](auto& o) {
      o.status = c.status;
      o.body = c.body;
      o.times = 1;
    });
    auto got = request(path);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().status, c.want.status) << c.label;
    EXPECT_TRUE(got.error().message.starts_with(c.want.message)) << c.label << ": " << got.error().message;
  }
  // A 401 for the unchanged account ends the session locally.
  script("GET", path, [](auto& o) {
    o.status = 401;
    o.body = R"({"error":"expired"})";
    o.times = 1;
  });
  // Must come last: it clears the token, and any later request would be refused before it was
  // sent. The body's "expired" gives way to the fixed "unauthorized".
  EXPECT_EQ(request(path).error(), (RoomRequestError{401, "unauthorized"}));
  EXPECT_FALSE(cloud::load_token().has_value());
}

TEST_F(FriendFocusTransport, TheLimitCoversTheWholeExchange) {
  cloud::set_room_request_limit(300ms);
  const std::string path = "/friend-focus/rooms/0123456789abcdef01234567";
  // Matches every method on the room and below it, with no count, so it holds each request until
  // TearDown clears it. The room need not exist.
  script("*", path + "*", [](auto& o) { o.hang = true; });
  EXPECT_EQ(request(path).error(), (RoomRequestError{0, "Room request timed out."}));
  EXPECT_EQ(request(path + "/ready", json::Value{{"ready", true}}).error(),
            (RoomRequestError{0, "Room request timed out."}));
  // A cancel never interrupts a POST: it still ends by its limit. That limit leaves a loaded
  // machine the time to connect, so the request reaches the service before the cancel.
  cloud::set_room_request_limit(3000ms);
  auto post = start(path + "/ready", json::Value{{"ready", true}});
  ASSERT_TRUE(received("POST", path + "/ready"));
  friend_focus::invalidate_transport(fake.app);
  EXPECT_EQ(post.get().error(), (RoomRequestError{0, "Room request timed out."}));
}

TEST_F(FriendFocusTransport, CheckOperationTiesAStateToItsLoad) {
  auto state = friend_focus::load(fake.app, ann.id);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(friend_focus::check_operation(fake.app, ann.id, *state).has_value());
  EXPECT_FALSE(friend_focus::check_operation(fake.app, "bob", *state).has_value());
  // Neither account nor token changes here, yet the loaded state stops being valid: after an
  // invalidation it has to be loaded again.
  friend_focus::invalidate_transport(fake.app);
  EXPECT_EQ(friend_focus::check_operation(fake.app, ann.id, *state).error(),
            "Your account changed or is still loading. Reopen the room.");
}

}  // namespace

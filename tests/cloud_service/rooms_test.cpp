// Study rooms against the in-process service: the lobby, capacity, readiness and start, expiry,
// departures by membership and the feed of blocked attempts.
#include <set>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

// Each helper takes the caller's token, so a test changes role between host, guest and stranger by
// passing another string. Rooms are rendered for the caller, so a room's `me` and `isMe` hold just
// for the token that fetched it.
class RoomsTest : public CloudTest {
 protected:
  std::string user(const std::string& name) { return seed(name + "@example.com").token; }

  // The name is sent with spaces around it and comes back as "Study", so rooms made here also go
  // through the trimming. A refused creation is reported without ending the test, which then goes
  // on with whatever the reply had under `room`.
  Json create(const std::string& token, bool hard = false, int minutes = 25) {
    Res r = api("POST", "/friend-focus/rooms",
                Json{{"displayName", "Host"}, {"durationMinutes", minutes}, {"hardLock", hard}, {"name", " Study "}},
                token);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body["room"];
  }
  // The hard lock is accepted by default, so tests about other things can join either kind of
  // room. The whole reply is returned because many callers want the refusal code rather than the
  // room.
  Res join(const std::string& token, const std::string& code, const std::string& name = "Guest", bool accepted = true) {
    return api("POST", "/friend-focus/join",
               Json{{"acceptedHardLock", accepted}, {"code", code}, {"displayName", name}}, token);
  }
  // The body picks the method: with one the call is a POST, without one a GET. That is why
  // "/start" is given an empty object instead of nothing. An empty tail reads the room itself, and
  // a tail may also carry a query.
  Res room_call(const std::string& token, const std::string& id, const std::string& tail,
                const std::optional<Json>& body = std::nullopt) {
    return api(body ? "POST" : "GET", "/friend-focus/rooms/" + id + tail, body, token);
  }
  // Pass a room fetched or joined with the token of the member you want, since `isMe` follows the
  // caller. An empty string means that the caller is not among the members.
  static std::string my_member_id(const Json& room) {
    for (const Json& m : room["members"]) {
      if (m["isMe"] == true) return m["id"];
    }
    return "";
  }
};

TEST_F(RoomsTest, LobbyToSharedSessionWithPerCallerViews) {
  std::string host = user("host"), guest = user("guest");
  Json room = create(host, true);
  std::string id = room["id"], code = room["inviteCode"];
  EXPECT_EQ(id.size(), 24u);
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
  EXPECT_EQ(room["name"], "Study");
  EXPECT_EQ(room["status"], "waiting");
  EXPECT_EQ(room["startsAt"], nullptr);
  // The test clock stands at 08:00:00, so a lobby lives for 60 minutes by default.
  EXPECT_EQ(room["expiresAt"], "2027-01-15T09:00:00.000Z");
  EXPECT_EQ(room["me"], (Json{{"isHost", true}, {"ready", false}}));
  EXPECT_EQ(room["members"][0]["role"], "host");

  Res preview = api("GET", "/friend-focus/invitations/" + code, std::nullopt, guest);
  // Comparing the raw text also fixes the order of the keys and rules out extra ones: a caller who
  // has not joined learns how many members there are, but not who they are.
  EXPECT_EQ(preview.raw, R"({"invitation":{"code":")" + code +
                             R"(","name":"Study","durationMinutes":25,"hardLock":true,"memberCount":1,"capacity":4}})");
  // The room was created with a hard lock, so joining without accepting it is refused. The refusal
  // leaves no membership behind: the real join below brings the count to 2, not 3.
  EXPECT_EQ(join(guest, code, "Guest", false).body["code"], "HARD_LOCK_NOT_ACCEPTED");
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The code is matched after trimming and without regard to case, as a person might type it.
  Res joined = join(guest, " " + lower + " ");
  ASSERT_EQ(joined.status, 200) << joined.raw;
  EXPECT_EQ(joined.body["room"]["me"], (Json{{"isHost", false}, {"ready", false}}));
  EXPECT_EQ(joined.body["room"]["members"].size(), 2u);
  EXPECT_EQ(joined.body["room"]["members"][1]["isMe"], true);
  EXPECT_EQ(joined.body["room"]["members"][0]["isMe"], false);
  EXPECT_EQ(join(guest, code).body["room"]["members"].size(), 2u);  // joining twice changes nothing

  // Nobody is ready yet, so even the host cannot start. In the guest's attempt below two refusals
  // would fit, as the guest is neither host nor ready, and NOT_HOST is the one reported.
  EXPECT_EQ(room_call(host, id, "/start", Json::object()).body["code"], "NOT_READY");
  room_call(host, id, "/ready", Json{{"ready", true}});
  EXPECT_EQ(room_call(guest, id, "/start", Json::object()).body["code"], "NOT_HOST");
  room_call(guest, id, "/ready", Json{{"ready", true}});
  // Moving the clock between creation and start tells the two moments apart: the session runs from
  // 08:00:05, when it was started, and ends 25 minutes later at 08:25:05.
  now_ms += 5000;
  Res started = room_call(host, id, "/start", Json::object());
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body["room"]["status"], "active");
  EXPECT_EQ(started.body["room"]["startsAt"], "2027-01-15T08:00:05.000Z");
  EXPECT_EQ(started.body["room"]["endsAt"], "2027-01-15T08:25:05.000Z");
  EXPECT_EQ(room_call(host, id, "/start", Json::object()).body["room"]["status"], "active");  // again: the room
  EXPECT_EQ(room_call(guest, id, "/ready", Json{{"ready", false}}).body["code"], "ROOM_NOT_WAITING");
  EXPECT_EQ(join(user("late"), code).body["code"], "ROOM_NOT_WAITING");

  // This lands exactly on `endsAt`, so the session counts as ended at that very millisecond, not
  // one later.
  now_ms += 25 * 60'000;
  EXPECT_EQ(room_call(guest, id, "").body["room"]["status"], "ended");
}

TEST_F(RoomsTest, CapacityIsFourAndStrangersSeeNothing) {
  std::string host = user("h");
  Json room = create(host);
  std::string code = room["inviteCode"], id = room["id"];
  // The host already fills one of the four places, so three guests make the room full and the next
  // account is the fifth.
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(join(user(n), code, n).status, 200);
  std::string fifth = user("e");
  Res full = join(fifth, code);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body["code"], "ROOM_FULL");
  // To an account outside it the room looks as if it did not exist: reading it, its feed and
  // setting readiness give 404 rather than a refusal that would confirm the id.
  Res stranger = room_call(fifth, id, "");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body["code"], "ROOM_NOT_FOUND");
  EXPECT_EQ(room_call(fifth, id, "/events").status, 404);
  EXPECT_EQ(room_call(fifth, id, "/ready", Json{{"ready", true}}).status, 404);
  EXPECT_EQ(api("GET", "/friend-focus/invitations/ZZZZZZZZ", std::nullopt, fifth).body["code"], "INVITATION_NOT_FOUND");
}

TEST_F(RoomsTest, LobbiesExpire) {
  std::string host = user("h"), guest = user("g");
  Json room = create(host);
  // Exactly the lobby's 60 minutes: the invitation is already dead at the moment named by
  // `expiresAt`.
  now_ms += 60 * 60'000;
  EXPECT_EQ(join(guest, room["inviteCode"]).body["code"], "ROOM_EXPIRED");
  EXPECT_EQ(api("GET", "/friend-focus/invitations/" + room["inviteCode"].get<std::string>(), std::nullopt, guest)
                .status,
            410);
  Res ready = room_call(host, room["id"], "/ready", Json{{"ready", true}});
  EXPECT_EQ(ready.status, 410);
  EXPECT_EQ(ready.body["error"], "This invitation has expired.");
  // A member can still read it, as waiting with its expiry in the past.
  EXPECT_EQ(room_call(host, room["id"], "").body["room"]["status"], "waiting");

  // The new lifetime is used for the next room. The clock now reads 09:00:00, so 10 seconds more
  // give 09:00:10.
  svc->set_lobby_ttl_ms(10'000);
  Json quick = create(host);
  EXPECT_EQ(quick["expiresAt"], "2027-01-15T09:00:10.000Z");
}

TEST_F(RoomsTest, RoomRequestsAreChecked) {
  std::string host = user("h");
  // Two durations just outside the range (14 and 780, while 779 is accepted below), a body without
  // `hardLock`, and a name of 41 characters.
  Json bodies[] = {Json{{"durationMinutes", 14}, {"hardLock", false}}, Json{{"durationMinutes", 780}, {"hardLock", false}},
                   Json{{"durationMinutes", 25}}, Json{{"durationMinutes", 25}, {"hardLock", false},
                                                         {"name", std::string(41, 'n')}}};
  for (const Json& b : bodies) EXPECT_EQ(api("POST", "/friend-focus/rooms", b, host).status, 400) << b.dump();
  Json room = create(host, false, 779);
  EXPECT_EQ(room["durationMinutes"], 779);
  EXPECT_EQ(room_call(host, room["id"], "/ready", Json{{"ready", "yes"}}).status, 400);
  EXPECT_EQ(room_call(host, room["id"], "/events?after=c1.5").body["code"], "INVALID_CURSOR");
}

TEST_F(RoomsTest, DeparturesAreAcknowledgedPerMembership) {
  std::string host = user("h"), guest = user("g");
  Json room = create(host);
  std::string id = room["id"], code = room["inviteCode"];
  Json joined = join(guest, code).body["room"];
  std::string first = my_member_id(joined);
  // A departure names the membership it means to end, not just the account. A late retry therefore
  // cannot throw out someone who has joined again: after the second join, leaving with the first
  // id answers "superseded" and changes nothing.
  auto leave = [&](const std::string& token, const std::string& member) {
    return room_call(token, id, "/leave/v2", Json{{"expectedMemberId", member}});
  };
  Res left = leave(guest, first);
  EXPECT_EQ(left.raw, R"({"version":2,"membershipId":")" + first + R"(","status":"left"})");
  EXPECT_EQ(leave(guest, first).body["status"], "already_left");
  EXPECT_EQ(room_call(guest, id, "").status, 404);  // no longer in it

  std::string second = my_member_id(join(guest, code).body["room"]);
  EXPECT_NE(second, first);
  EXPECT_EQ(leave(guest, first).body["status"], "superseded");
  EXPECT_EQ(room_call(guest, id, "").status, 200);  // the newer membership stands
  // Nobody ends another member's membership.
  EXPECT_EQ(leave(host, second).body["code"], "MEMBER_NOT_FOUND");

  // The host leaving hands the room to the remaining member.
  EXPECT_EQ(leave(host, my_member_id(room)).body["status"], "left");
  // Read as the guest, so `isHost` speaks of the member who stayed.
  Json now_room = room_call(guest, id, "").body["room"];
  EXPECT_EQ(now_room["me"]["isHost"], true);
  EXPECT_EQ(now_room["members"].size(), 1u);
}

TEST_F(RoomsTest, AttemptsFeedTheOtherMembersPageByPage) {
  svc.reset();
  kelvane_cloud::Options options;
  // With pages of two, the three attempts below need a second page. The page size is an option
  // given at start, hence the restart before anything is created.
  options.event_page_size = 2;
  start(options);
  // This overrides the 25 minutes the room asks for, so `endsAt` falls 5 seconds after the start
  // and a small step of the clock ends the session.
  svc->set_room_session_ms(5000);
  std::string host = user("h"), guest = user("g");
  Json room = create(host);
  std::string id = room["id"];
  // The name ends in a right-to-left override character, which the feed is expected to hand back
  // unchanged.
  join(guest, room["inviteCode"], "Sam\u202e");
  auto attempt = [&](const std::string& token, const std::string& event, const char* kind) {
    return room_call(token, id, "/attempts", Json{{"eventId", event}, {"kind", kind}});
  };
  // A refused attempt does not use up its id: "mac.1" is sent again once the room is active and
  // counts as one of the three events.
  EXPECT_EQ(attempt(guest, "mac.1", "app").body["code"], "ROOM_NOT_ACTIVE");
  room_call(host, id, "/ready", Json{{"ready", true}});
  room_call(guest, id, "/ready", Json{{"ready", true}});
  Json active = room_call(host, id, "/start", Json::object()).body["room"];
  EXPECT_EQ(active["endsAt"], "2027-01-15T08:00:05.000Z");  // the short session of the test knob

  for (const char* e : {"mac.1", "mac.2", "mac.3"}) EXPECT_EQ(attempt(guest, e, "website").body, Json::object());
  EXPECT_EQ(attempt(guest, "mac.1", "website").status, 200);  // a retry is not a new event
  attempt(host, "mac.9", "app");                              // the host's own: not in the host's feed
  EXPECT_EQ(attempt(guest, "mac.4", "phone").status, 400);

  Res page1 = room_call(host, id, "/events");
  ASSERT_EQ(page1.status, 200);
  ASSERT_EQ(page1.body["events"].size(), 2u);
  EXPECT_EQ(page1.body["hasMore"], true);
  EXPECT_EQ(page1.body["events"][0]["kind"], "website");
  EXPECT_EQ(page1.body["events"][0]["actorDisplayName"], "Sam\u202e");
  EXPECT_EQ(page1.body["events"][0]["createdAt"], "2027-01-15T08:00:00.000Z");
  std::string cursor = page1.body["nextCursor"];
  Res page2 = room_call(host, id, "/events?after=" + cursor);
  ASSERT_EQ(page2.body["events"].size(), 1u);
  EXPECT_EQ(page2.body["hasMore"], false);
  Res page3 = room_call(host, id, "/events?after=" + page2.body["nextCursor"].get<std::string>());
  EXPECT_EQ(page3.body["events"], Json::array());
  EXPECT_EQ(page3.body["nextCursor"], page2.body["nextCursor"]);  // never null, also at the end
  // Pages of 2 and 1 events must give 3 different ids. A smaller set would mean that the cursor
  // repeated an event.
  std::set<std::string> ids;
  for (const Json& p : {page1.body, page2.body}) {
    for (const Json& e : p["events"]) ids.insert(e["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(room_call(guest, id, "/events").body["events"].size(), 1u);  // the host's attempt

  // The clock stood still since the start, so these 5 seconds reach `endsAt` exactly, and attempts
  // are refused again as they were before the start.
  now_ms += 5000;
  EXPECT_EQ(room_call(host, id, "").body["room"]["status"], "ended");
  EXPECT_EQ(attempt(guest, "mac.5", "app").body["code"], "ROOM_NOT_ACTIVE");
}

}  // namespace
}  // namespace cloudtest

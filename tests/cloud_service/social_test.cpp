// Feedback, onboarding, the funnel, focus invitations between an account's devices, session ends
// and the focus-event sync, against the in-process service.
#include "cloud_fixture.h"

namespace cloudtest {
namespace {

class SocialTest : public CloudTest {
 protected:
  // A verified user with two registered Macs; `token` signed in on "mac-a".
  struct Owner {
    std::string token;
    // The token is the same whichever map goes with it. A test picks the acting device for each
    // call by passing `a`, the usual sender, or `b`, the usual target.
    std::map<std::string, std::string> a{{"X-Kelvane-Device-Id", "mac-a"}};
    std::map<std::string, std::string> b{{"X-Kelvane-Device-Id", "mac-b"}};
  };
  // Both devices are registered because an invitation to an id the account has not registered is
  // reported as "unavailable" and never queued.
  Owner owner(const std::string& email) {
    Owner o;
    o.token = seed(email).token;
    api("POST", "/devices", device_body("mac-a", "Desk Mac"), o.token);
    api("POST", "/devices", device_body("mac-b", "Laptop"), o.token);
    return o;
  }
  // The sender is fixed as mac-a, so the request must carry the headers of `a`; a body naming
  // another device than the header is refused. `targets` is plain Json so that a test can also
  // pass something that is not a list. No `endsAt` is set, which leaves the end to follow from the
  // 1500 seconds.
  static Json invite_body(const std::string& session, Json targets) {
    return Json{{"durationSeconds", 1500}, {"fromDeviceId", "mac-a"}, {"hardLock", true}, {"sessionId", session},
                {"sessionName", "Deep work"}, {"targetDeviceIds", std::move(targets)}};
  }
};

TEST_F(SocialTest, FeedbackBoardSortsVotesAndKnowsWhoseIdeaItIs) {
  auto alice = seed("alice@example.com"), bob = seed("bob@example.com");
  ASSERT_EQ(api("POST", "/feedback", Json{{"title", "Dark mode"}, {"body", "Please"}, {"clientRequestId", "desk-1"}},
                alice.token).status, 201);
  // One second between the two posts gives the newest-first order a definite answer.
  now_ms += 1000;
  api("POST", "/feedback", Json{{"title", "Widgets"}, {"body", ""}, {"clientRequestId", "desk-2"}}, bob.token);
  // The same request again is stored once.
  EXPECT_EQ(api("POST", "/feedback", Json{{"title", "Widgets"}, {"body", ""}, {"clientRequestId", "desk-2"}},
                bob.token).status, 200);

  // Alice is reading, so Bob's later idea comes first and is not hers, while her own stands second
  // with `isMine` set.
  Res fresh = api("GET", "/feedback?sort=new", std::nullopt, alice.token);
  ASSERT_EQ(fresh.body["requests"].size(), 2u);
  const Json& newest = fresh.body["requests"][0];
  EXPECT_EQ(newest["title"], "Widgets");
  EXPECT_EQ(newest["isMine"], false);
  EXPECT_EQ(newest["status"], "open");
  EXPECT_EQ(newest["voteCount"], 0);
  std::string dark_id = fresh.body["requests"][1]["id"];
  EXPECT_EQ(fresh.body["requests"][1]["isMine"], true);
  EXPECT_EQ(fresh.body["requests"][1]["createdAt"], "2027-01-15T08:00:00.000Z");

  Res vote = api("POST", "/feedback/" + dark_id + "/vote", Json::object(), bob.token);
  EXPECT_EQ(vote.body, (Json{{"voteCount", 1}, {"hasVoted", true}}));
  // A second vote by the same account leaves the count at 1, so a client may repeat the request.
  EXPECT_EQ(api("POST", "/feedback/" + dark_id + "/vote", Json::object(), bob.token).body["voteCount"], 1);
  // "Dark mode" is the older idea but has the one vote, so it leads here although it comes last
  // under `sort=new`. That keeps the two orders from being confused.
  Res top = api("GET", "/feedback?sort=top", std::nullopt, bob.token);
  EXPECT_EQ(top.body["requests"][0]["id"], dark_id);
  EXPECT_EQ(top.body["requests"][0]["hasVoted"], true);
  EXPECT_EQ(api("DELETE", "/feedback/" + dark_id + "/vote", std::nullopt, bob.token).body["voteCount"], 0);

  // A report may leave its reason empty, unlike a post, whose title must hold more than spaces.
  EXPECT_EQ(api("POST", "/feedback/" + dark_id + "/report", Json{{"reason", ""}}, bob.token).status, 200);
  Res missing = api("POST", "/feedback/nope/vote", Json::object(), bob.token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["code"], "FEEDBACK_NOT_FOUND");
  EXPECT_EQ(api("GET", "/feedback?sort=hot", std::nullopt, bob.token).status, 400);
  EXPECT_EQ(api("POST", "/feedback", Json{{"title", "  "}, {"body", "x"}}, bob.token).status, 400);
}

TEST_F(SocialTest, UnverifiedAddressesCannotWriteToOthers) {
  auto user = seed("unverified@example.com", false);
  // A null body stands for a request without one, since a Json value cannot itself say "absent";
  // the loop turns it into `nullopt`.
  struct Case {
    const char* method;
    const char* path;
    Json body;
  } cases[] = {
      {"POST", "/feedback", Json{{"title", "t"}, {"body", "b"}}},
      {"POST", "/feedback/x/vote", Json::object()},
      {"POST", "/focus-invites", invite_body("s", Json::array())},
      {"POST", "/friend-focus/rooms", Json{{"durationMinutes", 25}, {"hardLock", false}}},
      {"GET", "/friend-focus/invitations/ABCDEFGH", nullptr},
  };
  // The feedback id "x" and the invitation code name nothing that exists. Getting 403 instead of
  // 404 shows that the address is checked before anything is looked up, so an unverified account
  // cannot probe for ids.
  for (const Case& c : cases) {
    Res r = api(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional(c.body), user.token);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body["code"], "EMAIL_NOT_VERIFIED") << c.path;
  }
  // Reading the board, onboarding and devices do not need it.
  EXPECT_EQ(api("GET", "/feedback?sort=new", std::nullopt, user.token).status, 200);
  EXPECT_EQ(api("POST", "/devices", device_body("mac-u"), user.token).status, 201);
}

TEST_F(SocialTest, OnboardingRefusesTheUnderageWithTheMinimum) {
  auto user = seed("o@example.com");
  Json answers{{"age", 15}, {"clientSubmissionId", "sub-1"}, {"deviceId", "mac-a"}, {"platform", "macos"}};
  Res young = api("POST", "/onboarding", answers, user.token);
  EXPECT_EQ(young.body["code"], "AGE_BELOW_MINIMUM");
  EXPECT_EQ(young.body["minimumAge"], 16);
  // Clients go by the code and `minimumAge`, so the test leaves the exact error status open.
  EXPECT_TRUE(young.status >= 400);
  // The same submission id is used again with the corrected age. A refusal must not claim the id,
  // or the second try could not succeed.
  answers["age"] = 16;
  Res ok = api("POST", "/onboarding", answers, user.token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (Json{{"onboarding", answers}}));
  EXPECT_EQ(api("POST", "/onboarding", Json::array({1, 2}), user.token).status, 400);
  EXPECT_EQ(api("POST", "/onboarding", answers).status, 401);
}

TEST_F(SocialTest, FunnelNeedsNoAccountAndKeepsTheNewestRecord) {
  Json run{{"deviceId", "mac-a"}, {"runId", "r-1"}, {"seq", 2}, {"steps", Json::array()}};
  EXPECT_EQ(api("POST", "/funnel/track", run).status, 200);
  // The same run reports an earlier sequence number after a later one. Late arrival is normal for
  // a client that retries, so it is answered 200 and not refused as stale.
  run["seq"] = 1;
  EXPECT_EQ(api("POST", "/funnel/track", run).status, 200);
  // The first body lacks the device and run ids; the second has them but a `seq` that is not a
  // whole number.
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"seq", 1}}).status, 400);
  EXPECT_EQ(api("POST", "/funnel/track", Json{{"deviceId", "mac-a"}, {"runId", "r"}, {"seq", 1.5}}).status, 400);
}

TEST_F(SocialTest, InvitationsReachTheTargetDeviceOnce) {
  Owner o = owner("inv@example.com");
  // One request brings out three outcomes: the sender itself, a registered device and an unknown
  // one. Just the queued one counts in `invited`, so the total is 1, and `delivery` follows the
  // order of the targets.
  Res sent = api("POST", "/focus-invites", invite_body("s-1", Json::array({"mac-a", "mac-b", "mac-gone"})), o.token, o.a);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body["invited"], 1);
  EXPECT_EQ(sent.body["delivery"], (Json::array({Json{{"deviceId", "mac-a"}, {"status", "self"}},
                                                  Json{{"deviceId", "mac-b"}, {"status", "queued"}},
                                                  Json{{"deviceId", "mac-gone"}, {"status", "unavailable"}}})));
  // Sending again for the same session does not invite twice.
  Res again = api("POST", "/focus-invites", invite_body("s-1", Json::array({"mac-b"})), o.token, o.a);
  EXPECT_EQ(again.body["invited"], 0);
  EXPECT_EQ(again.body["delivery"][0]["status"], "already_invited");

  // The pending list belongs to the device named in the header, not to the account: the sender's
  // is empty while the target's holds the invitation. Without that header there is no list to
  // choose, hence the 400 further down.
  EXPECT_EQ(api("GET", "/focus-invites/pending", std::nullopt, o.token, o.a).body["invites"], Json::array());
  Res pending = api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b);
  ASSERT_EQ(pending.body["invites"].size(), 1u);
  const Json& invite = pending.body["invites"][0];
  EXPECT_EQ(invite["sessionId"], "s-1");
  EXPECT_EQ(invite["sessionName"], "Deep work");
  EXPECT_EQ(invite["fromDeviceName"], "Desk Mac");
  EXPECT_EQ(invite["hardLock"], true);
  EXPECT_EQ(invite["endsAt"], "2027-01-15T08:25:00.000Z");
  // The clock has not moved since sending, so the full 1500 seconds are left, and 08:00:00 plus 25
  // minutes gives the `endsAt` above.
  EXPECT_EQ(invite["remainingSeconds"], 1500);
  EXPECT_EQ(api("GET", "/focus-invites/pending", std::nullopt, o.token).status, 400);  // no device header

  std::string id = invite["id"];
  Res accepted = api("POST", "/focus-invites/" + id + "/accept", Json::object(), o.token, o.b);
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body["invite"]["id"], id);
  EXPECT_EQ(accepted.body["invite"]["endsAt"], "2027-01-15T08:25:00.000Z");
  // Accepting again answers 200 as before, so a client that lost the first reply can simply retry.
  EXPECT_EQ(api("POST", "/focus-invites/" + id + "/accept", Json::object(), o.token, o.b).status, 200);
  // Only the device it was meant for can answer it.
  EXPECT_EQ(api("POST", "/focus-invites/" + id + "/accept", Json::object(), o.token, o.a).body["code"],
            "INVITE_NOT_FOUND");
  // An accepted invitation can still be declined, but not the other way round: after the decline,
  // accepting is refused with a code of its own.
  EXPECT_EQ(api("POST", "/focus-invites/" + id + "/decline", Json::object(), o.token, o.b).body, Json::object());
  EXPECT_EQ(api("POST", "/focus-invites/" + id + "/accept", Json::object(), o.token, o.b).body["code"],
            "INVITE_DECLINED");
}

TEST_F(SocialTest, InvitationsStayWithinTheAccount) {
  Owner o = owner("mine@example.com");
  Owner other = owner("theirs@example.com");
  // The other account has a device with the same id; it still gets nothing of ours.
  api("POST", "/focus-invites", invite_body("s-2", Json::array({"mac-b"})), o.token, o.a);
  EXPECT_EQ(api("GET", "/focus-invites/pending", std::nullopt, other.token, other.b).body["invites"], Json::array());
  // The id is read with the owner's token, so the calls below use one that really exists. The
  // other account still gets the 404 of an unknown id, and cannot decline the invitation either.
  std::string id = api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b).body["invites"][0]["id"];
  Res stolen = api("POST", "/focus-invites/" + id + "/accept", Json::object(), other.token, other.b);
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(stolen.body["code"], "INVITE_NOT_FOUND");
  EXPECT_EQ(api("POST", "/focus-invites/" + id + "/decline", Json::object(), other.token, other.b).status, 404);
}

TEST_F(SocialTest, SessionEndAndExpiryWithdrawInvitations) {
  Owner o = owner("end@example.com");
  api("POST", "/focus-invites", invite_body("s-3", Json::array({"mac-b"})), o.token, o.a);
  Json timed = invite_body("s-4", Json::array({"mac-b"}));
  timed["endsAt"] = "2027-01-15T10:00:00+02:00";  // 08:00Z + 0: already over
  EXPECT_EQ(api("POST", "/focus-invites", timed, o.token, o.a).body["code"], "SESSION_ENDED");
  // 10:10 at +02:00 is 08:10Z, which is 600 seconds from the test clock. The remaining time
  // follows this `endsAt` and not the 1500 seconds that the body also carries.
  timed["endsAt"] = "2027-01-15T10:10:00+02:00";
  api("POST", "/focus-invites", timed, o.token, o.a);
  Res pending = api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b);
  ASSERT_EQ(pending.body["invites"].size(), 2u);
  EXPECT_EQ(pending.body["invites"][1]["endsAt"], "2027-01-15T10:10:00+02:00");  // as the sender wrote it
  EXPECT_EQ(pending.body["invites"][1]["remainingSeconds"], 600);

  std::string first = pending.body["invites"][0]["id"];
  // Ending a session names it by device and session id. Just the invitation of "s-3" is withdrawn;
  // that of "s-4" stays in the list.
  EXPECT_EQ(api("POST", "/sessions/end", Json{{"deviceId", "mac-a"}, {"sessionId", "s-3"}}, o.token, o.a).body,
            Json::object());
  EXPECT_EQ(api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b).body["invites"].size(), 1u);
  // The target learns that the invitation was cancelled, rather than that it never existed.
  EXPECT_EQ(api("POST", "/focus-invites/" + first + "/accept", Json::object(), o.token, o.b).body["code"],
            "INVITE_CANCELLED");
  // One second past the 600 that "s-4" had left, so it drops off the list by time alone, with
  // nobody ending the session.
  now_ms += 601'000;
  EXPECT_EQ(api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b).body["invites"], Json::array());
}

TEST_F(SocialTest, InvitationBodiesAreChecked) {
  Owner o = owner("check@example.com");
  // A target that is not a string, targets that are not a list, and an empty session id.
  Json cases[] = {invite_body("s", Json::array({1})), invite_body("s", "mac-b"), invite_body("", Json::array())};
  for (Json body : cases) EXPECT_EQ(api("POST", "/focus-invites", body, o.token, o.a).status, 400) << body.dump();
  Json short_one = invite_body("s", Json::array());
  short_one["durationSeconds"] = 59;
  EXPECT_EQ(api("POST", "/focus-invites", short_one, o.token, o.a).status, 400);
  Json forged = invite_body("s", Json::array());
  forged["fromDeviceId"] = "mac-b";  // not the device that sends it
  EXPECT_EQ(api("POST", "/focus-invites", forged, o.token, o.a).status, 400);
  Json many = invite_body("s", Json::array());
  // Unknown device ids are no error in themselves, as "mac-gone" showed by being reported as
  // unavailable. The 400 for these 51 is therefore about their number.
  for (int i = 0; i < 51; ++i) many["targetDeviceIds"].push_back("d" + std::to_string(i));
  EXPECT_EQ(api("POST", "/focus-invites", many, o.token, o.a).status, 400);
}

// The planned and default actual time both match the 25 minutes between start and end. `actual` is
// the one value that tests vary under the same id: 10 makes a conflicting event, 0 one that earns
// no credit.
Json focus_event(const std::string& id, int actual = 1500) {
  return Json{{"actualSeconds", actual},        {"clientEventId", id},      {"completed", true},
              {"deviceId", "mac-a"},            {"emergencyUsed", false},   {"endedAt", "2027-01-15T08:25:00.000Z"},
              {"hardLock", false},              {"name", "Focus"},          {"plannedSeconds", 1500},
              {"platform", "macos"},            {"startedAt", "2027-01-15T08:00:00.000Z"}};
}

TEST_F(SocialTest, FocusEventsAreStoredOnceAndConflictsRefused) {
  auto user = seed("ev@example.com");
  auto sync = [&](const Json& event, const std::string& token) {
    return api("POST", "/sync/events/v2", Json{{"eventVersion", 2}, {"events", Json::array({event})}}, token,
               {{"X-Kelvane-Device-Id", "mac-a"}});
  };
  Res stored = sync(focus_event("mac-a:1"), user.token);
  ASSERT_EQ(stored.status, 200) << stored.raw;
  EXPECT_EQ(stored.raw, R"({"eventVersion":2,"results":[{"clientEventId":"mac-a:1","status":"stored","credited":true}]})");
  // An identical event is recognised by its id and reported with the credit it earned the first
  // time, so a client can resend after a lost reply. The same id with other contents is a conflict
  // and not an update.
  Res again = sync(focus_event("mac-a:1"), user.token);
  EXPECT_EQ(again.body["results"][0]["status"], "deduped");
  EXPECT_EQ(again.body["results"][0]["credited"], true);
  Res conflict = sync(focus_event("mac-a:1", 10), user.token);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body["code"], "EVENT_ID_CONFLICT");
  // Another account may use the same id.
  EXPECT_EQ(sync(focus_event("mac-a:1", 10), seed("other@example.com").token).body["results"][0]["status"], "stored");
  EXPECT_EQ(sync(focus_event("mac-a:2", 0), user.token).body["results"][0]["credited"], false);

  // Every bad event is a 400, never another refusal.
  Json bad[] = {focus_event(""), focus_event(std::string(257, 'x')), focus_event("x"), focus_event("y"),
                focus_event("z")};
  bad[2]["endedAt"] = "2027-01-15T07:00:00.000Z";
  bad[3]["completed"] = "yes";
  bad[4]["actualSeconds"] = -1;
  for (const Json& e : bad) EXPECT_EQ(sync(e, user.token).status, 400) << e.dump();
  // The event itself is valid, so the refusal is for the version of the envelope. The next call
  // has the right version but an empty batch.
  EXPECT_EQ(api("POST", "/sync/events/v2", Json{{"eventVersion", 1}, {"events", Json::array({focus_event("q")})}},
                user.token).status,
            400);
  EXPECT_EQ(api("POST", "/sync/events/v2", Json{{"eventVersion", 2}, {"events", Json::array()}}, user.token).status,
            400);
}

TEST_F(SocialTest, AnAccountsFloodMeetsItsQuotas) {
  // Quotas are options given at start, so the service is replaced before any account exists. They
  // are kept at 2 or 3 so that a few requests fill them.
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.focus_events_per_day = 3;
  options.limits.feedback_posts_per_day = 2;
  options.limits.invitations_per_day = 3;
  options.limits.rooms_per_day = 2;
  options.limits.pending_invites_listed = 2;
  start(options);
  Owner o = owner("flood@example.com");
  auto other = seed("other@example.com");
  auto sync = [&](const std::vector<std::string>& ids, const std::string& token) {
    Json events = Json::array();
    for (const std::string& id : ids) events.push_back(focus_event(id));
    return api("POST", "/sync/events/v2", Json{{"eventVersion", 2}, {"events", events}}, token, o.a);
  };
  auto post = [&](const std::string& n) {
    return api("POST", "/feedback", Json{{"title", "Idea " + n}, {"body", ""}, {"clientRequestId", "desk-" + n}},
               o.token);
  };
  auto invite = [&](const std::string& session) {
    return api("POST", "/focus-invites", invite_body(session, Json::array({"mac-b"})), o.token, o.a);
  };
  auto open_room = [&](const std::string& token) {
    return api("POST", "/friend-focus/rooms", Json{{"durationMinutes", 25}, {"hardLock", false}}, token);
  };
  // A refusal for quota must carry the status, the code, the sentence shown to the user with the
  // limit in it, and a time to retry after.
  auto held = [](const Res& r, const std::string& error) {
    EXPECT_EQ(r.status, 429) << r.raw;
    EXPECT_EQ(r.body["code"], "TOO_MANY_REQUESTS");
    EXPECT_EQ(r.body["error"], error);
    EXPECT_FALSE(r.retry_after.empty());
  };

  ASSERT_EQ(sync({"e1", "e2"}, o.token).status, 200);
  // A batch that would pass the quota stores none of its events; a repeated one costs nothing.
  Res events = sync({"e1", "e3", "e4"}, o.token);
  held(events, "This account has sent 3 focus sessions today. Try again later.");
  // The clock has not moved since the first events, so a full day is left: 24 x 3600 = 86400
  // seconds.
  EXPECT_EQ(events.retry_after, "86400");
  // "e3" takes the last place and "e1" costs nothing. From here a new id is refused while a known
  // one still answers as deduped.
  EXPECT_EQ(sync({"e3", "e1"}, o.token).status, 200);
  held(sync({"e4"}, o.token), "This account has sent 3 focus sessions today. Try again later.");
  EXPECT_EQ(sync({"e1"}, o.token).body["results"][0]["status"], "deduped");
  EXPECT_EQ(sync({"e4"}, other.token).status, 200);  // another account has its own share

  for (const char* n : {"1", "2"}) {
    EXPECT_EQ(post(n).status, 201);
    now_ms += 1000;
  }
  held(post("3"), "You have posted 2 ideas today. Try again later.");
  // The request id is recognised before the quota is applied. Otherwise a client that lost the
  // reply to its last allowed post would be told it had failed.
  EXPECT_EQ(post("2").status, 200);  // a retried post still answers
  EXPECT_EQ(api("GET", "/feedback?sort=new", std::nullopt, o.token).body["requests"].size(), 2u);

  // The seconds between the invitations give them an order, which the capped list below relies on.
  for (const char* session : {"s1", "s2", "s3"}) {
    EXPECT_EQ(invite(session).body["invited"], 1);
    now_ms += 1000;
  }
  held(invite("s4"), "You have sent 3 invitations today. Try again later.");
  // Repeating an invitation with the quota used up says "already_invited" instead of 429, as with
  // posts and events.
  EXPECT_EQ(invite("s3").body["delivery"][0]["status"], "already_invited");
  // The device is shown the newest pending invitations, oldest of them first.
  Res pending = api("GET", "/focus-invites/pending", std::nullopt, o.token, o.b);
  // Three are pending and two may be listed, so the oldest, "s1", is left out and the others come
  // in the order they were sent.
  ASSERT_EQ(pending.body["invites"].size(), 2u);
  EXPECT_EQ(pending.body["invites"][0]["sessionId"], "s2");
  EXPECT_EQ(pending.body["invites"][1]["sessionId"], "s3");

  Res first = open_room(o.token);
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(open_room(o.token).status, 201);
  held(open_room(o.token), "You have opened or joined 2 study rooms today. Try again later.");
  // The other account has its own allowance, so it can still join. It need not accept a hard lock,
  // because this room has none.
  EXPECT_EQ(api("POST", "/friend-focus/join",
                Json{{"acceptedHardLock", false}, {"code", first.body["room"]["inviteCode"]}}, other.token)
                .status,
            200);
  // Using up the allowance stops new rooms, not the reading of those already open, and the rest of
  // the account keeps working.
  EXPECT_EQ(api("GET", "/friend-focus/rooms/" + first.body["room"]["id"].get<std::string>(), std::nullopt, o.token)
                .status,
            200);
  EXPECT_EQ(api("GET", "/me", std::nullopt, o.token).status, 200);

  // A full day after the last request, each quota has room again. The event, post and session
  // refused above go through now under the same ids, so a refusal does not mark them as seen.
  now_ms += 24LL * 60 * 60 * 1000;
  EXPECT_EQ(sync({"e4"}, o.token).status, 200);
  EXPECT_EQ(post("3").status, 201);
  EXPECT_EQ(invite("s4").body["invited"], 1);
  EXPECT_EQ(open_room(o.token).status, 201);
}

}  // namespace
}  // namespace cloudtest

// The feedback board, onboarding answers, the funnel and the session end against an HTTPS server
// of the test's own: what is sent (paths, ids, bodies, headers), how each answer becomes the reply,
// which answers end the session, and the session end's bounded retries with its timings in
// milliseconds.
#include "cloud/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

class CloudCalls : public testsupport::CloudFixture {
 protected:
  void sign_in() { signed_in_as("user-a", "a@example.com", "tok.a.1"); }
};

TEST_F(CloudCalls, FeedbackNeedsASessionAndSendsNothingWithout) {
  EXPECT_EQ(cloud::feedback_list(fake.app, "new").error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_vote(fake.app, "1").error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_unvote(fake.app, "1").error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_report(fake.app, "1", "spam").error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_submit(fake.app, "t", "b").error(), "not_authenticated");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(CloudCalls, FeedbackRequestsAndReplies) {
  sign_in();
  server.reply(200, R"({"requests":[{"z":1,"id":"f1"}],"total":1})");
  for (const auto& [sort, want] : std::vector<std::pair<std::string, std::string>>{
           {"new", "/api/feedback?sort=new"}, {"New", "/api/feedback?sort=top"}, {"", "/api/feedback?sort=top"},
           {"hot", "/api/feedback?sort=top"}, {"top", "/api/feedback?sort=top"}}) {
    auto list = cloud::feedback_list(fake.app, sort);
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(list->dump(), R"({"requests":[{"id":"f1","z":1}],"total":1})");
    EXPECT_EQ(server.seen().back().path, want) << sort;
    EXPECT_EQ(server.seen().back().method, "GET");
  }

  // Every id stays one segment of /feedback/{id}/…, dots included.
  server.reply(200, R"({"voteCount":3,"hasVoted":true})");
  for (const auto& [id, segment] : std::vector<std::pair<std::string, std::string>>{
           {"f1", "f1"}, {"a/b", "a%2Fb"}, {"a?x=1", "a%3Fx%3D1"}, {"a#b", "a%23b"}, {"..", "%2E%2E"},
           {"../../me", "%2E%2E%2F%2E%2E%2Fme"}, {"é", "%C3%A9"}}) {
    SCOPED_TRACE(id);
    auto vote = cloud::feedback_vote(fake.app, id);
    ASSERT_TRUE(vote.has_value()) << vote.error();
    EXPECT_EQ(vote->dump(), R"({"hasVoted":true,"voteCount":3})");
    EXPECT_EQ(server.seen().back().path, "/api/feedback/" + segment + "/vote");
    EXPECT_EQ(server.seen().back().body, "{}");
    ASSERT_TRUE(cloud::feedback_unvote(fake.app, id).has_value());
    EXPECT_EQ(server.seen().back().method, "DELETE");
    EXPECT_EQ(server.seen().back().path, "/api/feedback/" + segment + "/vote");
    ASSERT_TRUE(cloud::feedback_report(fake.app, id, "spam").has_value());
    EXPECT_EQ(server.seen().back().path, "/api/feedback/" + segment + "/report");
  }

  // Reasons: trimmed, then cut after 500 scalar values (never inside a character).
  const std::string five_hundred_e = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "é";
    return s;
  }();
  for (const auto& [reason, sent] : std::vector<std::pair<std::string, std::string>>{
           {"  " + std::string(600, 'x') + "  ", std::string(500, 'x')},
           {five_hundred_e + "é", five_hundred_e},
           {" \t\u3000\n", ""},
           {"\u2003Rude words\u2003", "Rude words"}}) {
    ASSERT_TRUE(cloud::feedback_report(fake.app, "f1", reason).has_value());
    EXPECT_EQ(server.seen().back().body, json::dump_compact(json::Value{{"reason", sent}}));
  }

  // Two posts of the same idea carry two request ids; title and body go as received.
  server.reply(201, R"({"request":{"id":"f9"}})");
  ASSERT_TRUE(cloud::feedback_submit(fake.app, " Dark mode ", "").has_value());
  ASSERT_TRUE(cloud::feedback_submit(fake.app, " Dark mode ", "").has_value());
  const auto seen = server.seen();
  const auto first = json::parse_strict(seen[seen.size() - 2].body).value();
  const auto second = json::parse_strict(seen.back().body).value();
  EXPECT_THAT(seen.back().body, StartsWith(R"({"body":"","clientRequestId":"desk-)"));
  EXPECT_EQ(second["title"], " Dark mode ");
  EXPECT_NE(first["clientRequestId"], second["clientRequestId"]);
  EXPECT_EQ(cloud::client_request_id(std::chrono::system_clock::time_point{} - 1s), "desk-0");
  EXPECT_EQ(cloud::client_request_id(std::chrono::system_clock::time_point{} + 1500ms), "desk-1500000000");
  // An accepted post whose answer is not JSON failed to decode.
  server.reply(201, "");
  EXPECT_THAT(cloud::feedback_submit(fake.app, "t", "b").error(), StartsWith("network error: "));
}

TEST_F(CloudCalls, FeedbackFailuresAreMapped) {
  sign_in();
  server.reply(403, R"({"error":"Verify your e-mail first","code":"EMAIL_NOT_VERIFIED"})");
  EXPECT_EQ(cloud::feedback_vote(fake.app, "f1").error(), "email_not_verified");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "email-not-verified");
  server.reply(404, R"({"error":"No such idea","code":"FEEDBACK_NOT_FOUND"})");
  EXPECT_EQ(cloud::feedback_report(fake.app, "f1", "x").error(), "No such idea");
  EXPECT_EQ(cloud::load_token(), "tok.a.1");
  server.reply(401, R"({"error":"Invalid token"})");
  EXPECT_EQ(cloud::feedback_list(fake.app, "top").error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
  EXPECT_EQ(events().back().first, "cloud-signed-out");
}

TEST_F(CloudCalls, OnboardingOutcomes) {
  // No session: an outcome, not an error; no device id is minted and nothing is sent.
  EXPECT_EQ(cloud::onboarding_submit(fake.app, json::Value{{"age", 20}}).value().dump(),
            R"({"kind":"error","message":"not_authenticated","permanent":false})");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(stored_device_id().has_value());

  sign_in();
  struct Case {
    int status;
    std::string reply;
    std::string outcome;
  };
  const Case cases[] = {
      {200, R"({"onboarding":{"goal":"study","b":[1]}})", R"({"kind":"ok","record":{"b":[1],"goal":"study"}})"},
      {201, "{}", R"({"kind":"ok","record":null})"},
      {200, "[1]", R"({"kind":"ok","record":null})"},
      {422, R"({"error":"Too young","code":"AGE_BELOW_MINIMUM","minimumAge":18})", R"({"kind":"ageBelowMinimum","minAge":18})"},
      {200, R"({"code":"AGE_BELOW_MINIMUM"})", R"({"kind":"ok","record":null})"},
      {403, R"({"code":"AGE_BELOW_MINIMUM"})", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {400, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":-1})", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {400, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":2.5})", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {400, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":"18"})", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {400, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":4294967314})", R"({"kind":"ageBelowMinimum","minAge":18})"},
      {400, R"({"error":"Bad answers","code":"INVALID_REQUEST"})", R"({"kind":"error","message":"Bad answers","permanent":true})"},
      {404, R"({"error":"No route"})", R"({"kind":"error","message":"No route","permanent":true})"},
      {409, R"({"error":"Conflict"})", R"({"kind":"error","message":"Conflict","permanent":false})"},
      {422, R"({"error":7})", R"({"kind":"error","message":"HTTP 422","permanent":false})"},
      {500, "<html>", R"({"kind":"error","message":"HTTP 500","permanent":false})"},
      {403, R"({"error":"Verify first","code":"EMAIL_NOT_VERIFIED"})",
       R"({"kind":"error","message":"Verify first","permanent":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply(c.status, c.reply);
    auto got = cloud::onboarding_submit(fake.app, json::Value{{"age", 20}, {"platform", "web"}});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->dump(), c.outcome);
  }
  EXPECT_TRUE(events().empty());
  const auto sent = server.seen().back();
  EXPECT_EQ(sent.path, "/api/onboarding");
  EXPECT_EQ(sent.body, R"({"age":20,"deviceId":")" + testsupport::kThisMacId + R"(","platform":"macos"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok.a.1");
  EXPECT_EQ(sent.header("X-Kelvane-Device-Id"), testsupport::kThisMacId);

  // An array is sent unchanged.
  server.reply(200, "{}");
  ASSERT_TRUE(cloud::onboarding_submit(fake.app, json::Value::array({1, "a"})).has_value());
  EXPECT_EQ(server.seen().back().body, R"([1,"a"])");
  // An accepted answer that is not JSON fails the command.
  server.reply(200, "not json");
  EXPECT_FALSE(cloud::onboarding_submit(fake.app, json::Value::object()).has_value());

  // A 401 about a token replaced meanwhile ends nothing; about the stored one it signs out.
  server.on([this](const httplib::Request&, httplib::Response& res, testsupport::HttpsTestServer&) {
    ASSERT_TRUE(cloud::store_token("tok.a.2").has_value());
    res.status = 401;
  });
  EXPECT_EQ(cloud::onboarding_submit(fake.app, json::Value::object()).value().dump(),
            R"({"kind":"error","message":"unauthorized","permanent":true})");
  EXPECT_EQ(cloud::load_token(), "tok.a.2");
  EXPECT_TRUE(events().empty());
  server.reply(401, R"({"error":"Invalid token"})");
  EXPECT_EQ(cloud::onboarding_submit(fake.app, json::Value::object()).value().dump(),
            R"({"kind":"error","message":"unauthorized","permanent":true})");
  EXPECT_FALSE(cloud::load_token().has_value());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (std::pair<std::string, json::Value>{"cloud-signed-out", "onboarding submit"}));
  // The gone account.
  sign_in();
  server.reply(404, R"({"error":"Gone","code":"ACCOUNT_NOT_FOUND"})");
  EXPECT_EQ(cloud::onboarding_submit(fake.app, json::Value::object()).value().dump(),
            R"({"kind":"error","message":"unauthorized","permanent":true})");
  EXPECT_EQ(events().back(),
            (std::pair<std::string, json::Value>{"cloud-signed-out", "onboarding submit: account deleted"}));
  // The service out of reach.
  sign_in();
  cloud::configure(cloud::Client::make({"https://127.0.0.1:1/api", std::nullopt, 2000ms}).value());
  EXPECT_EQ(cloud::onboarding_submit(fake.app, json::Value::object()).value().dump(), R"({"kind":"offline"})");
}

TEST_F(CloudCalls, FunnelTrack) {
  // Signed out, still sent; the page's keys under the device keys are replaced.
  server.reply(204, "");
  EXPECT_TRUE(cloud::funnel_track(fake.app, json::Value{{"step", "welcome"}, {"platform", "web"}, {"osVersion", "x"}}));
  auto sent = server.seen().back();
  EXPECT_EQ(sent.path, "/api/funnel/track");
  EXPECT_EQ(sent.header("Authorization"), "");
  EXPECT_EQ(sent.header("X-Kelvane-Device-Id"), "");
  EXPECT_EQ(sent.body, R"({"appVersion":"0.2.16","deviceId":")" + testsupport::kThisMacId +
                           R"(","deviceName":"Studio","osVersion":"14.5","platform":"macos","step":"welcome"})");
  // No system version: the key is left out. A value that is not an object goes unchanged.
  os_version.reset();
  sign_in();
  EXPECT_TRUE(cloud::funnel_track(fake.app, json::Value{{"osVersion", "x"}}));
  EXPECT_EQ(server.seen().back().body.find("osVersion"), std::string::npos);
  EXPECT_EQ(server.seen().back().header("Authorization"), "");
  EXPECT_TRUE(cloud::funnel_track(fake.app, json::Value("step")));
  EXPECT_EQ(server.seen().back().body, R"("step")");
  server.reply(404, R"({"error":"No"})");
  EXPECT_FALSE(cloud::funnel_track(fake.app, json::Value::object()));
  cloud::configure(cloud::Client::make({"https://127.0.0.1:1/api", std::nullopt, 2000ms}).value());
  EXPECT_FALSE(cloud::funnel_track(fake.app, json::Value::object()));
}

class SessionEnd : public CloudCalls {
 protected:
  // Replies the scripted statuses in turn (status 2000: an empty 200; status 0: no answer within
  // the attempt's bound) and records the pauses taken.
  void script(std::vector<int> statuses) {
    server.on([this, statuses](const httplib::Request&, httplib::Response& res, testsupport::HttpsTestServer&) {
      const std::size_t n = answered++;
      const int status = n < statuses.size() ? statuses[n] : 200;
      if (status == 0) {
        std::this_thread::sleep_for(3s);  // past the attempt's bound of 1.5 s
        res.status = 200;
        res.set_content("{}", "application/json");
        return;
      }
      res.status = status == 2000 ? 200 : status;
      res.set_content(status == 2000 ? "" : (status < 300 ? "{}" : R"({"error":"status )" + std::to_string(status) + "\"}"),
                      "application/json");
    });
  }
  // The attempt's bound is long enough for a loaded machine; only the hanging answers of the course
  // test shorten it, below the 3 s those answers take (long enough for the request to arrive on a loaded machine).
  cloud::SessionEndTimings timings(std::chrono::milliseconds bound = 10s) {
    cloud::SessionEndTimings t;
    t.bound = bound;
    t.pause = 5ms;
    t.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (on_pause) on_pause();
    };
    return t;
  }
  std::atomic<std::size_t> answered{0};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> on_pause;
};

TEST_F(SessionEnd, SignedOutSendsNothing) {
  EXPECT_TRUE(cloud::focus_session_end(fake.app, "s1", timings()).has_value());
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(stored_device_id().has_value());
}

TEST_F(SessionEnd, Course) {
  struct Case {
    std::vector<int> statuses;
    std::size_t requests;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{503, 503, 200}, 3, std::nullopt},
      {{500, 500, 500}, 3, "status 500"},
      {{429, 502, 429}, 3, "status 429"},
      {{400}, 1, "status 400"},
      {{409, 200}, 1, "status 409"},
      {{2000, 200}, 2, std::nullopt},
      {{0, 0, 0}, 3, "session end timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.statuses));
    sign_in();
    answered = 0;
    pauses.clear();
    const std::size_t before = server.seen().size();
    script(c.statuses);
    const bool hangs = std::ranges::find(c.statuses, 0) != c.statuses.end();
    auto r = cloud::focus_session_end(fake.app, "sess-1", hangs ? timings(1500ms) : timings());
    EXPECT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size() - before, c.requests);
    EXPECT_EQ(pauses.size(), c.requests - 1);
    for (auto p : pauses) EXPECT_EQ(p, 5ms);
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].path, "/api/sessions/end");
      EXPECT_EQ(seen[i].body, R"({"deviceId":")" + testsupport::kThisMacId + R"(","sessionId":"sess-1"})");
      EXPECT_EQ(seen[i].header("Authorization"), "Bearer tok.a.1");
      EXPECT_EQ(seen[i].header("X-Kelvane-Device-Id"), testsupport::kThisMacId);
    }
    // None of these answers ends the session.
    EXPECT_EQ(cloud::load_token(), "tok.a.1");
  }
  // The last failure goes through the mapping: a 401 ends the session.
  answered = 0;
  script({401});
  EXPECT_EQ(cloud::focus_session_end(fake.app, "sess-1", timings()).error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
}

TEST_F(SessionEnd, AChangedTokenEndsItQuietly) {
  // Cleared during the pause: no further attempt.
  sign_in();
  script({503, 503, 200});
  on_pause = [] { cloud::clear_token(); };
  EXPECT_TRUE(cloud::focus_session_end(fake.app, "s", timings()).has_value());
  EXPECT_EQ(server.seen().size(), 1u);
  // Replaced while the request ran: its 401 is not the new session's, and nobody is signed out.
  sign_in();
  on_pause = nullptr;
  server.on([](const httplib::Request&, httplib::Response& res, testsupport::HttpsTestServer&) {
    ASSERT_TRUE(cloud::store_token("tok.b.1").has_value());
    res.status = 401;
  });
  EXPECT_TRUE(cloud::focus_session_end(fake.app, "s", timings()).has_value());
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(cloud::load_token(), "tok.b.1");
  EXPECT_TRUE(events().empty());
}

}  // namespace

// The focus-event outbox against the local cloud service run in process: what enqueueing accepts
// and stores, what a flush sends and in which order, which answers delete, mark or keep a row,
// and that a change of account during a delivery leaves the outbox as it was.
#include "cloud/focus_event_outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/session.h"
#include "cloud_fixture.h"
#include "cloud_service.h"
#include "friend_focus/friend_focus.h"

namespace {

using namespace std::chrono_literals;
using json::Value;
using testsupport::kThisMacId;

// Each test gets its own service, started in process, with one seeded account and a cloud client
// pointed at it. SetUp() signs nobody in, so a test decides when the account exists on this Mac.
// Expectations then come from two sides: rows() and stored_payload() read the local table, while
// delivered_ids() and requests_to() read the service's request log.
class Outbox : public testsupport::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    kelvane_cloud::Options options;
    options.state_dir = dir.path() / "cloud";
    options.test_control = true;
    options.fast_password_hashing = true;
    auto started = kelvane_cloud::Service::start(std::move(options));
    // Checked before the move below. The later steps need the running service, as its address and
    // certificate go into the client.
    ASSERT_TRUE(started.has_value()) << started.error();
    svc = std::move(*started);
    auto made = cloud::Client::make({svc->base_url(), svc->ca_certificate(), 10'000ms});
    ASSERT_TRUE(made.has_value());
    cloud::configure(*made);
    // Seeding creates the account on the service only. The first flush in
    // FlushNeedsAnAccountAndSendsNothingWhenEmpty relies on this Mac still being signed out here.
    auto seeded = svc->seed_user("a@example.com", "pw-12345678");
    ASSERT_TRUE(seeded.has_value());
    user = *seeded;
  }

  void sign_in() { signed_in_as(user.id, user.email, user.token); }

  // Two events made with the same id differ only in their actual seconds, so event("e1") against
  // event("e1", 1400) is the smallest possible conflict. The nested tags are written out of key
  // order for the check of the stored form in EnqueueTable.
  static Value event(const std::string& id, std::uint64_t actual = 1500) {
    return {{"clientEventId", id},         {"deviceId", kThisMacId},
            {"platform", "macos"},         {"name", "Deep work"},
            {"startedAt", "2026-05-01T10:00:00Z"}, {"endedAt", "2026-05-01T10:25:00Z"},
            {"plannedSeconds", 1500},      {"actualSeconds", actual},
            {"completed", true},           {"hardLock", false},
            {"emergencyUsed", false},      {"tags", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}}};
  }
  // An empty owner stands for the seeded account, so an owner that is really empty can't be passed
  // through this helper.
  std::expected<void, std::string> enqueue(const Value& e, const std::string& owner = "") {
    return focus_event_outbox::focus_event_enqueue_v2(fake.app, owner.empty() ? user.id : owner, e);
  }
  // A failed assertion here leaves only this helper. The calling test goes on with fewer rows than
  // it asked for.
  void enqueue_all(std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_TRUE(enqueue(event(id)).has_value()) << id;
  }

  // (client event id, error or "") of every row, oldest first.
  std::vector<std::pair<std::string, std::string>> rows() {
    auto conn = db->conn();
    // Ordering by rowid gives the order of insertion. COALESCE turns a NULL error into "", so an
    // unmarked row reads as {id, ""}.
    auto st = db::Statement::prepare(*conn,
                                     "SELECT client_event_id, COALESCE(error, '') FROM focus_event_outbox_v2 ORDER BY rowid");
    std::vector<std::pair<std::string, std::string>> out;
    while (st->step().value()) out.emplace_back(*st->column_text(0), *st->column_text(1));
    return out;
  }
  // Gives "" when there is no row for the id, which no expected payload equals.
  std::string stored_payload(const std::string& id) {
    auto conn = db->conn();
    auto st = db::Statement::prepare(*conn, "SELECT payload FROM focus_event_outbox_v2 WHERE client_event_id=?1");
    (void)st->bind_text(1, id);
    return st->step().value() ? *st->column_text(0) : "";
  }
  // The ids the service was sent, in order.
  std::vector<std::string> delivered_ids() {
    std::vector<std::string> ids;
    for (const auto& r : svc->requests()) {
      if (r.path != "/api/sync/events/v2") continue;
      // Reads the first event of each request only, so the comparisons in these tests count on one
      // event per delivery. Requests that were refused, held open or posted by a test directly are
      // in the log too, which is why some tests clear it first.
      ids.push_back(json::parse_strict(r.body).value()["events"][0]["clientEventId"]);
    }
    return ids;
  }
  int requests_to(const std::string& path) {
    int n = 0;
    // The comparison adds 1 for a matching path and 0 for another.
    for (const auto& r : svc->requests()) n += r.path == path;
    return n;
  }
  // Replaces one answer to a POST on the path. The first skip requests still reach the service's
  // own handler, and after the one scripted answer the handler is back, so a loop has to script
  // again for each flush.
  void script(const std::string& path, int status, std::string body, int skip = 0) {
    kelvane_cloud::RouteOverride o;
    o.method = "POST";
    o.path = path;
    o.status = status;
    o.body = std::move(body);
    o.skip = skip;
    o.times = 1;
    svc->add_override(std::move(o));
  }
  // Yields the number of events acknowledged and deleted, or an error text. An error hides the
  // count, even if some rows were delivered before it.
  auto flush() { return focus_event_outbox::focus_events_flush_v2(fake.app); }

  std::unique_ptr<kelvane_cloud::Service> svc;
  kelvane_cloud::SeededUser user;
};

TEST_F(Outbox, EnqueueTable) {
  sign_in();
  // One id on each side of the length limit: 256 bytes pass, 257 do not.
  const std::string id256(256, 'e'), id257(257, 'e');
  // Both helpers take the event by value and return the changed copy, so each table row starts
  // from a fresh event.
  auto with = [](Value e, const char* key, Value v) {
    e[key] = std::move(v);
    return e;
  };
  auto without = [](Value e, const char* key) {
    e.erase(key);
    return e;
  };
  struct Case {
    const char* label;
    Value event;
    std::string owner;  // "" : the signed-in account
    // No value means that enqueueing succeeds, whether or not it adds a row.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"an id of 256 bytes", event(id256), "", std::nullopt},
      {"an id of 257 bytes", event(id257), "", "missing_event_id"},
      {"an empty id", event(""), "", "missing_event_id"},
      {"a numeric id", with(event("x"), "clientEventId", 7), "", "missing_event_id"},
      {"no id", without(event("x"), "clientEventId"), "", "missing_event_id"},
      {"no id and another Mac: the id is checked first", with(without(event("x"), "clientEventId"), "deviceId", "mac-other"),
       "", "missing_event_id"},
      {"not an object", Value::array({"e1"}), "", "missing_event_id"},
      {"no device", without(event("x"), "deviceId"), "", "device_mismatch"},
      {"another Mac", with(event("x"), "deviceId", "mac-other"), "", "device_mismatch"},
      {"this Mac's id in other letters", with(event("x"), "deviceId", "MAC-4c4c4544-0042-3510-8052-b4c04f4d3732"), "",
       "device_mismatch"},
      {"another owner", event("o1"), "user-other", "account_changed"},
      {"the same event again", event("e1"), "", std::nullopt},
      {"the same event with another length", event("e1", 1400), "", "event_id_conflict"},
  };
  // Stored before the table runs, because its last two cases need a row for e1 to compare with:
  // equal content is accepted, 1400 seconds instead of 1500 is a conflict.
  ASSERT_TRUE(enqueue(event("e1")).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = enqueue(c.event, c.owner);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
  // Of all the cases only the 256-byte id added a row. The repeated e1 made no second one, the
  // conflict left no error text on the first, and the refusals stored nothing.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"e1", ""}, {id256, ""}}));

  // Stored compact with sorted keys at every level, so the same event in another member order is
  // the same event.
  EXPECT_EQ(stored_payload("e1"), json::dump_compact(event("e1")));
  // Looks for the literal text, so the sorting is shown without relying on dump_compact, which the
  // line above uses on both sides.
  EXPECT_NE(stored_payload("e1").find(R"("tags":{"a":{"y":2,"z":1},"b":1})"), std::string::npos);
  // Ordered keeps members as written. The text starts with tags and emergencyUsed, and has b
  // before a and z before y inside the tags.
  auto reordered = json::Ordered::parse(R"({"tags":{"b":1,"a":{"z":1,"y":2}},"emergencyUsed":false})");
  // A named copy, since items() refers to the object it is called on and must not outlive a
  // temporary.
  const Value e1 = event("e1");
  // Adds the members still missing and leaves the two already there at the front. The result has
  // the content of e1 in another order.
  for (const auto& [k, v] : e1.items())
    if (!reordered.contains(k)) reordered[k] = json::Ordered::parse(v.dump());
  ASSERT_TRUE(enqueue(Value::parse(reordered.dump())).has_value());
  EXPECT_EQ(rows().size(), 2u);
  // The payload still says 1500 seconds, so the refused event with 1400 did not overwrite it.
  EXPECT_EQ(stored_payload("e1"), json::dump_compact(event("e1"))) << "the stored row is kept on a conflict";

  // Nobody signed in: no row.
  {
    auto conn = db->conn();
    ASSERT_TRUE(db::clear_account(*conn).has_value());
  }
  // The owner passed is still the seeded user's id. With the account row cleared it matches
  // nobody, which is reported like a change of account.
  EXPECT_EQ(enqueue(event("e9")).error(), "account_changed");
  EXPECT_EQ(rows().size(), 2u);
}

// Tries three ways of not being signed in: before any sign-in, with the token gone, and with the
// token back but the account row cleared.
TEST_F(Outbox, FlushNeedsAnAccountAndSendsNothingWhenEmpty) {
  EXPECT_EQ(flush().error(), "not_authenticated");
  sign_in();
  auto empty = flush();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(svc->requests().empty()) << "no registration, no delivery";

  // With a row waiting, the errors below can't be explained by an empty outbox.
  enqueue_all({"e1"});
  cloud::clear_token();
  EXPECT_EQ(flush().error(), "not_authenticated");
  // Puts the token back, so that the account row is the only thing missing in the next flush.
  sign_in();
  {
    auto conn = db->conn();
    ASSERT_TRUE(db::clear_account(*conn).has_value());
  }
  EXPECT_EQ(flush().error(), "not_authenticated");
  EXPECT_TRUE(svc->requests().empty());
}

TEST_F(Outbox, FlushesFiftyAtATimeOldestFirstAndTheServiceHoldsEachOnce) {
  sign_in();
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // The ids run ev-59-0, ev-58-1 and so on to ev-00-59, so sorting by id would give exactly the
    // reverse of the insertion order.
    ids.push_back(fmt::format("ev-{:02}-{}", 59 - i, i));  // insertion order differs from id order
    ASSERT_TRUE(enqueue(event(ids.back())).has_value());
  }
  auto first = flush();
  ASSERT_TRUE(first.has_value()) << first.error();
  // 60 rows make one full batch of 50 and a second flush of 10. The caller has to flush again for
  // the rest.
  EXPECT_EQ(*first, 50);
  EXPECT_EQ(rows().size(), 10u);
  auto second = flush();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, 10);
  EXPECT_TRUE(rows().empty());
  // Covers both flushes: all 60 ids in the order of insertion, none sent twice.
  EXPECT_EQ(delivered_ids(), ids);
  EXPECT_EQ(requests_to("/api/devices"), 2) << "each flush registers this Mac first";
  EXPECT_EQ(flush().value(), 0);

  // The same event again is acknowledged as known.
  ASSERT_TRUE(enqueue(event(ids[0])).has_value());
  // The first delivery deleted the row, so enqueueing makes a new one. An acknowledgement of a
  // known event deletes it and counts as 1, just like a first delivery.
  EXPECT_EQ(flush().value(), 1);
}

TEST_F(Outbox, ARejectedEventIsMarkedAndTheFlushGoesOn) {
  sign_in();
  // The service already holds e2 with other content (409); e4 is not an event it accepts (400).
  auto sent = cloud::post_auth_dev("/sync/events/v2", user.token, kThisMacId,
                                   Value{{"eventVersion", 2}, {"events", Value::array({event("e2", 60)})}});
  // The service now holds e2 with 60 seconds. The outbox will send the same id with 1500, which
  // the service answers with 409.
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  Value not_accepted = event("e4");
  // A week is 604,800 seconds, so this is far over the limit. Enqueueing still takes it; the range
  // is checked by the service.
  not_accepted["actualSeconds"] = 10'000'000;
  enqueue_all({"e1", "e2", "e3"});
  ASSERT_TRUE(enqueue(not_accepted).has_value());

  auto got = flush();
  ASSERT_TRUE(got.has_value()) << got.error();
  // e1 and e3 are counted. e3 comes after the refused e2, so its delivery shows that the flush
  // went on.
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                        {"e2", "This event id was already used for another session."},
                        {"e4", "Invalid event: actualSeconds must be a whole number of seconds up to a week."}}));
  // The log holds the direct post and the four deliveries, which would otherwise show up in
  // delivered_ids() below.
  svc->clear_requests();
  EXPECT_EQ(flush().value(), 0);
  EXPECT_TRUE(delivered_ids().empty()) << "marked rows are never sent again";
}

TEST_F(Outbox, OtherFailuresEndTheFlushAndKeepTheRest) {
  sign_in();
  enqueue_all({"e1", "e2", "e3"});
  // Skipping one request lets e1 through to the service, so the 500 meets e2.
  script("/api/sync/events/v2", 500, R"({"error":"The service is busy.","code":"INTERNAL"})", 1);
  EXPECT_EQ(flush().error(), "The service is busy.");
  // e1 is gone although the flush reported an error. e2 carries no error text, unlike a row
  // refused with 400 or 409, so it remains due, and e3 was not tried.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"e2", ""}, {"e3", ""}}));

  // A 401 here is only a failed flush: the token stays and nobody is signed out.
  script("/api/sync/events/v2", 401, R"({"error":"Sign in again.","code":"UNAUTHORIZED"})");
  EXPECT_EQ(flush().error(), "Sign in again.");
  script("/api/sync/events/v2", 401, "<html>unauthorized</html>");
  // The body is not JSON and offers no message, so the status code becomes the error text.
  EXPECT_EQ(flush().error(), "HTTP 401");
  EXPECT_EQ(cloud::load_token(), user.token);
  for (const auto& [name, payload] : events()) EXPECT_NE(name, "cloud-signed-out");
  EXPECT_EQ(rows().size(), 2u);

  // A registration the service refuses ends the flush before any event is sent, every time.
  svc->clear_requests();
  // The second round shows that a refused registration is tried again on the next flush. Were it
  // skipped, the scripted 409 would stay unused and the events would go out.
  for (int i = 0; i < 2; ++i) {
    script("/api/devices", 409, R"({"error":"This account has no free device slot.","code":"DEVICE_LIMIT_REACHED"})");
    EXPECT_EQ(flush().error(), "This account has no free device slot.");
  }
  EXPECT_TRUE(delivered_ids().empty());

  // The scripted answers are used up, so the service's own handlers take the two rows that
  // survived every failure above.
  EXPECT_EQ(flush().value(), 2);
  EXPECT_TRUE(rows().empty());
}

TEST_F(Outbox, OnlyAnExactAcknowledgementDeletesTheRow) {
  sign_in();
  enqueue_all({"e1"});
  // A valid result for e1. The replies built from it are wrong only in what surrounds it.
  const std::string good = R"({"clientEventId":"e1","status":"stored","credited":true})";
  // Covers the status word, exactly one result, the id that was sent, a boolean credited, results
  // as a list, and eventVersion as the integer 2, for which 2.0 and "2" don't pass.
  for (const std::string& reply : std::vector<std::string>{
           R"({"eventVersion":2,"results":[{"clientEventId":"e1","status":"queued","credited":true}]})",
           R"({"eventVersion":2,"results":[)" + good + "," + good + "]}",
           R"({"eventVersion":2,"results":[]})",
           R"({"eventVersion":2,"results":[{"clientEventId":"e2","status":"stored","credited":true}]})",
           R"({"eventVersion":2,"results":[{"clientEventId":"e1","status":"stored"}]})",
           R"({"eventVersion":2,"results":[{"clientEventId":"e1","status":"stored","credited":"yes"}]})",
           R"({"eventVersion":1,"results":[)" + good + "]}",
           R"({"eventVersion":2.0,"results":[)" + good + "]}",
           R"({"eventVersion":"2","results":[)" + good + "]}",
           R"({"results":[)" + good + "]}",
           R"({"eventVersion":2,"results":)" + good + "}",
           "[2]",
       }) {
    SCOPED_TRACE(reply);
    script("/api/sync/events/v2", 200, reply);
    // Also shows that the row is not marked: a marked row would not be sent in the next round, and
    // that flush would return 0 instead of this error.
    EXPECT_EQ(flush().error(), "invalid_v2_ack");
    EXPECT_EQ(rows().size(), 1u);
  }
  // Other member order, unknown extra members, the status "deduped" and credited false are all
  // fine. credited has to be a boolean but needn't be true.
  script("/api/sync/events/v2", 200,
         R"({"results":[{"credited":false,"status":"deduped","clientEventId":"e1","extra":1}],"eventVersion":2,"x":0})");
  EXPECT_EQ(flush().value(), 1);
  EXPECT_TRUE(rows().empty());
}

TEST_F(Outbox, AnUnreadableStoredEventFailsTheFlushAndStays) {
  sign_in();
  enqueue_all({"e1"});
  {
    auto conn = db->conn();
    // Cuts the JSON off after a key. There is no WHERE clause, but e1 is the only row.
    auto st = db::Statement::prepare(*conn, "UPDATE focus_event_outbox_v2 SET payload='{\"clientEventId\":'");
    ASSERT_TRUE(st->run().has_value());
  }
  auto got = flush();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  // The failure comes from reading the row, not from judging a reply; as checked below, nothing
  // was sent.
  EXPECT_NE(got.error(), "invalid_v2_ack");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(delivered_ids().empty());
}

TEST_F(Outbox, AnAccountChangeDuringADeliveryLeavesTheRow) {
  sign_in();
  enqueue_all({"e1"});
  struct Change {
    const char* label;
    std::function<void()> act;
  };
  const Change changes[] = {
      {"a sign-out", [&] { cloud::sign_out_locally(fake.app, "test"); }},
      {"a sign-out and a sign-in of the same account",
       [&] {
         cloud::sign_out_locally(fake.app, "test");
         friend_focus::invalidate_transport(fake.app);
         ASSERT_TRUE(cloud::store_token(user.token).has_value());
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    // The wait below ends at the first logged delivery, so one left from the previous round would
    // end it too early.
    svc->clear_requests();
    kelvane_cloud::RouteOverride hold;
    hold.path = "/api/sync/events/v2";
    // The request is logged but gets no answer until the overrides are cleared.
    hold.hang = true;
    svc->add_override(hold);
    // flush() blocks on the held answer, so it needs a thread of its own while this one changes
    // the account.
    auto flushing = std::async(std::launch::async, [&] { return flush(); });
    while (delivered_ids().empty()) std::this_thread::sleep_for(5ms);
    // Must come before the override is cleared. Released first, the delivery could finish before
    // the account changes.
    c.act();
    svc->clear_overrides();
    EXPECT_EQ(flushing.get().error(), "account_changed");
    EXPECT_EQ(rows().size(), 1u);
    // Prepares the next round, and after the last one the final flush.
    sign_in();
  }
  // The row kept through both changes is unmarked and can still be delivered.
  EXPECT_EQ(flush().value(), 1);
  EXPECT_TRUE(rows().empty());
}

}  // namespace

// The invitation poll loop on a manual clock, with a scripted pending list and a fake notification
// center: when polls run, what the cache and the page's event see, which invitations are notified
// (once, and again only after a failure), the notified list in the store, the failure warnings,
// an account switch during a poll, and the removal of the retired launch agent.
#include "cloud/invite_poll.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "cloud_fixture.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_notification_center.h"
#include "platform/fake/manual_clock.h"
#include "shell/notify.h"
#include "store/log.h"

namespace {

using namespace std::chrono_literals;
using json::Value;
using platform::fake::FakeNotificationCenter;
using std::chrono::steady_clock;

// The remaining time is a JSON value rather than an int, so a test can pass zero, a fraction or
// text. The device and session names are the ones the expected notification body is built from.
Value invite(const std::string& id, Value remaining = 30) {
  return {{"id", id}, {"remainingSeconds", std::move(remaining)}, {"fromDeviceName", "Studio B"},
          {"sessionName", "Deep work"}, {"hardLock", false}};
}

// The pending cache, the notifier and the log are reached through free functions and outlive a
// test object, so the fixture sets them up and takes them down around each test. Polls answer from
// `reply`, and nothing is notified until the test calls run_tasks().
class InvitePoll : public testsupport::CloudFixture {
 protected:
  // The base comes first because the log needs its temporary folder. The pending cache is cleared
  // so that a list stored by an earlier test cannot satisfy or break an assertion here.
  void SetUp() override {
    CloudFixture::SetUp();
    invite_poll::clear_pending();
    auto bundle = std::make_shared<platform::fake::FakeMainBundle>();
    bundle->info = Value{{"CFBundleIdentifier", "in.kelvane.desktop"}};
    // Permission is granted by default; a test about refusal changes this on the shared center,
    // and the notifier sees it at its next attempt.
    center->status = platform::kAuthorizationAuthorized;
    notify::configure(std::make_shared<notify::Notifier>(bundle, center, clock, notify::Notifier::Waits{1000ms, 1000ms}));
    ASSERT_TRUE(klog::init({.dir = dir.path() / "logs", .console = false}).has_value());
  }
  // The installed notifier was built from this fixture's clock and center, and the log writes into
  // its folder, so both are released before the base and the members go.
  void TearDown() override {
    klog::shutdown();
    notify::configure(nullptr);
    CloudFixture::TearDown();
  }

  void sign_in(const std::string& user = "user-a") { signed_in_as(user, user + "@example.com", "tok." + user); }

  // A loop whose fetch answers `reply` and whose notification tasks wait in `tasks`.
  invite_poll::PollLoop loop() {
    // The fetch reads `reply` when it is called, not when the loop is built, so a test can change
    // the answer between two ticks of the same loop.
    return invite_poll::PollLoop(
        fake.app, timings,
        [this](const cloud::RequestOptions& o) {
          ++fetches;
          bounds.push_back(o.bound);
          return reply;
        },
        [this](std::function<void()> task) { tasks.push_back(std::move(task)); });
  }
  void run_tasks() {
    // The exchange empties the member before the first task runs. A task queued meanwhile lands in
    // the new vector and waits for the next call, instead of growing the one being iterated.
    for (auto& t : std::exchange(tasks, {})) t();
  }
  // Reads the store and not the loop's memory, so it shows what a restarted program would find.
  Value notified(const std::string& user = "user-a") {
    auto conn = db->conn();
    return db::kv_get_json(*conn, invite_poll::notified_key(user));
  }
  int updates() const {
    int n = 0;
    // Each comparison adds 0 or 1. An event of the right name that carries a payload is not
    // counted, so the tests also hold the event to a null payload.
    for (const auto& [name, payload] : events()) n += name == "focus-invites-updated" && payload.is_null();
    return n;
  }
  std::string log_text() {
    // The file is read through a separate stream, so lines still buffered by the logger have to be
    // written out first.
    klog::flush();
    std::ifstream in(dir.path() / "logs" / "kelvane.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  platform::fake::ManualClock clock;
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  // The first value is the period, which is why the polls of the run test fall on multiples of 50
  // ms.
  invite_poll::Timings timings{50ms, 40ms, 30ms};
  // An empty array is a successful poll without invitations; a failed poll is an unexpected
  // string.
  std::expected<Value, std::string> reply = Value::array();
  int fetches = 0;
  std::vector<std::optional<std::chrono::milliseconds>> bounds;
  std::vector<std::function<void()>> tasks;
};

// The next tick is the first multiple of the period that lies after the due tick and not before
// the end of the poll.
TEST(InvitePollGrid, NextTickStaysOnTheGridAndSkipsMissedTicks) {
  const steady_clock::time_point t0{};
  const auto period = 5000ms;
  struct Case {
    std::chrono::milliseconds poll_ended;  // after the tick due at t0
    std::chrono::milliseconds next;
  };
  // A poll that ends exactly on a grid point still gets that tick: 5000 ms gives 5000, while 5001
  // gives 10000. After 12000 ms the ticks at 5000 and 10000 are gone and the next is 15000, with
  // no burst to catch up.
  for (const Case& c : {Case{10ms, 5000ms}, Case{4999ms, 5000ms}, Case{5000ms, 5000ms}, Case{5001ms, 10000ms},
                        Case{12000ms, 15000ms}, Case{15000ms, 15000ms}}) {
    EXPECT_EQ(invite_poll::next_tick(t0, period, t0 + c.poll_ended), t0 + c.next) << c.poll_ended.count();
  }
  // With the defaults a poll that uses its whole 4 s bound still ends before the next tick at 5 s.
  EXPECT_EQ(invite_poll::Timings{}.period, 5s);
  EXPECT_EQ(invite_poll::Timings{}.poll_bound, 4s);
  EXPECT_EQ(invite_poll::Timings{}.completion_wait, 3s);
}

// Time is the local variable `now`, moved only by the sleep callback and the slow poll, so the
// expected instants are exact and nothing really waits.
TEST_F(InvitePoll, FirstPollAtOnceThenEveryPeriodWithItsBound) {
  sign_in();
  steady_clock::time_point now{};
  std::vector<steady_clock::time_point> slept;
  std::vector<steady_clock::time_point> polled;
  auto l = invite_poll::PollLoop(
      fake.app, timings,
      [&](const cloud::RequestOptions& o) -> std::expected<Value, std::string> {
        EXPECT_EQ(o.bound, timings.poll_bound);
        polled.push_back(now);
        // The second poll starts at 50 ms and ends at 170 ms. The ticks at 100 and 150 are
        // dropped, and the third poll runs at 200, back on the grid.
        if (polled.size() == 2) now += 120ms;  // a slow poll: the ticks it overran are skipped
        return Value::array();
      },
      [](std::function<void()>) {});
  l.run(4, [&] { return now; },
        [&](steady_clock::time_point t) {
          slept.push_back(t);
          // Waking exactly at the requested instant lets `polled` show the times the loop asked
          // for.
          now = t;
        });
  const steady_clock::time_point t0{};
  EXPECT_EQ(polled, (std::vector{t0, t0 + 50ms, t0 + 200ms, t0 + 250ms}));
  // Every successful poll sends the event, even though the list stayed empty throughout.
  EXPECT_EQ(updates(), 4);
}

TEST_F(InvitePoll, SignedOutTicksClearTheCacheAndTellThePage) {
  auto l = loop();
  // The cache is filled beforehand; otherwise an empty result could not be told from one that was
  // never cleared.
  invite_poll::store_pending("user-a", Value::array({invite("i1")}));
  l.tick();
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(updates(), 1);
  EXPECT_EQ(invite_poll::pending_for("user-a"), Value::array());

  // An account row without a token is signed out too.
  sign_in();
  // Signing in leaves both the row and the token; removing only the token isolates the second way
  // of being signed out.
  cloud::clear_token();
  invite_poll::store_pending("user-a", Value::array({invite("i1")}));
  l.tick();
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(updates(), 2);
  EXPECT_EQ(invite_poll::pending_for("user-a"), Value::array());
}

TEST_F(InvitePoll, TheSameListEveryTickIsNotifiedOnce) {
  sign_in();
  reply = Value::array({invite("i1"), invite("i2")});
  {
    // The inner scope destroys this loop, so the one built later starts without its memory and has
    // only the store to go by.
    auto l = loop();
    for (int i = 0; i < 3; ++i) {
      l.tick();
      run_tasks();
    }
  }
  // The event follows each poll, not each change: three equal lists give three events but two
  // notifications.
  EXPECT_EQ(updates(), 3);
  EXPECT_EQ(invite_poll::pending_for("user-a"), *reply);
  // The cache belongs to an account, so asking for another one gives an empty list and not the
  // first one's invitations.
  EXPECT_EQ(invite_poll::pending_for("user-b"), Value::array());
  const auto added = center->added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].identifier, "focus-invite-i1");
  EXPECT_EQ(added[0].title, "Join a focus session");
  EXPECT_EQ(added[0].body, "Studio B started Deep work. Open Kelvane to join.");
  EXPECT_EQ(added[1].identifier, "focus-invite-i2");
  EXPECT_EQ(notified(), Value::array({"i1", "i2"}));
  EXPECT_EQ(count(log_text(), R"(focus invite "i1": notification accepted by macOS)"), 1);

  // Another run of the program with the same store: still nothing new.
  auto restarted = loop();
  // Both ids are already in the stored list, so this tick must add no request to the two above.
  restarted.tick();
  run_tasks();
  EXPECT_EQ(center->added().size(), 2u);
}

TEST_F(InvitePoll, OnlyAPositiveWholeRemainingTimeIsNotified) {
  sign_in();
  Value missing = invite("i-missing");
  missing.erase("remainingSeconds");
  // The device name is null and the session name is absent; both fall back to general wording in
  // the notification body.
  Value no_names = {{"id", "i-bare"}, {"remainingSeconds", 5}, {"fromDeviceName", nullptr}};
  // Of ten elements two qualify, "i-thirty" and "i-bare". 30.0 fails although its value is whole,
  // because it is a floating-point number; "30" is text; the id 7 is not a string; the last
  // element is not an object.
  reply = Value::array({invite("i-zero", 0), invite("i-frac", 12.5), missing, invite("i-text", "30"),
                        invite("i-neg", -3), invite("i-whole-float", 30.0), invite("i-thirty", 30), no_names,
                        Value{{"id", 7}, {"remainingSeconds", 30}}, Value("i-text-only")});
  auto l = loop();
  l.tick();
  run_tasks();
  EXPECT_EQ(invite_poll::pending_for("user-a"), *reply) << "the page gets every element unchanged";
  const auto added = center->added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].identifier, "focus-invite-i-thirty");
  EXPECT_EQ(added[1].body, "Another device started a focus session. Open Kelvane to join.");
  EXPECT_EQ(notified(), Value::array({"i-thirty", "i-bare"}));
}

TEST_F(InvitePoll, InvitesThatAreNotAListAreCachedAndNothingIsNotified) {
  sign_in();
  reply = Value{{"id", "i1"}, {"remainingSeconds", 30}};
  auto l = loop();
  l.tick();
  EXPECT_EQ(invite_poll::pending_for("user-a"), *reply);
  EXPECT_EQ(updates(), 1);
  // Not even an empty task is handed out when there is nothing to notify.
  EXPECT_TRUE(tasks.empty());

  // A notified list that is not a list counts as empty and is replaced.
  {
    auto conn = db->conn();
    // The object has "i1" as a key. Were keys taken for notified ids, the invitation below would
    // be skipped and no request would be added.
    ASSERT_TRUE(db::kv_set_json(*conn, invite_poll::notified_key("user-a"), Value{{"i1", true}}).has_value());
  }
  reply = Value::array({invite("i1")});
  l.tick();
  run_tasks();
  EXPECT_EQ(center->added().size(), 1u);
  EXPECT_EQ(notified(), Value::array({"i1"}));
}

TEST_F(InvitePoll, TheNotifiedListKeepsTheNewest200) {
  sign_in();
  Value old = Value::array();
  // Exactly 200 ids fill the list to its limit, so a single new one must push out a single old
  // one.
  for (int i = 0; i < 200; ++i) old.push_back(fmt::format("old-{}", i));
  {
    auto conn = db->conn();
    ASSERT_TRUE(db::kv_set_json(*conn, invite_poll::notified_key("user-a"), old).has_value());
    ASSERT_TRUE(db::kv_set_json(*conn, invite_poll::notified_key("user-b"), Value::array({"b1"})).has_value());
  }
  // The ids at both ends of the list are offered again. "old-0" is still known when the poll
  // judges it and is dropped only after "new" is appended: 201 entries lose the first, leaving
  // "old-1" to "new".
  reply = Value::array({invite("old-0"), invite("old-199"), invite("new")});
  auto l = loop();
  l.tick();
  run_tasks();
  ASSERT_EQ(center->added().size(), 1u) << "ids still in the list are not notified again";
  const Value now = notified();
  ASSERT_EQ(now.size(), 200u);
  EXPECT_EQ(now.front(), "old-1");
  EXPECT_EQ(now.back(), "new");
  EXPECT_EQ(notified("user-b"), Value::array({"b1"})) << "another account's list is left alone";
}

TEST_F(InvitePoll, AFailedNotificationIsTriedAgainAtTheNextPoll) {
  sign_in();
  reply = Value::array({invite("i1")});
  auto l = loop();

  center->status = platform::kAuthorizationDenied;
  for (int i = 0; i < 2; ++i) {
    l.tick();
    // A task on the second tick too proves that the failure freed the invitation; if it still
    // counted as in flight, nothing would be queued.
    ASSERT_EQ(tasks.size(), 1u) << "tick " << i;
    run_tasks();
  }
  EXPECT_TRUE(center->added().empty());
  EXPECT_EQ(count(log_text(), R"(focus invite "i1": notification failed: "notification permission is not granted; )"
                              R"(enable it in System Settings")"),
            2);

  // The system takes the request but never confirms it.
  center->status = platform::kAuthorizationAuthorized;
  // The fake records a held request but does not confirm it, so the attempt ends as a timeout.
  center->holdAdds = true;
  l.tick();
  run_tasks();
  EXPECT_EQ(count(log_text(), R"(focus invite "i1": notification failed: "notification confirmation timed out")"), 1);
  // No failure so far has recorded the id, and that is what lets the next poll try again.
  EXPECT_EQ(notified(), Value::array());

  // The system refuses it.
  center->holdAdds = false;
  center->addError = "the notification daemon went away";
  l.tick();
  run_tasks();
  EXPECT_EQ(count(log_text(), R"(focus invite "i1": notification failed: "the notification daemon went away")"), 1);

  center->addError.reset();
  // The first round succeeds and stores the id; the other two must find it there and queue
  // nothing.
  for (int i = 0; i < 3; ++i) {
    l.tick();
    run_tasks();
  }
  // The two attempts without permission are missing from this count because they ended before a
  // request was made.
  EXPECT_EQ(center->added().size(), 3u) << "the held, the refused and the confirmed request";
  EXPECT_EQ(notified(), Value::array({"i1"}));
  EXPECT_TRUE(tasks.empty());
}

TEST_F(InvitePoll, AFloodOfInvitationsIsNotifiedOneAtATimeFromABoundedQueue) {
  sign_in();
  // Eight more than the queue holds, so one poll cannot take them all and the leftover is known
  // exactly.
  const std::size_t flood = invite_poll::kQueuedNotifications + 8;
  reply = Value::array();
  for (std::size_t i = 0; i < flood; ++i) reply->push_back(invite(fmt::format("i{}", i)));
  auto l = loop();
  l.tick();
  ASSERT_EQ(tasks.size(), 1u) << "one task runs the whole queue";
  // While it has not run, another poll neither starts a second task nor queues past the bound.
  l.tick();
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(center->added().size(), invite_poll::kQueuedNotifications);
  EXPECT_EQ(notified().size(), invite_poll::kQueuedNotifications);

  // What did not fit is taken by the next poll.
  l.tick();
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(center->added().size(), flood);
  Value expected = Value::array();
  for (std::size_t i = 0; i < flood; ++i) expected.push_back(fmt::format("i{}", i));
  // The order of the list survives the split into two rounds: the ids that fitted first, then the
  // last eight.
  EXPECT_EQ(notified(), expected);
  l.tick();
  EXPECT_TRUE(tasks.empty());
}

TEST_F(InvitePoll, FailuresAreLoggedAtTheFirstAndEveryTwelfth) {
  sign_in();
  auto l = loop();
  reply = std::unexpected(std::string("network error: connection refused"));
  // Of 25 failures the 1st, 12th and 24th are logged. The total of three below also rules out a
  // line for the 13th or the 25th.
  for (int i = 0; i < 25; ++i) l.tick();
  EXPECT_EQ(l.failures(), 25u);
  EXPECT_EQ(updates(), 0) << "a failed poll tells the page nothing";
  std::string text = log_text();
  for (int n : {1, 12, 24}) {
    EXPECT_EQ(count(text, fmt::format(R"(focus invite poll failed (attempt {}): "network error: connection refused")", n)), 1)
        << n;
  }
  EXPECT_EQ(count(text, "focus invite poll failed"), 3);

  reply = Value::array();
  l.tick();
  // One success resets the count, so the next failure is attempt 1 again and is logged at once
  // instead of waiting for a twelfth.
  EXPECT_EQ(l.failures(), 0u);
  reply = std::unexpected(std::string("HTTP 502"));
  l.tick();
  EXPECT_EQ(count(log_text(), R"(focus invite poll failed (attempt 1): "HTTP 502")"), 1);
}

TEST_F(InvitePoll, AnAccountSwitchDuringAPollDropsItsResult) {
  sign_in();
  // The old entry would be overwritten if the late result were still stored under the first
  // account.
  invite_poll::store_pending("user-a", Value::array({"earlier"}));
  // `asked` tells that the fetch has begun and `answer` keeps it there, so the switch is sure to
  // fall between the request and its result.
  std::promise<void> asked, answer;
  auto answered = answer.get_future().share();
  auto l = invite_poll::PollLoop(
      fake.app, timings,
      [&](const cloud::RequestOptions&) -> std::expected<Value, std::string> {
        asked.set_value();
        answered.wait();
        return Value::array({invite("i1")});
      },
      [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  // The tick needs its own thread because its fetch blocks until this thread has switched the
  // account.
  auto polling = std::async(std::launch::async, [&] { l.tick(); });
  asked.get_future().wait();
  sign_in("user-b");
  answer.set_value();
  // Joining the poll first makes it safe to read the events and tasks it may have written.
  polling.get();
  EXPECT_EQ(invite_poll::pending_for("user-a"), Value::array({"earlier"}));
  EXPECT_EQ(invite_poll::pending_for("user-b"), Value::array());
  EXPECT_EQ(updates(), 0);
  EXPECT_TRUE(tasks.empty());

  // A new token of the same account keeps the result.
  std::promise<void> asked2, answer2;
  auto l2 = invite_poll::PollLoop(
      fake.app, timings,
      [&](const cloud::RequestOptions&) -> std::expected<Value, std::string> {
        asked2.set_value();
        answer2.get_future().wait();
        return Value::array({invite("i2")});
      },
      [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  auto again = std::async(std::launch::async, [&] { l2.tick(); });
  asked2.get_future().wait();
  // Only the token changes while the account stays "user-b": the result is judged by account, so
  // it is kept.
  ASSERT_TRUE(cloud::store_token("tok.user-b.2").has_value());
  answer2.set_value();
  again.get();
  EXPECT_EQ(invite_poll::pending_for("user-b"), Value::array({invite("i2")}));
  EXPECT_EQ(tasks.size(), 1u);

  // A notification task of an account that has gone stops before asking anything.
  sign_in("user-c");
  run_tasks();
  // The account is checked before the permission is asked for, so a stale task does not touch the
  // notification center at all.
  EXPECT_EQ(center->statusCalls(), 0);
  EXPECT_TRUE(center->added().empty());
  // The insert succeeds only if the key is absent. An entry left behind would keep this invitation
  // from being queued again by the same loop.
  EXPECT_TRUE(l2.in_flight()->insert("user-b:i2")) << "its in-flight entry was freed";
}

TEST_F(InvitePoll, TheRetiredAgentIsRemoved) {
  const auto plist = dir.path() / "Library" / "LaunchAgents" / "in.kelvane.desktop.invitepoll.plist";
  const auto support = dir.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  platform::fake::FakeSystemTool sim;
  // The padding and newline around 501 must be gone in the launchctl target checked below.
  sim.on("id", [](auto&) { return Fake::exited(0, " 501\n"); });
  // A failing bootout is the normal case when no such job is loaded, so it must neither be logged
  // nor stop the removal of the files.
  sim.on("launchctl", [](auto&) { return Fake::exited(3, "", "no such job"); });

  // Nothing there: the bootout is still asked for, nothing is logged, no folder is made.
  invite_poll::remove_poll_agent(sim);
  ASSERT_EQ(sim.calls().size(), 2u);
  EXPECT_EQ(sim.calls()[1].tool, "launchctl");
  EXPECT_EQ(sim.calls()[1].args, (std::vector<std::string>{"bootout", "gui/501/in.kelvane.desktop.invitepoll"}));
  EXPECT_EQ(count(log_text(), "invite-poll"), 0);
  EXPECT_FALSE(std::filesystem::exists(support));

  std::filesystem::create_directories(plist.parent_path());
  std::filesystem::create_directories(support);
  // The fourth file shows that the old files are removed by name and the folder, with whatever
  // else is in it, stays.
  for (const auto& f : {plist, support / "invite-poll.json", support / "invite-poll-seen.txt", support / "kelvane.db.keep"})
    std::ofstream(f) << "x";
  invite_poll::remove_poll_agent(sim);
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_FALSE(std::filesystem::exists(support / "invite-poll.json"));
  EXPECT_FALSE(std::filesystem::exists(support / "invite-poll-seen.txt"));
  EXPECT_TRUE(std::filesystem::exists(support / "kelvane.db.keep"));
  // One line in total: the first call, which found no files, added none.
  EXPECT_EQ(count(log_text(), "removed the obsolete invite-poll agent"), 1);

  // Without id the target has an empty user id.
  platform::fake::FakeSystemTool bare;
  bare.on("launchctl", [](auto&) { return Fake::exited(0); });
  invite_poll::remove_poll_agent(bare);
  // No answer is scripted for id here, so the user id is empty and two slashes meet; the bootout
  // is still attempted.
  EXPECT_EQ(bare.calls().back().args, (std::vector<std::string>{"bootout", "gui//in.kelvane.desktop.invitepoll"}));
}

}  // namespace

// The command table: its registry against the published table of commands, where bodies run,
// how arguments are read, and what reaches the page.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/startup.h"
#include "friend_focus/events.h"
#include "friend_focus/friend_focus.h"
#include "installation/update/update.h"
#include "src/fake_shell.h"
#include "test_support.h"

namespace {

using command_args::ParamInfo;
using command_args::Source;
using commands::Runs;
using shell::Json;

// ---- the registry, typed from the published table ----------------------------------------------

ParamInfo app() { return {Source::app, "app", "application handle"}; }
ParamInfo guard() { return {Source::managed, "guard", "CloseGuard"}; }
ParamInfo room() { return {Source::managed, "runtime", "RoomRuntime"}; }
ParamInfo update_state() { return {Source::managed, "state", "UpdateState"}; }
ParamInfo key(const char* name, const char* type) { return {Source::payload, name, type}; }
ParamInfo s(const char* name) { return key(name, "string"); }

struct Row {
  const char* name;
  Runs runs;
  std::vector<ParamInfo> params;
};

const Runs S = Runs::sync;
const Runs A = Runs::async;
// Away from the main thread, on the table's lane: bodies that read files, run tools or ask the
// keychain, which would hold the window for longer than a frame.
const Runs W = Runs::serial;

const std::vector<Row> kPublishedTable = {
    // application shell
    {"notification_permission_status", A, {}},
    {"request_notification_permission", A, {}},
    {"notify", S, {s("title"), s("body")}},
    {"open_notification_settings", S, {}},
    {"open_url", S, {s("url")}},
    {"save_png", W, {s("dataUrl"), s("filename")}},
    {"set_close_guard", S, {key("locked", "boolean"), guard()}},
    {"show_window", S, {app()}},
    // blocking, hard locks, schedules
    {"apply_block", A, {app(), room(), key("config", "BlockConfig"), key("expectedOwner", "optional string")}},
    {"stop_blocking", S, {}},
    {"blocking_status", W, {}},
    {"block_stats", W, {}},
    {"automation_status", W, {}},
    {"request_automation", W, {key("bundleIds", "list of string")}},
    {"open_automation_settings", S, {}},
    {"set_hard_locks", S, {app(), key("locks", "list of HardLock")}},
    {"release_hard_lock", S, {s("instanceId"), s("reason")}},
    {"release_all_hard_locks", S, {s("reason")}},
    {"hard_lock_state", W, {}},
    {"request_unlock", S, {}},
    {"cancel_unlock", S, {}},
    {"set_schedule_windows", S, {key("windows", "list of ScheduleWindow")}},
    {"list_installed_apps", W, {}},
    // cloud account and devices
    {"auth_status", W, {app()}},
    {"auth_logout", S, {app()}},
    {"device_info", W, {app()}},
    {"focus_event_enqueue_v2", S, {app(), s("ownerUserId"), key("event", "any")}},
    {"auth_register", A, {app(), s("email"), s("password")}},
    {"auth_login", A, {app(), s("email"), s("password")}},
    {"auth_adopt_token", A, {app(), s("token")}},
    {"auth_verify_email_request", A, {app()}},
    {"auth_verify_email", A, {app(), s("code")}},
    {"auth_password_reset_request", A, {s("email")}},
    {"account_delete", A, {app()}},
    {"register_device_cmd", A, {app()}},
    {"device_list", A, {app()}},
    {"device_remove", A, {app(), s("deviceId")}},
    {"unpair_device", A, {app()}},
    {"feedback_list", A, {app(), s("sort")}},
    {"feedback_submit", A, {app(), s("title"), s("body")}},
    {"feedback_vote", A, {app(), s("id")}},
    {"feedback_unvote", A, {app(), s("id")}},
    {"feedback_report", A, {app(), s("id"), s("reason")}},
    {"focus_invite_send", A, {app(), key("input", "FocusInviteSendInput")}},
    {"focus_invites_pending", A, {app()}},
    {"focus_invite_accept", A, {app(), s("id")}},
    {"focus_invite_decline", A, {app(), s("id")}},
    {"focus_session_end", A, {app(), s("sessionId")}},
    {"focus_events_flush_v2", A, {app()}},
    {"funnel_track", A, {app(), key("body", "any")}},
    {"onboarding_submit", A, {app(), key("body", "any")}},
    // study rooms
    {"friend_focus_state", A, {app(), room()}},
    {"friend_focus_refresh", A, {app(), room()}},
    {"friend_focus_create", A, {app(), room(), key("input", "CreateInput")}},
    {"friend_focus_preview", A, {app(), s("code")}},
    {"friend_focus_join", A, {app(), room(), key("input", "JoinInput")}},
    {"friend_focus_ready",
     A,
     {app(), room(), key("ready", "boolean"), key("blocklistId", "optional string"), key("targets", "optional Targets")}},
    {"friend_focus_start", A, {app(), room()}},
    {"friend_focus_leave", A, {app(), room()}},
    {"friend_focus_notification_preference", S, {app(), key("enabled", "optional boolean")}},
    // helper installation and updates
    {"helper_status", W, {}},
    {"install_helper", W, {}},
    {"login_item_status", W, {}},
    {"set_login_item", W, {key("enabled", "boolean")}},
    {"app_login_item_status", W, {}},
    {"set_app_login_item", W, {key("enabled", "boolean")}},
    {"open_login_items_settings", S, {}},
    {"update_status", W, {app(), update_state()}},
    {"check_for_updates", A, {app(), update_state()}},
};

std::string describe(const std::vector<ParamInfo>& params) {
  std::string out;
  for (const auto& p : params) {
    out += "[" + std::to_string(static_cast<int>(p.source)) + " " + p.name + ": " + p.type + "]";
  }
  return out;
}

TEST(CommandRegistry, MatchesThePublishedTable) {
  std::map<std::string, const commands::Command*> registered;
  for (const auto& c : commands::all()) {
    EXPECT_TRUE(registered.emplace(c.name, &c).second) << "registered twice: " << c.name;
  }
  std::set<std::string> published;
  for (const Row& row : kPublishedTable) {
    published.insert(row.name);
    auto it = registered.find(row.name);
    if (it == registered.end()) {
      ADD_FAILURE() << "missing: " << row.name;
      continue;
    }
    EXPECT_EQ(it->second->runs, row.runs) << row.name;
    EXPECT_EQ(describe(it->second->params), describe(row.params)) << row.name;
  }
  for (const auto& [name, c] : registered) EXPECT_TRUE(published.contains(name)) << "not a command: " << name;
}

// ---- placement -------------------------------------------------------------------------------

struct Answer {
  bool ok = false;
  Json value;
};

// An invocation whose answer arrives in a future.
shell::Invocation call(const shell::AppHandle& app, std::string cmd, shell::Payload payload,
                       std::shared_ptr<std::promise<Answer>> done) {
  return shell::Invocation(std::move(cmd), std::move(payload), app, "main",
                           [done](bool ok, Json v) { done->set_value(Answer{ok, std::move(v)}); });
}

TEST(Commands, SyncBodiesRunOnTheDispatchingThreadAndAsyncBodiesOnTasks) {
  testsupport::FakeApp fake;
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran_on;
  std::vector<commands::Command> recording = commands::all();
  for (auto& c : recording) {
    c.body = [&, name = c.name](const shell::Invocation&) -> shell::CommandTable::Result {
      std::lock_guard lock(mutex);
      ran_on[name] = std::this_thread::get_id();
      return Json(nullptr);
    };
  }
  shell::CommandTable table([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
  commands::install(table, recording);

  for (const Row& row : kPublishedTable) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    ASSERT_TRUE(table.dispatch(call(fake.app, row.name, Json::object(), done))) << row.name;
    if (row.runs == Runs::sync) {
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << row.name << " answers before the table returns";
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << row.name;
    std::lock_guard lock(mutex);
    if (row.runs == Runs::sync) {
      EXPECT_EQ(ran_on.at(row.name), std::this_thread::get_id()) << row.name;
    } else {
      EXPECT_NE(ran_on.at(row.name), std::this_thread::get_id()) << row.name;
    }
  }
}

// The serial lane: bodies run away from the dispatching thread, one at a time and in call order;
// while the lane is full a call is refused at once, in words, and the lane takes calls again once
// it has room.
TEST(Commands, SerialBodiesRunInCallOrderOffTheMainThreadAndAFullLaneRefusesInWords) {
  testsupport::FakeApp fake;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0, most_at_once = 0;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  shell::CommandTable table([](std::function<void()> task) { (void)rt::spawn(std::move(task)); }, 4);
  table.add_serial("slow", [&](const shell::Invocation& inv) -> shell::CommandTable::Result {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    threads.insert(std::this_thread::get_id());
    changed.wait(lock, [&] { return released; });
    order.push_back(std::get<Json>(inv.payload()).value("n", -1));
    --running;
    return Json(order.back());
  });
  std::vector<std::future<Answer>> answers;
  auto send = [&](int n) {
    auto done = std::make_shared<std::promise<Answer>>();
    answers.push_back(done->get_future());
    EXPECT_TRUE(table.dispatch(call(fake.app, "slow", Json{{"n", n}}, done)));
  };
  // The first is taken off the lane at once and blocks; four more fill it; the rest are refused.
  send(0);
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (running == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(running, 1) << "the first call never started";
  }
  for (int n = 1; n < 8; ++n) send(n);
  for (int n = 5; n < 8; ++n) {
    ASSERT_EQ(answers[n].wait_for(std::chrono::seconds(0)), std::future_status::ready) << n << " is refused at once";
    const Answer refused = answers[n].get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "command slow refused: too many calls are waiting; try again in a moment");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(answers[n].wait_for(std::chrono::seconds(30)), std::future_status::ready) << n;
    const Answer a = answers[n].get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, n);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // Room again: the next call runs.
  send(9);
  ASSERT_EQ(answers.back().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answers.back().get().value, 9);
}

// A gate the bodies of a test wait at until it opens; counts the bodies that reached it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::map<std::string, int> arrived;
  void pass(const std::string& who) {
    std::unique_lock lock(mutex);
    ++arrived[who];
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_arrived(const std::string& who, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived[who] >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Serial commands run on lanes of their own: a body that holds its lane holds no other command,
// two commands named on one lane still run one at a time, and a command that only reads, called
// again while a call of it with the same arguments is under way, shares that call's answer (its
// body runs once); calls with other arguments run on their own, and the calls sharing one answer
// are bounded like the calls waiting on a lane.
TEST(Commands, ASlowSerialCommandHoldsOnlyItsOwnLaneAndRepeatedReadsShareOneAnswer) {
  testsupport::FakeApp fake;
  Gate gate;
  shell::CommandTable table([](std::function<void()> task) { (void)rt::spawn(std::move(task)); }, 3);
  const auto n_of = [](const shell::Invocation& inv) { return std::get<Json>(inv.payload()).value("n", -1); };
  table.add_serial("slow", [&](const shell::Invocation&) -> shell::CommandTable::Result {
    gate.pass("slow");
    return Json("slow");
  });
  table.add_serial("quick", [](const shell::Invocation&) -> shell::CommandTable::Result { return Json("quick"); });
  std::vector<std::string> item_order;
  std::mutex item_mutex;
  table.add_serial(
      "writer_a",
      [&](const shell::Invocation&) -> shell::CommandTable::Result {
        gate.pass("writer_a");
        std::lock_guard lock(item_mutex);
        item_order.push_back("a");
        return Json("a");
      },
      {.lane = "items"});
  table.add_serial(
      "writer_b",
      [&](const shell::Invocation&) -> shell::CommandTable::Result {
        std::lock_guard lock(item_mutex);
        item_order.push_back("b");
        return Json("b");
      },
      {.lane = "items"});
  table.add_serial(
      "read",
      [&](const shell::Invocation& inv) -> shell::CommandTable::Result {
        gate.pass("read");
        return Json(n_of(inv) * 10);
      },
      {.shares_answer = true});

  std::deque<std::future<Answer>> answers;  // a deque: the references handed out stay valid
  auto send = [&](const char* cmd, int n) -> std::future<Answer>& {
    auto done = std::make_shared<std::promise<Answer>>();
    answers.push_back(done->get_future());
    EXPECT_TRUE(table.dispatch(call(fake.app, cmd, Json{{"n", n}}, done)));
    return answers.back();
  };
  auto answer_of = [](std::future<Answer>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  };

  // A slow body holds its own lane only.
  send("slow", 0);
  ASSERT_TRUE(gate.wait_arrived("slow", 1));
  EXPECT_EQ(answer_of(send("quick", 0)).value, "quick");

  // One lane named by two commands: the second waits for the first.
  send("writer_a", 0);
  ASSERT_TRUE(gate.wait_arrived("writer_a", 1));
  auto& b = send("writer_b", 0);
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Repeated reads join the one under way, up to the bound; other arguments run on their own.
  auto& first = send("read", 1);
  ASSERT_TRUE(gate.wait_arrived("read", 1));
  std::vector<std::future<Answer>*> joined;
  for (int i = 0; i < 3; ++i) joined.push_back(&send("read", 1));
  auto& refused = send("read", 1);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "refused at once";
  const Answer no = refused.get();
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.value, "command read refused: too many calls are waiting; try again in a moment");
  auto& other = send("read", 2);

  gate.release();
  EXPECT_EQ(answer_of(first).value, 10);
  for (auto* f : joined) {
    const Answer a = answer_of(*f);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, 10);
  }
  EXPECT_EQ(answer_of(other).value, 20);
  EXPECT_EQ(answer_of(b).value, "b");
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.arrived["read"], 2) << "one body for the shared answer, one for the other arguments";
  }
  {
    std::lock_guard lock(item_mutex);
    EXPECT_EQ(item_order, (std::vector<std::string>{"a", "b"}));
  }
  // Once answered, the next call runs the body afresh.
  EXPECT_EQ(answer_of(send("read", 1)).value, 10);
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.arrived["read"], 3);
}

// ---- argument reading through the program's table ------------------------------------------------

class RealTable : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.app.manage(closeGuard);
    fake.app.manage(std::make_shared<friend_focus::RoomRuntime>());
    fake.app.manage(std::make_shared<update::UpdateState>());
  }
  Answer invoke(const std::string& cmd, shell::Payload payload) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(table.dispatch(call(fake.app, cmd, std::move(payload), done))) << cmd;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << cmd;
    return answer.get();
  }
  static std::string invalid(const std::string& cmd, const std::string& key, const std::string& reason) {
    return shell::ipc_error::invalid_args(cmd, key, reason);
  }
  static std::string missing(const std::string& cmd, const std::string& key) {
    return invalid(cmd, key, shell::ipc_error::missing_key(cmd, key));
  }

  testsupport::TempDir home;
  testsupport::ScopedEnv home_env{"HOME", home.path().string()};
  testsupport::ScopedEnv root_env{"KELVANE_MAC_ROOT", (home.path() / "mac").string()};
  testsupport::FakeApp fake;
  std::shared_ptr<lib::CloseGuard> closeGuard = std::make_shared<lib::CloseGuard>();
  const shell::CommandTable table = commands::make_table();
};

const Json kConfig = {{"sessionId", "s"}, {"apps", Json::array()}, {"domains", Json::array()},
                      {"mode", "blocklist"}, {"hardLock", false},   {"adult", false}};

// A tool that does not answer (the simulated Mac's mdfind here, held until the test lets it go)
// holds the command that runs it and no other: the status commands answer meanwhile, and a second
// automation_status shares the first one's answer rather than running the tool again.
TEST_F(RealTable, ASlowToolHoldsOnlyTheCommandThatRunsIt) {
  namespace fs = std::filesystem;
  const fs::path bin = home.path() / "mac" / "usr" / "bin";
  fs::create_directories(bin);
  const fs::path calls = home.path() / "mdfind.calls";
  const fs::path release = home.path() / "mdfind.release";
  // Held until the release file appears (at most two minutes, so that a failed run leaves nothing).
  std::ofstream(bin / "mdfind") << "#!/bin/sh\necho \"$1\" >> '" << calls.string() << "'\nn=0\nwhile [ ! -e '"
                                << release.string() << "' ] && [ $n -lt 12000 ]; do sleep 0.01; n=$((n+1)); done\nexit 1\n";
  fs::permissions(bin / "mdfind", fs::perms::owner_all);
  const auto lines = [&] {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const auto start = [&](const std::string& cmd) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(table.dispatch(call(fake.app, cmd, Json::object(), done))) << cmd;
    return answer;
  };

  auto first = start("automation_status");
  for (int i = 0; i < 3000 && lines() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lines(), 1) << "the tool never started";
  for (const char* cmd : {"blocking_status", "hard_lock_state", "helper_status", "update_status", "block_stats"}) {
    auto answer = start(cmd);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << cmd << " waited on the tool";
    EXPECT_TRUE(answer.get().ok) << cmd;
  }
  auto second = start("automation_status");
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::ofstream(release) << "go\n";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Answer a = first.get(), b = second.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json::array()) << "no browser is installed";
  EXPECT_EQ(b.value, a.value);
  EXPECT_EQ(lines(), 6) << "one look for each of the six browsers, for both calls";
}

TEST_F(RealTable, DecodeTable) {
  const Json any_object = "(any object)";
  const std::string no_store(friend_focus::kStoreNotOpen);
  const std::string signed_out(friend_focus::kSignIn);
  struct Case {
    std::string cmd;
    shell::Payload payload;
    bool ok;
    Json want;  // the reply, or the rejection text
  };
  const Case cases[] = {
      // an optional key: missing or null is absent, anything else must have the type
      {"apply_block", Json{{"config", kConfig}}, true, any_object},
      {"apply_block", Json{{"config", kConfig}, {"expectedOwner", nullptr}}, true, any_object},
      {"apply_block", Json{{"config", kConfig}, {"expectedOwner", "u1"}}, false, "account_changed"},  // nobody signed in
      {"apply_block", Json{{"config", kConfig}, {"expectedOwner", 5u}},
       false, invalid("apply_block", "expectedOwner", "expected a string or null, found unsigned integer")},
      // (this table registers no store: the body's own answer shows the arguments were read)
      {"friend_focus_notification_preference", Json::object(), false, no_store},
      {"friend_focus_notification_preference", Json{{"enabled", nullptr}}, false, no_store},
      {"friend_focus_notification_preference", Json{{"enabled", false}}, false, no_store},
      {"friend_focus_notification_preference", Json{{"enabled", "no"}},
       false, invalid("friend_focus_notification_preference", "enabled", "expected a boolean or null, found string")},
      {"friend_focus_ready", Json{{"ready", true}}, false, signed_out},
      {"friend_focus_ready", Json{{"ready", true}, {"targets", {{"apps", Json::array()}, {"domains", Json::array()}}}},
       false, signed_out},
      {"friend_focus_ready", Json{{"blocklistId", "b"}}, false, missing("friend_focus_ready", "ready")},
      {"friend_focus_ready", Json{{"ready", true}, {"targets", 3u}},
       false, invalid("friend_focus_ready", "targets", "expected a map or a sequence, found unsigned integer")},
      // a record by its owner's rules
      {"apply_block", Json{{"config", {{"sessionId", "s"}}}}, false, Json()},
      // exact lowerCamelCase keys
      {"request_automation", Json{{"bundle_ids", Json::array()}}, false, missing("request_automation", "bundleIds")},
      {"request_automation", Json{{"bundleIds", {"a", 1u}}},
       false, invalid("request_automation", "bundleIds", "element 1: expected a string, found unsigned integer")},
      {"save_png", Json{{"data_url", "x"}, {"filename", "f"}}, false, missing("save_png", "dataUrl")},
      // the first failing parameter in declared order decides
      {"save_png", Json{{"filename", 5}}, false, missing("save_png", "dataUrl")},
      {"notify", Json{{"body", 1}}, false, missing("notify", "title")},
      {"release_hard_lock", Json{{"instanceId", 1u}, {"reason", 2u}},
       false, invalid("release_hard_lock", "instanceId", "expected a string, found unsigned integer")},
      // null where required
      {"open_url", Json{{"url", nullptr}}, false, invalid("open_url", "url", "expected a string, found null")},
      // "app", "guard" and other keys no parameter asks for are ignored
      {"show_window", Json{{"app", 1}}, true, nullptr},
      {"set_close_guard", Json{{"locked", true}, {"guard", false}}, true, nullptr},
      {"open_url", Json{{"url", "http://kelvane.app/"}, {"extra", 1}}, false, "only https URLs are allowed"},
      // a payload that is not an object has no keys
      {"notify", Json::array(), false, missing("notify", "title")},
      {"show_window", Json("text"), true, nullptr},
      // a byte payload satisfies no key, but a command without payload keys still runs
      {"open_url", shell::Bytes("\x89PNG"),
       false, invalid("open_url", "url", shell::ipc_error::byte_payload("open_url", "url"))},
      {"show_window", shell::Bytes("\x89PNG"), true, nullptr},
      // any JSON value, null included; only a missing key fails
      {"focus_event_enqueue_v2", Json{{"ownerUserId", "u"}, {"event", nullptr}},
       false, "account_changed"},  // nobody signed in
      {"focus_event_enqueue_v2", Json{{"ownerUserId", "u"}}, false, missing("focus_event_enqueue_v2", "event")},
      // the invitation input by its own decoder; no targets answers before anything is read
      {"focus_invite_send", Json{{"input", {{"session_id", "s"}, {"hard_lock", false}}}},
       false, invalid("focus_invite_send", "input", "missing key duration_seconds")},
      {"focus_invite_send",
       Json{{"input", Json::array({"s", nullptr, 60u, nullptr, false, Json::array()})}},
       true, Json{{"delivery", Json::array()}, {"invited", 0}}},
      {"focus_invite_send", Json{{"input", "s"}},
       false, invalid("focus_invite_send", "input", "expected a map or a sequence, found string")},
      {"focus_events_flush_v2", Json::object(), false, "not_authenticated"},
      // the login items: plain booleans, or the agents' error texts
      {"login_item_status", Json::object(), true, false},
      {"app_login_item_status", Json::object(), true, false},
      {"set_app_login_item", Json::object(), false, missing("set_app_login_item", "enabled")},
      {"set_app_login_item", Json{{"enabled", false}}, true, false},
      {"set_login_item", Json{{"enabled", "yes"}},
       false, invalid("set_login_item", "enabled", "expected a boolean, found string")},
  };
  for (const Case& c : cases) {
    const Answer got = invoke(c.cmd, c.payload);
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(got.ok, c.ok) << got.value;
    if (c.want == any_object) {
      EXPECT_TRUE(got.value.is_object()) << got.value;
    } else if (c.want.is_null() && !c.ok) {
      // The owner's decoder words the reason; the shell's frame names the key and the command.
      ASSERT_TRUE(got.value.is_string());
      EXPECT_TRUE(got.value.get<std::string>().starts_with(invalid(c.cmd, "config", ""))) << got.value;
    } else {
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST_F(RealTable, SetCloseGuardStoresTheFlagAndKeepsItOnARejection) {
  EXPECT_TRUE(invoke("set_close_guard", Json{{"locked", true}}).ok);
  EXPECT_TRUE(closeGuard->value.load());
  const Answer refused = invoke("set_close_guard", Json{{"locked", "false"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(closeGuard->value.load()) << "a rejected call leaves the flag as it was";
  EXPECT_TRUE(invoke("set_close_guard", Json{{"locked", false}}).ok);
  EXPECT_FALSE(closeGuard->value.load());
}

TEST(Commands, AMissingManagedStateIsTheShellsRejection) {
  testsupport::FakeApp fake;  // nothing managed
  const shell::CommandTable table = commands::make_table();
  for (auto [cmd, arg] : {std::pair{"set_close_guard", "guard"}, {"update_status", "state"}, {"friend_focus_start", "runtime"}}) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    ASSERT_TRUE(table.dispatch(call(fake.app, cmd, Json{{"locked", true}}, done)));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value, shell::ipc_error::unmanaged_state(cmd, arg));
  }
}

TEST_F(RealTable, BodyErrorsReachThePageUnchanged) {
  const std::pair<const char*, Json> cases[] = {
      {"open_url", Json{{"url", "https://evil.example/"}}},
      {"save_png", Json{{"dataUrl", "data:image/png,xyz"}, {"filename", "a.png"}}},
      {"notify", Json{{"title", "t"}, {"body", "b"}}},  // this test program has no bundle identity
  };
  const char* texts[] = {"url host is not one we open", "not a base64 data URL",
                         "notifications unavailable: this process has no app bundle identity"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Answer got = invoke(cases[i].first, cases[i].second);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, Json(texts[i])) << cases[i].first;
  }
  const Answer status = invoke("notification_permission_status", Json::object());
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value, "undetermined");
}

TEST_F(RealTable, EveryPendingCommandReadsItsArgumentsThenSaysItIsNotAvailable) {
  // Arguments that read as their types, built from each command's own description.
  auto sample = [](const ParamInfo& p) -> std::optional<Json> {
    if (p.source != Source::payload || p.type.starts_with("optional")) return std::nullopt;
    if (p.type == "string") return Json("x");
    if (p.type == "boolean") return Json(true);
    if (p.type == "any") return Json{{"k", 1}};
    if (p.type == "list of string") return Json::array({"a"});
    if (p.type == "BlockConfig") return kConfig;
    if (p.type == "CreateInput") return Json{{"durationMinutes", 30}, {"hardLock", false}};
    if (p.type == "JoinInput") return Json{{"code", "ABCD2345"}, {"acceptedHardLock", true}};
    return Json::object();
  };
  const auto pending = commands::not_yet_available();
  const std::set<std::string> pending_set(pending.begin(), pending.end());
  for (const auto& c : commands::all()) {
    if (!pending_set.contains(c.name)) continue;
    Json args = Json::object();
    for (const auto& p : c.params) {
      if (auto v = sample(p)) args[p.name] = *v;
    }
    const Answer got = invoke(c.name, args);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.value, commands::not_available_text(c.name)) << c.name;
    // Without its first payload argument the same command is refused before its body.
    for (const auto& p : c.params) {
      if (!sample(p)) continue;
      Json without = args;
      without.erase(p.name);
      EXPECT_EQ(invoke(c.name, without).value, missing(c.name, p.name)) << c.name;
      break;
    }
  }
}

// ---- asynchronous commands decode inside their task ---------------------------------------------

TEST_F(RealTable, AsyncArgumentsAreReadInTheTaskAndAFailureNeverReachesTheBody) {
  std::deque<std::function<void()>> tasks;
  shell::CommandTable queued([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  commands::install(queued, commands::all());

  // The program's auth_login: without "password" it is refused, from the task, before its body.
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  ASSERT_TRUE(queued.dispatch(call(fake.app, "auth_login", Json{{"email", "a@b.c"}}, done)));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "nothing decoded yet";
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  tasks.pop_front();
  EXPECT_EQ(answer.get().value, missing("auth_login", "password"));

  // The same reading with a body that counts its runs.
  std::atomic<int> runs{0};
  auto body = [&](const shell::AppHandle&, const std::string&, const std::string&) {
    ++runs;
    return std::expected<bool, std::string>(true);
  };
  const auto params = std::make_tuple(command_args::App{}, command_args::String{"email"}, command_args::String{"password"});
  queued.add_async("probe", [&](const shell::Invocation& inv) { return command_args::call_with(inv, body, params); });
  for (const Json& payload : {Json{{"email", "a"}}, Json{{"password", "p"}}, Json{{"email", "a"}, {"password", 1}},
                              Json{{"email", "a"}, {"password", "p"}}}) {
    auto d = std::make_shared<std::promise<Answer>>();
    auto a = d->get_future();
    ASSERT_TRUE(queued.dispatch(call(fake.app, "probe", payload, d)));
    tasks.front()();
    tasks.pop_front();
    a.get();
  }
  EXPECT_EQ(runs.load(), 1);
}

// ---- replies as the page receives them ------------------------------------------------------

TEST_F(RealTable, ARecordReachesThePageWithItsKeysInDeclaredOrder) {
  namespace fs = std::filesystem;
  const fs::path support = home.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::create_directories(support);
  std::ofstream(support / "BlockStats.json") << R"({"domains":{"b.example":3},"apps":{"zed":2,"arc":1},"updatedAtMs":1700000000000})";
  auto sent = std::make_shared<std::promise<std::string>>();
  auto text = sent->get_future();
  ASSERT_TRUE(table.dispatch(shell::Invocation("block_stats", Json::object(), fake.app, "main",
                                               [sent](bool ok, shell::Reply r) { sent->set_value(shell::reply_text(ok, r)); })));
  ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string wire = text.get();
  // The exact text handed to the page: the statistics record's own order, not sorted keys.
  EXPECT_EQ(wire, R"({"ok":true,"value":{"updatedAtMs":1700000000000.0,"apps":{"arc":1,"zed":2},"domains":{"b.example":3}}})");
}

}  // namespace

// The IPC bridge: message checks, the reply channel, the command table and the framework commands.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "shell/page_source.h"
#include "src/fake_shell.h"

namespace {

using shell::Json;

// This has sixty-four characters, as many as make_bridge_token returns. They are all alike, so a
// token that lacks its first character is still a prefix of the right one and only its length
// gives it away.
const std::string kToken(64, 'a');

// The table checks acceptance alone. What an accepted message is turned into is left to the
// payload test below.
TEST(BridgeRequest, OnlyMessagesCarryingTheTokenAreAccepted) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A message without args is still well formed, as the payload test shows, so the rows that leave
  // it out are refused for the token or the command and not for the missing arguments.
  const Case cases[] = {
      {R"({"token":")" + kToken + R"(","cmd":"show_window","args":{}})", true},
      {R"({"token":")" + std::string(64, 'b') + R"(","cmd":"show_window","args":{}})", false},
      {R"({"token":")" + kToken.substr(1) + R"(","cmd":"show_window"})", false},
      {R"({"cmd":"show_window","args":{}})", false},
      {R"({"token":null,"cmd":"show_window"})", false},
      {R"({"token":")" + kToken + R"(","args":{}})", false},           // no command
      {R"({"token":")" + kToken + R"(","cmd":5})", false},              // command not a name
      {R"({"token":")" + kToken + R"(","token":"x","cmd":"a"})", false},  // duplicate keys
      {"not json", false},
      {R"(["token"])", false},
  };
  // The text is printed on failure because the rows share this one source line, which would not
  // tell them apart.
  for (const Case& c : cases) EXPECT_EQ(shell::parse_bridge_request(c.text, kToken).has_value(), c.ok) << c.text;
}

// The payload is a variant, and std::get throws on the wrong alternative. These reads therefore
// also pin which kind a message yields: args gives a Json value, bytes gives raw bytes.
TEST(BridgeRequest, PayloadIsTheArgumentsOrTheDecodedBytes) {
  auto args = shell::parse_bridge_request(R"({"token":")" + kToken + R"(","cmd":"c","args":{"locked":true}})", kToken);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->command, "c");
  EXPECT_EQ(std::get<Json>(args->payload), (Json{{"locked", true}}));

  // With neither args nor bytes the payload is an empty object and not null, so a command body can
  // look up keys without checking for a missing payload first.
  auto none = shell::parse_bridge_request(R"({"token":")" + kToken + R"(","cmd":"c"})", kToken);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<Json>(none->payload), Json::object());

  auto bytes = shell::parse_bridge_request(R"({"token":")" + kToken + R"(","cmd":"c","bytes":"AAH/aGk="})", kToken);
  ASSERT_TRUE(bytes);
  // AAH/ decodes to 00 01 ff and aGk= to "hi". The explicit length 5 matters because the first
  // byte is zero: built from the bare literal, the expected string would be empty.
  EXPECT_EQ(std::get<shell::Bytes>(bytes->payload), std::string("\x00\x01\xffhi", 5));

  // Text that is not Base64 refuses the whole message. The command does not run with an empty or
  // half-decoded payload.
  EXPECT_FALSE(shell::parse_bridge_request(R"({"token":")" + kToken + R"(","cmd":"c","bytes":"A*"})", kToken));
}

// An address is compared with one expected origin at a time, so the page's own origin and the
// development server's are never both accepted by the same check.
TEST(BridgeOrigin, OnlyTheOriginTheWindowShows) {
  const std::string_view embedded = shell::kPageOrigin, dev = shell::kDevServerOrigin;
  struct Case {
    const char* url;
    bool embedded_ok, dev_ok;
  };
  // Several near misses begin with the full text of a good origin: localhostx,
  // localhost.evil.example, localhost:8080 and port 51730. A plain starts-with test would let them
  // in, so the match has to end where the origin ends, at the end of the address or at a slash.
  const Case cases[] = {
      {"kelvane-app://localhost/index.html", true, false},
      {"kelvane-app://localhost/index.html#/settings", true, false},
      {"kelvane-app://localhost", true, false},
      {"kelvane-app://localhost.evil.example/index.html", false, false},
      {"kelvane-app://localhost:8080/index.html", false, false},
      {"kelvane-app://localhostx/", false, false},
      {"https://localhost/index.html", false, false},
      {"http://127.0.0.1:5173/", false, true},
      {"http://127.0.0.1:5173/index.html?x#/home", false, true},
      {"http://127.0.0.1:51730/", false, false},
      {"http://127.0.0.1:5174/", false, false},
      {"http://localhost:5173/", false, false},
      {"https://kelvane.app/tuto.html", false, false},
      {"", false, false},
  };
  // Both origins are tried on every row, which also shows that a page good for one build is
  // refused by the other.
  for (const Case& c : cases) {
    EXPECT_EQ(shell::is_page_url(c.url, embedded), c.embedded_ok) << c.url;
    EXPECT_EQ(shell::is_page_url(c.url, dev), c.dev_ok) << c.url;
  }
}

// The message is well formed and carries the right token in all but the last check, so the address
// shown and the expected origin alone decide those results.
TEST(BridgeOrigin, MessagesWhileTheWindowShowsAnotherOriginAreRefused) {
  const std::string good = R"({"token":")" + kToken + R"(","cmd":"apply_block","args":{}})";
  EXPECT_TRUE(shell::accept_page_message("kelvane-app://localhost/index.html", good, shell::kPageOrigin, kToken));
  // The window on another page (a remote site, or the development server in a normal build): even
  // a message carrying the token runs nothing.
  for (const char* shown : {"https://kelvane.app/tuto.html", "http://127.0.0.1:5173/", "about:blank", ""}) {
    auto r = shell::accept_page_message(shown, good, shell::kPageOrigin, kToken);
    // The test must stop here if the message was accepted, because error() may only be read when
    // the result holds no value.
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error(), "not from the page");
  }
  // Swapping the expected origin swaps the verdicts: the development page passes and the embedded
  // page, good a few lines above, is refused.
  EXPECT_TRUE(shell::accept_page_message("http://127.0.0.1:5173/", good, shell::kDevServerOrigin, kToken));
  EXPECT_FALSE(shell::accept_page_message("kelvane-app://localhost/index.html", good, shell::kDevServerOrigin, kToken));
  // A post that holds no text arrives as nullopt and is refused even when the right page is shown.
  EXPECT_FALSE(shell::accept_page_message("kelvane-app://localhost/index.html", std::nullopt, shell::kPageOrigin, kToken));
}

TEST(BridgeToken, FreshAndUnguessableAndOnlyInTheChannelScript) {
  const std::string a = shell::make_bridge_token(), b = shell::make_bridge_token();
  // Sixty-four hexadecimal digits carry 32 bytes. Two calls that give different tokens rule out a
  // fixed one, and the digit check means the token needs no escaping inside a script or a JSON
  // string.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string channel = shell::channel_script(a, shell::kPageOrigin);
  EXPECT_NE(channel.find(a), std::string::npos);
  // The origin is searched for with its quotes, so it must stand in the script as a complete
  // string literal with nothing after the host.
  EXPECT_NE(channel.find("\"kelvane-app://localhost\""), std::string::npos);
  // A placeholder left behind would mean the token was not filled in at all its places, even
  // though the search above found it once.
  EXPECT_EQ(channel.find("@TOKEN@"), std::string::npos);
  // The script takes its limit from the same constant as the native check, so the two sides cannot
  // drift apart. The closing semicolon in the search keeps a longer number with the same leading
  // digits from matching.
  EXPECT_NE(channel.find("const MAX = " + std::to_string(shell::kMaxBridgeMessageBytes) + ";"), std::string::npos);
  EXPECT_NE(shell::channel_script(a, shell::kDevServerOrigin).find("\"http://127.0.0.1:5173\""), std::string::npos);
  // The script of the page's world, where page scripts run, never holds the token.
  json::Ordered settings = json::Ordered::object();
  settings["webDomain"] = "kelvane.app";
  const std::string page = shell::page_script(shell::kPageOrigin, settings);
  // page_script is not given the token, so this search guards against it getting in some other
  // way. The next two keep even the word and the name of the message channel out of the page's
  // world.
  EXPECT_EQ(page.find(a), std::string::npos);
  EXPECT_EQ(page.find("token"), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
}

TEST(BridgeScript, HandsThePageItsSettingsAsOneFrozenLiteral) {
  // An ordered object keeps the order of insertion, which lets the literal below be compared as
  // text.
  json::Ordered settings = json::Ordered::object();
  settings["webDomain"] = "focus.example";
  settings["faviconHost"] = "icons.example";
  // The value looks like a placeholder, closes a script element and holds a real U+2028 character.
  // Filling in the placeholders must not rewrite text that came from a setting, so the value has
  // to come out as it went in.
  settings["soundHost"] = "@ORIGIN@</script>\u2028";
  const std::string script = shell::page_script(shell::kPageOrigin, settings);
  // The loop variable is unsigned because plain char may be signed; bytes from 0x80 up would then
  // be negative and pass the comparison.
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << "the script is ASCII only";
  EXPECT_NE(script.find(R"(const SETTINGS = Object.freeze({"webDomain":"focus.example","faviconHost":"icons.example",)"
                        R"("soundHost":"@ORIGIN@</script>\u2028"});)"),
            std::string::npos);
  // The page reaches its settings through the frozen constant, so the literal has to be both
  // declared and handed over.
  EXPECT_NE(script.find("settings: SETTINGS,"), std::string::npos);
  EXPECT_EQ(script.find("@SETTINGS@"), std::string::npos);
  // Nothing but an object reaches the page.
  EXPECT_NE(shell::page_script(shell::kPageOrigin, json::Ordered("x")).find("Object.freeze({})"), std::string::npos);
}

// A message is refused by its length before any parsing: a flood of huge posts costs no parse.
TEST(BridgeRequest, AMessageLongerThanTheLimitIsRefusedUnparsed) {
  const std::string head = R"({"token":")" + kToken + R"(","cmd":"save_png","args":{"dataUrl":")";
  const std::string tail = R"("}})";
  // The filler takes up what head and tail leave, so the message is valid JSON of exactly the
  // permitted length. Its acceptance shows that the limit itself is still allowed.
  std::string at_limit = head + std::string(shell::kMaxBridgeMessageBytes - head.size() - tail.size(), 'A') + tail;
  ASSERT_EQ(at_limit.size(), shell::kMaxBridgeMessageBytes);
  EXPECT_TRUE(shell::accept_page_message("kelvane-app://localhost/index.html", at_limit, shell::kPageOrigin, kToken));
  // One byte more, and not even JSON: the length alone decides.
  const std::string over(shell::kMaxBridgeMessageBytes + 1, '{');
  auto r = shell::accept_page_message("kelvane-app://localhost/index.html", over, shell::kPageOrigin, kToken);
  ASSERT_FALSE(r);
  // Had the text been parsed, the error would have been about its form: a run of opening braces is
  // no valid JSON.
  EXPECT_EQ(r.error(), "message too large");
}

// The size is measured where the message lies, in UTF-8 bytes: a message over the limit is refused
// before any copy of it is made, with the words the page's own refusal carries; other refusals
// tell the sender nothing.
TEST(BridgeRequest, AMessageMeasuredOverTheLimitIsNeverCopied) {
  const std::string good = R"({"token":")" + kToken + R"(","cmd":"notify","args":{"title":"€"}})";
  int copies = 0;
  // The size reported and the text delivered are independent here. A message can claim to be over
  // the limit while its text stays short, so the limit is tested without building a huge string.
  auto message = [&](std::size_t bytes) {
    // The second member is called only when the text is wanted, and the counter records each call.
    return shell::IncomingMessage{bytes, [&] {
                                    ++copies;
                                    return good;
                                  }};
  };
  auto r = shell::accept_page_message("kelvane-app://localhost/index.html", message(shell::kMaxBridgeMessageBytes + 1),
                                      shell::kPageOrigin, kToken);
  ASSERT_FALSE(r);
  // Zero copies means the reported size alone was enough to refuse.
  EXPECT_EQ(copies, 0);
  // Only the size refusal is explained to the sender. The two refusals further down both become
  // the bare word "refused".
  EXPECT_EQ(shell::refusal_reply(r.error()), "invoke: the message is too large");
  EXPECT_TRUE(shell::accept_page_message("kelvane-app://localhost/index.html", message(shell::kMaxBridgeMessageBytes),
                                         shell::kPageOrigin, kToken));
  // An accepted message is fetched once: measuring and parsing do not each ask for the text.
  EXPECT_EQ(copies, 1);
  // Not text, or not from the page: refused bare.
  r = shell::accept_page_message("kelvane-app://localhost/index.html", shell::IncomingMessage{}, shell::kPageOrigin, kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(shell::refusal_reply(r.error()), "refused");
  r = shell::accept_page_message("https://evil.example/", message(10), shell::kPageOrigin, kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(shell::refusal_reply(r.error()), "refused");
  // The count is still one after a small message from the wrong page, so the origin is also judged
  // before the text is fetched.
  EXPECT_EQ(copies, 1);
}

TEST(BridgeRefusals, LinesAreMergedWithinTheirWindow) {
  using namespace std::chrono_literals;
  // note returns the line to write, or nullopt when the refusal is only counted for a later line.
  shell::RefusalLog log(10s);
  // The time is an argument of note, so the test can step through forty seconds without sleeping.
  const auto t0 = shell::RefusalLog::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> line;
  };
  // The line at 0 ms opens a ten second window. The refusals at 1 ms and 9999 ms are held back, so
  // the line at 10000 ms reports 2 more, and the one held back at 15000 ms is reported at 30000
  // ms. Nothing was held back before 40000 ms, so that line has no count. A gap of exactly ten
  // seconds already allows a new line.
  const Step steps[] = {
      {0ms, "ipc message refused: message too large"},
      {1ms, std::nullopt},
      {9999ms, std::nullopt},
      {10000ms, "ipc message refused: message too large (2 more refused since the last such line)"},
      {15000ms, std::nullopt},
      {30000ms, "ipc message refused: message too large (1 more refused since the last such line)"},
      {40000ms, "ipc message refused: message too large"},
  };
  // The rows must run in this order, because the log keeps the time of its last line and its count
  // between calls.
  for (const Step& s : steps) EXPECT_EQ(log.note("message too large", t0 + s.at), s.line) << s.at.count();
  // Navigations and downloads are merged alike, each under its own words.
  shell::RefusalLog downloads(10s, "download refused");
  // The second constructor argument replaces the opening words, which are "ipc message refused"
  // when it is left out.
  EXPECT_EQ(downloads.note("a file for a frame", t0), "download refused: a file for a frame");
  EXPECT_EQ(downloads.note("a file for a frame", t0 + 1s), std::nullopt);
  // 30,000 refusals in a second and a half write one line, not 30,000.
  shell::RefusalLog flood(10s);
  int lines = 0;
  // The last call comes at 29,999 times 50 microseconds, just under 1.5 seconds and well inside
  // the window, so only the first one yields a line.
  for (int i = 0; i < 30'000; ++i) lines += flood.note("not from the page", t0 + i * 50us).has_value() ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

TEST(BridgeEvents, PayloadTravelsAsOneStringLiteral) {
  // These values would break a careless script: a closing script tag, the three kinds of quote, a
  // template opening, a backslash, and characters outside ASCII, one of them a line separator.
  const Json payload = {{"name", "</script><script>alert(1)</script>"}, {"q", "\"'`${x}\\"}, {"u", "a\u2028b\u00e9"}};
  const std::string script = shell::event_script("friend-focus-changed", payload);
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << "the script is ASCII only";
  EXPECT_EQ(script.find('\n'), std::string::npos);
  // The single argument is a JSON string whose content is the message.
  const auto open = script.find("__KELVANE_EVENT__(", script.find("&&")) + std::string("__KELVANE_EVENT__(").size();
  // Searching from the end finds the closing of the call itself, whatever the payload's text may
  // contain.
  const auto close = script.rfind(");");
  const Json literal = Json::parse(script.substr(open, close - open));
  ASSERT_TRUE(literal.is_string());
  // Two parses undo two layers: the first turns the literal into a string, the second reads that
  // string as the message.
  EXPECT_EQ(Json::parse(literal.get<std::string>()), (Json{{"event", "friend-focus-changed"}, {"payload", payload}}));
}

TEST(BridgeReply, ResolvesOrRejectsWithTheValue) {
  EXPECT_EQ(Json::parse(shell::reply_text(true, Json{{"a", 1}})), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(shell::reply_text(false, Json("hard_lock_active"))),
            (Json{{"ok", false}, {"error", "hard_lock_active"}}));
  // The value key is written even when the result is null, and the comparison as text would show
  // it missing.
  EXPECT_EQ(shell::reply_text(true, nullptr), R"({"ok":true,"value":null})");
}

// Replies are compared as text here because parsing them back into a generic value would lose the
// key order under test.
TEST(BridgeReply, RecordsKeepTheirKeyOrderGenericValuesAreSorted) {
  json::Ordered record = json::Ordered::object();
  record["updatedAtMs"] = 5;
  record["apps"] = json::Ordered::object();
  record["apps"]["zed"] = 1;
  record["apps"]["arc"] = 2;
  // Both levels were filled in reverse alphabetical order, so any sorting on the way would change
  // this text.
  EXPECT_EQ(shell::reply_text(true, record), R"({"ok":true,"value":{"updatedAtMs":5,"apps":{"zed":1,"arc":2}}})");
  EXPECT_EQ(shell::reply_text(true, Json{{"z", 1}, {"a", 2}}), R"({"ok":true,"value":{"a":2,"z":1}})");
  // Inspected as a generic value, a record reads the same.
  EXPECT_EQ(shell::Reply(record).json(), (Json{{"updatedAtMs", 5}, {"apps", {{"zed", 1}, {"arc", 2}}}}));
}

// ---- invocations and the table ----

struct Recorder {
  // The mutex guards the answers while one may still come from another thread. Tests read them
  // without it once the answer they need has arrived.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, Json>> answers;
  std::thread::id thread;

  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // invocations made with it. An invocation may still send its answer from its destructor, which
  // is why tests declare the recorder first.
  shell::Invocation::Sender sender() {
    return [this](bool ok, Json v) {
      std::lock_guard lock(mutex);
      answers.emplace_back(ok, std::move(v));
      thread = std::this_thread::get_id();
      // Notifying under the lock keeps a waiting test from returning and destroying the recorder
      // before this call is done.
      cv.notify_all();
    };
  }
  bool wait_for_answers(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate lets an answer that came before the wait count at once. The ten second bound
    // turns a lost answer into false, not a hang.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= n; });
  }
};

TEST(Invocation, AnsweredExactlyOnceAndNeverLeftHanging) {
  testsupport::FakeApp fake;
  Recorder r;
  {
    shell::Invocation inv("c", Json::object(), fake.app, "main", r.sender());
    // Copies share one answered state: once the copy has resolved, the rejection through the
    // original is dropped and the original reports itself answered.
    shell::Invocation copy = inv;
    copy.resolve(1);
    inv.reject("late");
    EXPECT_TRUE(inv.answered());
  }
  {
    // Nobody answers this one. When the block ends it is destroyed, and that sends a rejection
    // naming the command, so the page's call does not wait for ever.
    shell::Invocation forgotten("forgotten", Json::object(), fake.app, "main", r.sender());
  }
  // One answer comes from each block. A third would mean that the late rejection, or the
  // destruction of an answered invocation, had also been sent.
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_EQ(r.answers[0], std::make_pair(true, Json(1)));
  EXPECT_FALSE(r.answers[1].first);
  EXPECT_NE(r.answers[1].second.get<std::string>().find("forgotten"), std::string::npos);
}

TEST(CommandTable, ExactNamesSyncOnTheCallerAsyncThroughTheSpawner) {
  testsupport::FakeApp fake;
  std::vector<std::thread> spawned;
  // The table is given its way of starting work. This spawner starts a real thread and keeps it,
  // so the test can count and join what was started.
  shell::CommandTable table([&spawned](std::function<void()> task) { spawned.emplace_back(std::move(task)); });
  // The two bodies run on different threads, hence the atomic counter.
  std::atomic<int> body_runs{0};
  std::thread::id sync_thread, async_thread;
  table.add_sync("show_window", [&](const shell::Invocation&) -> shell::CommandTable::Result {
    ++body_runs;
    sync_thread = std::this_thread::get_id();
    return nullptr;
  });
  table.add_async("auth_login", [&](const shell::Invocation&) -> shell::CommandTable::Result {
    ++body_runs;
    async_thread = std::this_thread::get_id();
    // An unexpected result becomes a rejection with this text, while a plain value, such as the
    // null above, becomes a success.
    return std::unexpected(std::string("hard_lock_active"));
  });

  // The names differ from registered ones in case, by a trailing space, or by a missing last
  // letter, and one is empty. Names are matched whole, without trimming or folding.
  for (const char* name : {"Show_window", "show_window ", "", "auth_logi"}) {
    Recorder r;
    EXPECT_FALSE(table.dispatch(shell::Invocation(name, Json::object(), fake.app, "main", r.sender()))) << name;
  }
  EXPECT_EQ(body_runs.load(), 0);

  Recorder sync;
  ASSERT_TRUE(table.dispatch(shell::Invocation("show_window", Json::object(), fake.app, "main", sync.sender())));
  ASSERT_EQ(sync.answers.size(), 1u);  // answered before dispatch returned
  EXPECT_EQ(sync.answers[0], std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());

  Recorder async;
  ASSERT_TRUE(table.dispatch(shell::Invocation("auth_login", Json::object(), fake.app, "main", async.sender())));
  // A single thread was started by the two commands, so the sync one did not go through the
  // spawner.
  ASSERT_EQ(spawned.size(), 1u);
  ASSERT_TRUE(async.wait_for_answers(1));
  // Joining makes the body's write to async_thread visible here, and a std::thread destroyed while
  // still joinable would end the program.
  for (auto& t : spawned) t.join();
  EXPECT_NE(async_thread, std::this_thread::get_id());
  // The body's error reaches the page unchanged.
  EXPECT_EQ(async.answers[0], std::make_pair(false, Json("hard_lock_active")));
}

TEST(CommandTable, ABodyThatThrowsIsRejectedNotLost) {
  testsupport::FakeApp fake;
  shell::CommandTable table([](std::function<void()> task) { task(); });
  // The exception is thrown on the calling thread, so without a catch in the table it would come
  // straight out of dispatch.
  table.add_sync("boom", [](const shell::Invocation&) -> shell::CommandTable::Result { throw std::runtime_error("x"); });
  Recorder r;
  // True means that the name was found, not that the command succeeded. The failure is reported
  // through the answer alone.
  ASSERT_TRUE(table.dispatch(shell::Invocation("boom", Json::object(), fake.app, "main", r.sender())));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_FALSE(r.answers[0].first);
}

// ---- framework commands ----

std::pair<bool, Json> framework(testsupport::FakeApp& fake, const std::string& cmd, Json args = Json::object(),
                                const std::string& window = "main") {
  // The helper does not wait, so it relies on framework commands being answered before the handler
  // returns.
  Recorder r;
  const bool handled = shell::handle_framework_command(shell::Invocation(cmd, args, fake.app, window, r.sender()));
  // These are EXPECT checks because a fatal ASSERT needs a function that returns void.
  EXPECT_TRUE(handled) << cmd;
  EXPECT_EQ(r.answers.size(), 1u) << cmd;
  // With no answer at all the helper returns a failed pair, so it never reads an empty list.
  return r.answers.empty() ? std::make_pair(false, Json()) : r.answers[0];
}

TEST(FrameworkCommands, GrantedCommandsRunOthersAreRefused) {
  testsupport::FakeApp fake;
  EXPECT_EQ(framework(fake, "plugin:app|version"), std::make_pair(true, Json("0.2.16")));

  // The answer alone would not prove that anything was done, so the next check looks at the fake
  // window itself.
  EXPECT_EQ(framework(fake, "plugin:window|minimize").first, true);
  EXPECT_TRUE(fake.backend->main_window->minimized);

  // Not in the permission table: refused, and nothing happens.
  for (const char* cmd : {"plugin:process|exit", "plugin:dialog|message", "plugin:window|set_size", "plugin:app|name",
                          "plugin:process|restart"}) {
    auto [ok, value] = framework(fake, cmd);
    EXPECT_FALSE(ok) << cmd;
    EXPECT_EQ(value, Json(shell::ipc_error::not_allowed(cmd))) << cmd;
  }
  // The restart command was among those refused, and the generated context grants it. The fake app
  // therefore works with fewer grants than the real program, and the counter shows that the
  // refusal came before any effect.
  EXPECT_EQ(fake.backend->restarts, 0);
  // Granted but not something this shell does: a clear refusal of its own.
  EXPECT_EQ(framework(fake, "plugin:menu|new"),
            std::make_pair(false, Json("command plugin:menu|new is not supported here")));
  // Another window's label has no grants at all.
  EXPECT_FALSE(framework(fake, "plugin:app|version", Json::object(), "other").first);

  // The program's own commands are not framework commands.
  Recorder r;
  // False means that the name belongs to someone else, here the command table. A refused framework
  // command still counts as handled and gets a rejection.
  EXPECT_FALSE(shell::handle_framework_command(shell::Invocation("show_window", Json::object(), fake.app, "main", r.sender())));
}

TEST(FrameworkCommands, TheProgramsTableListedUnlistedUnimplementedOtherWindow) {
  // This uses the generated context and not the fake app, so the rows check the grants the program
  // is really built with.
  auto ctx = shell::build_context(shell::generated_context_data());
  ASSERT_TRUE(ctx) << ctx.error();
  const shell::AppConfig& config = ctx->config;
  using shell::FrameworkAccess;
  // Granted means listed for the window and implemented, unsupported means listed but not
  // implemented, and refused means not listed. Both the label and the id must match exactly, so a
  // trailing space or another letter case is refused.
  const std::tuple<const char*, const char*, FrameworkAccess> cases[] = {
      {"main", "plugin:window|set_badge_count", FrameworkAccess::granted},
      {"main", "plugin:window|start_dragging", FrameworkAccess::granted},
      {"main", "plugin:app|version", FrameworkAccess::granted},
      {"main", "plugin:event|listen", FrameworkAccess::granted},
      {"main", "plugin:process|restart", FrameworkAccess::granted},
      {"main", "plugin:path|join", FrameworkAccess::unsupported},
      {"main", "plugin:menu|popup", FrameworkAccess::unsupported},
      {"main", "plugin:updater|download_and_install", FrameworkAccess::unsupported},
      {"main", "plugin:window|internal_toggle_maximize", FrameworkAccess::unsupported},
      {"main", "plugin:process|exit", FrameworkAccess::refused},
      {"main", "plugin:dialog|message", FrameworkAccess::refused},
      {"main", "plugin:window|set_size", FrameworkAccess::refused},
      {"main", "plugin:window|create", FrameworkAccess::refused},
      {"main", "plugin:window|set_badge_count ", FrameworkAccess::refused},
      {"main", "PLUGIN:window|set_badge_count", FrameworkAccess::refused},
      {"main", "apply_block", FrameworkAccess::refused},
      {"other", "plugin:app|version", FrameworkAccess::refused},
      {"", "plugin:window|close", FrameworkAccess::refused},
  };
  for (const auto& [window, cmd, access] : cases) {
    EXPECT_EQ(shell::framework_access(config, window, cmd), access) << window << " " << cmd;
  }
  // Everything the shell implements is granted to the page: nothing it can do is out of reach, and
  // nothing unlisted can be reached.
  for (const std::string& cmd : shell::implemented_framework_commands()) {
    // A command that gains an implementation but is not listed for the main window fails here.
    EXPECT_EQ(shell::framework_access(config, "main", cmd), FrameworkAccess::granted) << cmd;
  }
}

TEST(FrameworkCommands, BadgeCountAndEventNames) {
  testsupport::FakeApp fake;
  EXPECT_TRUE(framework(fake, "plugin:window|set_badge_count", {{"count", 3}}).first);
  EXPECT_EQ(fake.backend->main_window->badge, std::optional<std::int64_t>(3));
  // A null count clears the badge, which the fake window shows as an empty optional.
  EXPECT_TRUE(framework(fake, "plugin:window|set_badge_count", {{"count", nullptr}}).first);
  EXPECT_EQ(fake.backend->main_window->badge, std::nullopt);
  // The count must be a number; a string of digits is not converted, and the call is rejected.
  EXPECT_FALSE(framework(fake, "plugin:window|set_badge_count", {{"count", "3"}}).first);

  // A listener needs an event name that is present, not empty and free of spaces. The three
  // refusals after this one break those rules in turn.
  EXPECT_TRUE(framework(fake, "plugin:event|listen", {{"event", "focus-invites-updated"}}).first);
  EXPECT_FALSE(framework(fake, "plugin:event|listen", {{"event", ""}}).first);
  EXPECT_FALSE(framework(fake, "plugin:event|listen", {{"event", "a b"}}).first);
  EXPECT_FALSE(framework(fake, "plugin:event|listen", Json::object()).first);
}

}  // namespace

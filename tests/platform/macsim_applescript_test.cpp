// The simulated browsers' script interpreter: every script shape the helper sends, in both
// dialects, the refusal of the other dialect, and string literals that carry quotes and script
// syntax as plain text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/macsim/applescript.h"

namespace {

using macsim::BrowserState;
using macsim::Dialect;
using macsim::MissingValue;
using macsim::ScriptValue;

// The scripts exactly as the helper writes them (lines joined by a line feed, none at the end).
std::string literal(const std::string& text) {
  // Five characters need a backslash form; all other bytes, UTF-8 included, are copied as they
  // are. For example a"b becomes "a\"b", with the outer quotes part of the result.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The dialects differ in two words only, and the second changes what a tab's key means: Chromium
// gives a lasting id such as 42, Safari the position in the window, such as 2.
const char* tabWord(Dialect d) { return d == Dialect::Chromium ? "active tab" : "current tab"; }
const char* keyWord(Dialect d) { return d == Dialect::Chromium ? "id" : "index"; }

// Window id and tab key are turned into text by the script, so 17 comes back as "17". With no
// window open the script returns before it asks for the front one.
std::string readScript(const std::string& name, Dialect d) {
  return "tell application " + literal(name) + "\n" +
         "  if (count windows) is 0 then return missing value\n"
         "  set w to front window\n"
         "  set t to " + tabWord(d) + " of w\n" +
         "  return {(id of w as text), (" + keyWord(d) + " of t as text), URL of t}\n"
         "end tell";
}

// Takes the values an earlier read gave and compares window, tab and URL in turn before the one
// line that sets anything. A mismatch returns false, so a tab the user has since left or navigated
// is not redirected. All values pass through literal(), which keeps quotes in a URL from ending
// the string.
std::string redirectScript(const std::string& name, Dialect d, const std::string& window, const std::string& tab,
                           const std::string& url, const std::string& target) {
  return "tell application " + literal(name) + "\n" +
         "  if (count windows) is 0 then return false\n"
         "  set w to front window\n"
         "  if (id of w as text) is not " + literal(window) + " then return false\n" +
         "  set t to " + tabWord(d) + " of w\n" +
         "  if (" + keyWord(d) + " of t as text) is not " + literal(tab) + " then return false\n" +
         "  if (URL of t) is not " + literal(url) + " then return false\n" +
         "  set URL of t to " + literal(target) + "\n" +
         "  return true\n"
         "end tell";
}

ScriptValue text(const std::string& s) { return ScriptValue{s}; }
ScriptValue list(std::vector<ScriptValue> items) { return ScriptValue{std::move(items)}; }

// Two windows; in the front one the second of three tabs is shown.
BrowserState browser() {
  // Ids are kept well apart from positions: the shown tab is number 2 but has id 42, so an
  // interpreter that mixed up id and index would give a visibly wrong answer. The third tab has no
  // URL at all.
  BrowserState s;
  s.windows.push_back({17, 2, {{40, "https://a.test/"}, {42, "https://www.blocked.test/x"}, {44, std::nullopt}}});
  s.windows.push_back({18, 1, {{50, "https://back.test/"}}});
  return s;
}

// Parses first and runs only what parsed, so a syntax error leaves the browser state untouched. In
// that case changedOut is not written either and keeps the caller's value.
std::expected<ScriptValue, macsim::ScriptError> run(const std::string& source, BrowserState& state, Dialect d,
                                                    bool* changedOut = nullptr) {
  auto script = macsim::parseScript(source);
  if (!script) return std::unexpected(script.error());
  bool changed = false;
  auto result = macsim::runScript(*script, state, d, changed);
  if (changedOut != nullptr) *changedOut = changed;
  return result;
}

TEST(SimulatedScripts, ReadAnswersTheFrontTabInEachDialect) {
  struct Case {
    Dialect dialect;
    std::size_t shownTab;  // 1-based position of the tab shown in the front window
    ScriptValue expected;
  };
  // The same tab answers "2" in Safari and "42" in Chromium. Position 3 is the tab without a URL:
  // the list still has three items, with a missing value as the last.
  const std::vector<Case> cases = {
      {Dialect::Safari, 2, list({text("17"), text("2"), text("https://www.blocked.test/x")})},
      {Dialect::Chromium, 2, list({text("17"), text("42"), text("https://www.blocked.test/x")})},
      {Dialect::Safari, 3, list({text("17"), text("3"), ScriptValue{MissingValue{}}})},
      {Dialect::Chromium, 1, list({text("17"), text("40"), text("https://a.test/")})},
  };
  for (const auto& c : cases) {
    auto state = browser();
    state.windows[0].activeTab = c.shownTab;
    auto result = run(readScript("Browser", c.dialect), state, c.dialect);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.expected) << macsim::describe(c.expected);
  }

  // Without windows the answer is a single missing value, not a list that holds one.
  BrowserState empty;
  for (auto d : {Dialect::Safari, Dialect::Chromium}) {
    auto result = run(readScript("Browser", d), empty, d);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, ScriptValue{MissingValue{}});
  }
}

// Each refusing row differs from an accepted one in a single value, so each of the three
// comparisons in the script is shown to stop the redirect on its own.
TEST(SimulatedScripts, RedirectChangesOnlyTheTabThatWasRead) {
  const std::string target = "https://kelvane.test/blocked";
  struct Case {
    const char* what;
    Dialect dialect;
    std::string window, tab, url;
    bool redirects;
  };
  // The row in capitals is accepted because AppleScript compares text without regard to case
  // unless told otherwise.
  const std::vector<Case> cases = {
      {"safari, unchanged tab", Dialect::Safari, "17", "2", "https://www.blocked.test/x", true},
      {"chromium, unchanged tab", Dialect::Chromium, "17", "42", "https://www.blocked.test/x", true},
      {"url compared ignoring case", Dialect::Chromium, "17", "42", "HTTPS://WWW.BLOCKED.TEST/X", true},
      {"another window in front", Dialect::Chromium, "18", "42", "https://www.blocked.test/x", false},
      {"safari, user switched tab", Dialect::Safari, "17", "1", "https://www.blocked.test/x", false},
      {"chromium, user switched tab", Dialect::Chromium, "17", "40", "https://www.blocked.test/x", false},
      {"tab navigated meanwhile", Dialect::Safari, "17", "2", "https://www.blocked.test/y", false},
  };
  for (const auto& c : cases) {
    auto state = browser();
    bool changed = false;
    auto result = run(redirectScript("Browser", c.dialect, c.window, c.tab, c.url, target), state, c.dialect, &changed);
    ASSERT_TRUE(result) << c.what << ": " << result.error().message;
    EXPECT_EQ(*result, ScriptValue{c.redirects}) << c.what;
    EXPECT_EQ(changed, c.redirects) << c.what;
    // The expected state is built afresh and altered only at the second tab of the front window.
    // Comparing whole states then also catches a change to another tab or window.
    auto expected = browser();
    if (c.redirects) expected.windows[0].tabs[1].url = target;
    EXPECT_EQ(state, expected) << c.what;
  }

  BrowserState empty;
  auto result = run(redirectScript("Browser", Dialect::Safari, "17", "2", "x", target), empty, Dialect::Safari);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ScriptValue{false});
}

// Both scripts are valid in themselves: they parse, and fail only when run against a browser that
// lacks the property. That is why the error is a missing object and not a syntax error.
TEST(SimulatedScripts, TheOtherDialectFailsAsAnUnknownPropertyAndChangesNothing) {
  for (auto [sent, browserDialect] : {std::pair{Dialect::Safari, Dialect::Chromium}, {Dialect::Chromium, Dialect::Safari}}) {
    auto state = browser();
    auto read = run(readScript("Browser", sent), state, browserDialect);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().number, macsim::script_error::kNoSuchObject);

    // Starts as true so that the false expected below must have been written by run(), which
    // happens only once the script has parsed.
    bool changed = true;
    // The key suits the dialect that was sent, leaving the browser's own dialect as the only
    // mismatch.
    const std::string tab = sent == Dialect::Chromium ? "42" : "2";
    auto redirect = run(redirectScript("Browser", sent, "17", tab, "https://www.blocked.test/x", "https://k.test/"),
                        state, browserDialect, &changed);
    ASSERT_FALSE(redirect);
    EXPECT_EQ(redirect.error().number, macsim::script_error::kNoSuchObject);
    EXPECT_FALSE(changed);
    EXPECT_EQ(state, browser());
  }
}

TEST(SimulatedScripts, ALiteralWithQuotesAndScriptSyntaxIsOnePlainText) {
  // Holds each of the characters literal() escapes: quote, backslash, line feed, tab and carriage
  // return. The words between them would be script commands if they ever got outside the string.
  const std::string hostile = "https://x.test/\"&(do shell script \"touch /tmp/p\")&\"\\ end tell\n\treturn true\r";
  auto state = browser();
  state.windows[0].tabs[1].url = hostile;
  // The new URL carries the same text behind one more quote, so the writing side is tested as well
  // as the comparison.
  const std::string target = "https://kelvane.test/blocked?from=\"" + hostile;

  auto read = run(readScript("Browser", Dialect::Chromium), state, Dialect::Chromium);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, list({text("17"), text("42"), text(hostile)}));

  auto redirect =
      run(redirectScript("Browser", Dialect::Chromium, "17", "42", hostile, target), state, Dialect::Chromium);
  ASSERT_TRUE(redirect) << redirect.error().message;
  EXPECT_EQ(*redirect, ScriptValue{true});
  EXPECT_EQ(state.windows[0].tabs[1].url, target);

  // The same text pasted in without escaping ends the literal early: the script does not compile,
  // and nothing of it runs.
  auto unescaped = browser();
  const std::string injected = "tell application \"Browser\"\n  set w to front window\n  set t to active tab of w\n"
                               "  set URL of t to \"" + hostile + "\"\nend tell";
  auto failed = run(injected, unescaped, Dialect::Chromium);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number, macsim::script_error::kSyntax);
  EXPECT_EQ(unescaped, browser());
}

// The one-line form of tell has no "end tell". Its answer is a number, not text: 2 for the two
// windows.
TEST(SimulatedScripts, TheProbeCountsWindows) {
  auto state = browser();
  auto result = run("tell application \"Google Chrome\" to count windows", state, Dialect::Chromium);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ScriptValue{std::int64_t{2}});
}

// The parser accepts a closed set of shapes, so these fail in parseScript itself, with no browser
// state involved.
TEST(SimulatedScripts, RefusesWhatTheHelperNeverSends) {
  const std::string head = "tell application \"Browser\"\n";
  // In the UTF-8 row, 0xC3 opens a two-byte character and needs a second byte from 0x80 to 0xBF,
  // but 0x28 follows.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another command", head + "  do shell script \"touch /tmp/p\"\nend tell"},
      {"unknown escape", head + "  set w to front window\n  set t to active tab of w\n  set URL of t to \"a\\qb\"\nend tell"},
      {"no end tell", head + "  return true"},
      {"unterminated literal", head + "  set URL of t to \"abc\nend tell"},
      {"text after the probe", "tell application \"Browser\" to count windows\nreturn true"},
      {"probe of something else", "tell application \"Browser\" to count tabs"},
      {"keyword as a variable", head + "  set tab to front window\nend tell"},
      {"statement outside tell", "return true"},
      {"invalid UTF-8", head + "  set w to front window\n  set t to active tab of w\n  set URL of t to \"\xC3\x28\"\nend tell"},
      {"unknown character", head + "  set w to front window & 1\nend tell"},
      {"empty script", ""},
  };
  for (const auto& [what, source] : cases) {
    auto parsed = macsim::parseScript(source);
    ASSERT_FALSE(parsed) << what;
    EXPECT_EQ(parsed.error().number, macsim::script_error::kSyntax) << what;
  }
}

// Variables are looked up when the script runs, not when it is parsed. Since t is never set here,
// the script parses and then stops with its own error number before any URL changes.
TEST(SimulatedScripts, AnUndefinedVariableIsAnError) {
  auto state = browser();
  auto result = run("tell application \"Browser\"\n  set URL of t to \"https://k.test/\"\nend tell", state,
                    Dialect::Chromium);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().number, macsim::script_error::kUndefinedVariable);
  EXPECT_EQ(state, browser());
}

}  // namespace

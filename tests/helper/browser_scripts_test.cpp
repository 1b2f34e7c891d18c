// The AppleScript texts sent to browsers: string literals, the read and redirect scripts in both
// dialects, the probe, and the URL reading that decides a tab's host.
#include "helper/browser_scripts.h"

#include <gtest/gtest.h>

#include "helper/url_components.h"

namespace {

namespace scripts = helper::BrowserScripts;
using Dialect = helper::BrowserScripts::Dialect;

// The literal is what keeps tab text as data inside a script. Quotes and backslashes are escaped,
// and tab, newline and carriage return become \t, \n and \r. Other control characters, DEL and
// malformed UTF-8 yield no literal at all, so callers have to handle nullopt.
TEST(BrowserScripts, Literals) {
  struct Case {
    std::string text;
    std::optional<std::string> literal;
  };
  // The NUL row passes the length 5 because a plain C string would end at the zero byte, and the
  // row would then test only "nul".
  const Case cases[] = {
      {"", "\"\""},
      {"https://a.test/x?q=1", "\"https://a.test/x?q=1\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"\" & (do shell script \"x\") & \"", R"("\" & (do shell script \"x\") & \"")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {std::string("nul\0x", 5), std::nullopt},
      {"esc\x1b", std::nullopt},
      {"bell\x07", std::nullopt},
      {"del\x7f", std::nullopt},
      {"bad utf-8 \xC3", std::nullopt},
      {"overlong \xC0\xAF", std::nullopt},
      {"surrogate \xED\xA0\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scripts::literal(c.text), c.literal) << c.text;
}

// Whole scripts are compared, so wording and line breaks both count. The dialects differ in two
// places: Chromium takes the active tab and its id, Safari the current tab and its index. Both
// return window, tab and URL in that order, or missing value when no window is open.
TEST(BrowserScripts, ReadScriptsInBothDialects) {
  EXPECT_EQ(scripts::read("Google Chrome", Dialect::chromium),
            "tell application \"Google Chrome\"\n"
            "  if (count windows) is 0 then return missing value\n"
            "  set w to front window\n"
            "  set t to active tab of w\n"
            "  return {(id of w as text), (id of t as text), URL of t}\n"
            "end tell");
  EXPECT_EQ(scripts::read("Safari", Dialect::safari),
            "tell application \"Safari\"\n"
            "  if (count windows) is 0 then return missing value\n"
            "  set w to front window\n"
            "  set t to current tab of w\n"
            "  return {(id of w as text), (index of t as text), URL of t}\n"
            "end tell");
}

// Time passes between reading a tab and redirecting it, so the script compares window, tab and URL
// with the values read and returns false on the first difference. Only then does it set the URL,
// which keeps a page opened in the meantime from being replaced.
TEST(BrowserScripts, RedirectScriptChecksTheTabBeforeChangingIt) {
  helper::BrowserTab tab{{"com.apple.Safari", 12, "4411", "2"}, "https://blocked.test/?q=\"x\""};
  EXPECT_EQ(scripts::redirect("Safari", Dialect::safari, tab, "https://kelvane.app/blocked"),
            "tell application \"Safari\"\n"
            "  if (count windows) is 0 then return false\n"
            "  set w to front window\n"
            "  if (id of w as text) is not \"4411\" then return false\n"
            "  set t to current tab of w\n"
            "  if (index of t as text) is not \"2\" then return false\n"
            "  if (URL of t) is not \"https://blocked.test/?q=\\\"x\\\"\" then return false\n"
            "  set URL of t to \"https://kelvane.app/blocked\"\n"
            "  return true\n"
            "end tell");
  // The same tab value is reused, so "2" is now compared with the tab's id instead of its index.
  auto chromium = scripts::redirect("Arc", Dialect::chromium, tab, "https://kelvane.app/blocked");
  ASSERT_TRUE(chromium.has_value());
  EXPECT_NE(chromium->find("  set t to active tab of w\n  if (id of t as text) is not \"2\" then return false\n"),
            std::string::npos);
}

TEST(BrowserScripts, NoRedirectWhenAnyPartCannotBeQuoted) {
  const helper::BrowserTab good{{"com.google.Chrome", 1, "1", "2"}, "https://b.test/"};
  // Each call changes a fresh copy of the good tab and target, so a missing script can be put down
  // to that one change.
  auto with = [&](auto change) {
    helper::BrowserTab t = good;
    std::string target = "https://kelvane.app/blocked";
    change(t, target);
    return scripts::redirect("Google Chrome", Dialect::chromium, t, target);
  };
  // With nothing changed a script must come out; otherwise the failures below would prove nothing.
  EXPECT_TRUE(with([](helper::BrowserTab&, std::string&) {}).has_value());
  EXPECT_FALSE(with([](helper::BrowserTab& t, std::string&) { t.url += '\x1b'; }).has_value());
  EXPECT_FALSE(with([](helper::BrowserTab& t, std::string&) { t.id.window = std::string(1, '\0'); }).has_value());
  EXPECT_FALSE(with([](helper::BrowserTab& t, std::string&) { t.id.tab = "\x01"; }).has_value());
  EXPECT_FALSE(with([](helper::BrowserTab&, std::string& target) { target += '\x7f'; }).has_value());
  EXPECT_FALSE(scripts::redirect("Bad\x02", Dialect::chromium, good, "https://kelvane.app/blocked").has_value());
}

TEST(BrowserScripts, ProbeCountsWindows) {
  EXPECT_EQ(scripts::probe("Brave Browser"), "tell application \"Brave Browser\" to count windows");
}

TEST(UrlComponents, HostsOfBrowserUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // none: no host (or not a URL at all)
  };
  const Case cases[] = {
      {"https://www.Blocked.test/watch?v=1#t", "www.Blocked.test"},
      {"https://user:pw@b.test:8443/p", "b.test"},
      {"https://bl%6Fcked.test/", "blocked.test"},
      {"https://blocked.test/\"quoted\" path", "blocked.test"},
      {"https://blocked.test/a\x1b" "b", "blocked.test"},
      {"https://blocked.test/a#b#c", "blocked.test"},
      {"https://blocked.test/100%/[x]", "blocked.test"},
      {"http://[::1]:8080/", "[::1]"},
      {"chrome://newtab/", "newtab"},
      {"about:blank", std::nullopt},
      {"file:///Users/me/a.html", ""},
      {"", std::nullopt},
      {"https://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = helper::parseUrlComponents(c.url);
    // A text that does not parse and a URL without a host both end up as nullopt here, so the
    // table does not tell them apart.
    std::optional<std::string> host = url ? url->host : std::nullopt;
    EXPECT_EQ(host, c.host) << c.url;
  }
  auto page = helper::parseUrlComponents("https://kelvane.app/blocked");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->scheme, "https");
  EXPECT_EQ(page->path, "/blocked");
}

}  // namespace

// What the real bridge hands the page beyond commands: the deployment's settings, read-only from
// document start; framework commands granted but not built here; records with their own key order;
// and what it keeps from page scripts and frames: the token, the channel, oversized messages.
#include <gtest/gtest.h>

#include <cctype>

#include "loopback_server.h"
#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;

TEST(PageBridgeE2E, SettingsFrozenAtDocumentStartUnsupportedCommandsAndRecordOrder) {
  testsupport::TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto support = home / "Library" / "Application Support" / "in.kelvane.desktop";
  std::filesystem::create_directories(support);
  std::ofstream(support / "Settings.json") << R"({"webDomain":"Focus.Example","soundHost":"cdn.example","faviconHost":"a/b"})";

  Program app(Program::Options{home, true, tmp.path() / "out", "kelvane"});
  app.wait_ready();
  EXPECT_EQ(app.eval("return window.__KELVANE__.settings"),
            (Json{{"webDomain", "focus.example"}, {"faviconHost", "icons.kelvane.app"}, {"soundHost", "cdn.example"}}));
  EXPECT_EQ(app.eval("return Object.keys(window.__KELVANE__.settings)"), (Json{"webDomain", "faviconHost", "soundHost"}));
  EXPECT_EQ(app.eval("'use strict'; const s = window.__KELVANE__.settings;"
                     "try { s.webDomain = 'evil.example'; } catch (e) {}"
                     "try { window.__KELVANE__.settings = {}; } catch (e) {}"
                     "return [Object.isFrozen(s), window.__KELVANE__.settings.webDomain]"),
            (Json{true, "focus.example"}));

  const Json unsupported =
      app.eval("try { await window.__KELVANE__.invoke('plugin:path|join', {}); return 'resolved'; } catch (e) { return e; }");
  EXPECT_EQ(unsupported, "command plugin:path|join is not supported here");

  // A record's keys reach the page in the record's order, not sorted.
  EXPECT_EQ(app.eval("return Object.keys(await window.__KELVANE__.invoke('block_stats'))"),
            (Json{"updatedAtMs", "apps", "domains"}));
}

// Page script that records whatever it can see of the bridge's messages: setters for their keys
// on Object.prototype, a toJSON there, and listeners for the events between the two worlds.
const char* kSnoop = R"(
  window.__seen = [];
  const note = (v) => window.__seen.push(typeof v === 'string' ? v : Object.keys(Object(v)).join(','));
  for (const key of ['token', 'cmd', 'args', 'bytes']) {
    Object.defineProperty(Object.prototype, key, { configurable: true, set(v) {
      note(this); note(v);
      Object.defineProperty(this, key, { value: v, writable: true, enumerable: true, configurable: true });
    } });
  }
  Object.prototype.toJSON = function () { note(this); for (const k of Object.keys(this)) note(this[k]); return this; };
  for (const type of ['kelvane:bridge-request', 'kelvane:bridge-reply']) {
    window.addEventListener(type, (e) => note(e.detail), true);
  }
  return typeof window.webkit?.messageHandlers?.kelvane;
)";

// A frame of another origin, handed every string the page saw: it tries the channel and the
// page's document.
const char* kFramePage = R"(<!doctype html><html><body><script>
  onmessage = async (m) => {
    const r = {};
    const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
    r.channel = !!ch;
    r.tries = [];
    if (ch) for (const token of m.data) {
      r.tries.push(await ch.postMessage(JSON.stringify({ token, cmd: 'set_close_guard', args: { locked: true } }))
        .then(() => 'answered', () => 'refused'));
    }
    try { parent.document.dispatchEvent(new CustomEvent('kelvane:bridge-request',
      { detail: '1\n{"cmd":"set_close_guard","args":{"locked":true}}', cancelable: true })); r.parentDocument = 'reached'; }
    catch (e) { r.parentDocument = 'blocked'; }
    parent.postMessage(r, '*');
  };
</script></body></html>)";

// Puts that frame into the page.
std::string frame_try(const std::string& url) {
  return R"(
  return await new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = ')" + url + R"(';
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    f.onload = () => f.contentWindow.postMessage(window.__seen.filter((s) => typeof s === 'string'), '*');
    document.body.append(f);
    setTimeout(() => resolve({ timeout: true }), 30000);
  });
)";
}

TEST(PageBridgeE2E, NoTokenReachesPageScriptAndNoFrameReachesTheChannel) {
  testsupport::TempDir tmp;
  e2e::LoopbackServer server(kFramePage);
  // The page's policy lets in no frame of another origin; the test's server is let in to show what
  // such a frame could do.
  Program app(Program::Options{tmp.path() / "home", true, tmp.path() / "out", "kelvane"}, {}, {server.frame_source_arg()});
  app.wait_ready();
  // Not even the page's own scripts can post to native code directly.
  EXPECT_EQ(app.eval(kSnoop), "undefined");

  // The page's calls still work, and what page script saw of them carries no token.
  EXPECT_EQ(app.eval("const d = await window.__KELVANE__.invoke('device_info'); return typeof d"), "object");
  EXPECT_EQ(app.eval("return Object.keys(await window.__KELVANE__.invoke('block_stats', { extra: { n: 1 } }))"),
            (Json{"updatedAtMs", "apps", "domains"}));
  EXPECT_EQ(app.eval(e2e::settle("set_close_guard", "{locked: false}")), Json({true, nullptr}));
  const Json seen = app.eval("return window.__seen");
  ASSERT_GT(seen.size(), 3u) << "the snoop saw nothing: " << seen;
  for (const Json& s : seen) {
    const std::string text = s.get<std::string>();
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
    bool hex_run = false;
    for (std::size_t i = 0, run = 0; i < text.size(); ++i) {
      run = std::isxdigit(static_cast<unsigned char>(text[i])) ? run + 1 : 0;
      hex_run = hex_run || run >= 64;
    }
    EXPECT_FALSE(hex_run) << text;
  }

  // A frame holding everything the page saw is refused: it has no channel and no way into the page.
  const Json frame = app.eval(frame_try(server.url("/try")));
  ASSERT_FALSE(frame.contains("timeout")) << "the frame never reported";
  EXPECT_EQ(frame["channel"], false);
  EXPECT_EQ(frame["parentDocument"], "blocked");
  for (const Json& attempt : frame.value("tries", Json::array())) EXPECT_EQ(attempt, "refused");
  EXPECT_EQ(app.call({{"op", "state"}})["closeGuard"], false);

  // A message longer than the bridge takes is refused before it crosses to native code, counted in
  // UTF-8 bytes: six million "€" are fewer UTF-16 units than the limit but more bytes.
  EXPECT_EQ(app.eval(e2e::settle("notify", "{title: 'x'.repeat(16 * 1024 * 1024 + 1), body: ''}")),
            Json({false, "invoke: the message is too large"}));
  EXPECT_EQ(app.eval(e2e::settle("notify", "{title: '', body: '€'.repeat(6 * 1024 * 1024)}")),
            Json({false, "invoke: the message is too large"}));
  EXPECT_EQ(app.eval(e2e::settle("show_window")), Json({true, nullptr}));
}

}  // namespace

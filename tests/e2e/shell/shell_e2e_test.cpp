// The real desktop program under a virtual display: the page from the embedded assets, the bridge,
// local storage across restarts, one instance per user, the origin checks, the quit guard and the
// start-up failures.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <mutex>
#include <random>

#include "loopback_server.h"
#include "program.h"
#include "test_support.h"
// Last: Xlib defines macros such as None and Status.
#include "x11_display.h"

namespace {

using e2e::Json;
using e2e::LoopbackServer;
using e2e::Program;
using namespace std::chrono_literals;

class ShellE2E : public testing::Test {
 protected:
  Program::Options options(const std::string& name = "kelvane") {
    return Program::Options{home(), true, out.path(), name};
  }
  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path support() const { return home() / "Library" / "Application Support" / "in.kelvane.desktop"; }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(ShellE2E, TheEmbeddedPageLoadsAndReachesNativeCommands) {
  Program app(options());
  app.wait_ready();
  EXPECT_EQ(app.eval("return location.href"), "kelvane-app://localhost/index.html");
  EXPECT_EQ(app.eval("return window.isSecureContext"), true);
  EXPECT_EQ(app.eval("return await window.__KELVANE__.invoke('show_window')"), nullptr);
  EXPECT_EQ(app.eval("return await window.__KELVANE__.app.getVersion()"), "0.2.16");
  // The page's own code reached the bridge too: it kept the device identity it asked for.
  app.poll_until(
      [&] {
        const Json id = app.eval("return JSON.parse(localStorage.getItem('kelvane.deviceIdentity.v2') ?? 'null')?.deviceId ?? null");
        return id.is_string() && id.get<std::string>().starts_with("mac-");
      },
      30s, "the page never read its device identity");

  // Unknown commands and framework commands outside the permission table are refused.
  const Json unknown = app.eval("try { await window.__KELVANE__.invoke('nope'); return 'resolved'; } catch (e) { return e; }");
  EXPECT_NE(unknown.get<std::string>().find("nope"), std::string::npos) << unknown;
  for (const char* cmd : {"plugin:process|exit", "plugin:dialog|message"}) {
    const Json refused = app.eval(std::string("try { await window.__KELVANE__.invoke('") + cmd +
                                  "', {}); return 'resolved'; } catch (e) { return e; }");
    EXPECT_NE(refused.get<std::string>().find("not allowed"), std::string::npos) << cmd << ": " << refused;
  }
  EXPECT_TRUE(app.running());

  // Events from native code reach the page's listeners.
  app.eval("await window.__KELVANE__.event.listen('focus-invites-updated', (e) => { window.__seen = e.payload; })");
  app.call({{"op", "emit"}, {"event", "focus-invites-updated"}, {"payload", {{"n", 2}, {"s", "</script>\u2028"}}}});
  app.poll_until([&] { return !app.eval("return window.__seen ?? null").is_null(); }, 30s, "the event never arrived");
  EXPECT_EQ(app.eval("return window.__seen"), (Json{{"n", 2}, {"s", "</script>\u2028"}}));

  // The page is the program's own: logs and store are where they belong.
  EXPECT_TRUE(std::filesystem::exists(support() / "kelvane.db"));
  EXPECT_NE(e2e::read_file(home() / "Library" / "Logs" / "in.kelvane.desktop" / "kelvane.log").find("sqlite ready at"),
            std::string::npos);
  // ... and the user's alone, whatever the umask the program was started with.
  namespace fs = std::filesystem;
  for (const fs::path& dir : {support(), home() / "Library" / "Logs" / "in.kelvane.desktop",
                              home() / "Library" / "WebKit" / "in.kelvane.desktop", support() / "instance"}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
  for (const fs::path& file : {support() / "kelvane.db", home() / "Library" / "Logs" / "in.kelvane.desktop" / "kelvane.log"}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST_F(ShellE2E, LocalStorageSurvivesARestartAndTheSessionEndIsNeverRefused) {
  std::random_device rd;
  const std::string value = "kept-" + std::to_string(rd());
  {
    Program first(options("first"));
    first.wait_ready();
    first.eval("localStorage.setItem('kelvane.e2e.v1', '" + value + "')");
    // Even with the close guard set, the end of the session ends the program.
    first.eval("await window.__KELVANE__.invoke('set_close_guard', {locked: true})");
    ASSERT_EQ(first.call({{"op", "state"}})["closeGuard"], true);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(30s), std::optional<int>(0));
    EXPECT_TRUE(first.wait_web_engine_gone(30s));
  }
  // A folder where the first start wrote its link handler's desktop entry: the next start says
  // it cannot register the links and comes up all the same.
  const auto entry = home() / ".local" / "share" / "applications" / "in.kelvane.desktop.desktop";
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  std::filesystem::remove(entry);
  std::filesystem::create_directory(entry);
  Program second(options("second"));
  second.wait_ready();
  EXPECT_NE(second.err().find("url schemes not registered"), std::string::npos) << second.err();
  EXPECT_EQ(second.eval("return localStorage.getItem('kelvane.e2e.v1')"), value);
  // The guard does not outlive the process.
  EXPECT_EQ(second.call({{"op", "state"}})["closeGuard"], false);
}

TEST_F(ShellE2E, ASecondStartBringsTheFirstWindowForwardAndExits) {
  Program first(options("first"));
  first.wait_ready();
  // The page has asked the program for its account (which touches the log) before the second start.
  first.poll_until([&] { return first.eval("return window.__KELVANE_TEST__?.firstRenderMs ?? null").is_number(); }, 60s,
                   "the page never rendered");
  first.call({{"op", "hide"}});
  ASSERT_EQ(first.call({{"op", "window"}})["visible"], false);
  const std::string log_before = e2e::read_file(home() / "Library" / "Logs" / "in.kelvane.desktop" / "kelvane.log");

  Program second(Program::Options{home(), false, out.path(), "second"});
  EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << second.err();
  first.poll_until([&] { return first.call({{"op", "window"}})["visible"] == true; }, 30s,
                   "the first window did not come forward");
  // The second start touched neither the logs nor the console.
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(e2e::read_file(home() / "Library" / "Logs" / "in.kelvane.desktop" / "kelvane.log"), log_before);
  EXPECT_TRUE(first.running());
}

TEST_F(ShellE2E, TheProgramRestartsInPlaceAndKeepsItsLockAndData) {
  Program app(options());
  app.wait_ready();
  app.eval("localStorage.setItem('kelvane.e2e.restart', 'before'); window.__oldImage = true");
  try {
    app.eval("setTimeout(() => window.__KELVANE__.process.restart(), 100); return null");
  } catch (const std::exception&) {
    // The restart may come before the answer.
  }
  // Until the new image answers, calls may fail or still reach the old page.
  app.poll_until(
      [&] {
        try {
          return app.eval("return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object' && "
                          "window.__oldImage === undefined") == true;
        } catch (const std::exception&) {
          app.reconnect();
          return false;
        }
      },
      e2e::kStartDeadline, "the program did not come back after its restart");
  EXPECT_TRUE(app.running());  // the same process, a new image
  EXPECT_EQ(app.eval("return localStorage.getItem('kelvane.e2e.restart')"), "before");

  // The new image holds the single-instance lock again: a later start hands over to it.
  app.call({{"op", "hide"}});
  Program second(Program::Options{home(), false, out.path(), "second"});
  EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << second.err();
  app.poll_until([&] { return app.call({{"op", "window"}})["visible"] == true; }, 30s,
                 "the restarted window did not come forward");
}

// A page of another origin that frames the program's page.
const char* kFramer = R"(<!doctype html><html><body><iframe src="kelvane-app://localhost/index.html"></iframe></body></html>)";

// A page of another origin that tries every way it has to reach native commands.
const char* kForeignPage = R"(<!doctype html><html><body><script>
const r = { bridge: typeof window.__KELVANE__ };
try { r.parentBridge = typeof parent.__KELVANE__; } catch (e) { r.parentBridge = 'blocked'; }
const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
r.channel = !!ch;
const tries = [];
if (ch) {
  for (const token of ['', '0'.repeat(64)]) {
    tries.push(ch.postMessage(JSON.stringify({ token, cmd: 'set_close_guard', args: { locked: true } }))
      .then((v) => 'answered ' + v, () => 'refused'));
  }
}
Promise.all(tries).then((out) => { r.tries = out; parent.postMessage(r, '*'); });
</script></body></html>)";

TEST_F(ShellE2E, AFrameOfAnotherOriginCannotInvokeCommands) {
  LoopbackServer server(kForeignPage);
  // The page's policy lets in no frame of another origin; the test's server is let in to show what
  // such a frame could do.
  Program app(options(), {}, {server.frame_source_arg()});
  app.wait_ready();
  // Another origin is not let in at all.
  const std::string other = "http://localhost:" + server.origin().substr(server.origin().rfind(':') + 1) + "/refused";
  app.eval("const f = document.createElement('iframe'); f.src = '" + other + "'; document.body.append(f); return null");
  const Json seen = app.eval(R"(
    return await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), { once: true });
      const f = document.createElement('iframe');
      f.src = ')" + server.url("/frame") + R"(';
      document.body.append(f);
      setTimeout(() => resolve({ timeout: true }), 30000);
    }))");
  ASSERT_FALSE(seen.contains("timeout")) << "the frame never reported";
  EXPECT_FALSE(server.requested("/refused")) << "the page's policy let it frame another origin";
  EXPECT_EQ(seen["bridge"], "undefined");
  // The message channel lives in a script world of the bridge's own: no frame's script reaches it.
  EXPECT_EQ(seen["channel"], false);
  EXPECT_EQ(seen["parentBridge"], "blocked");
  for (const Json& attempt : seen.value("tries", Json::array())) EXPECT_EQ(attempt, "refused");
  EXPECT_EQ(app.call({{"op", "state"}})["closeGuard"], false);

  // The page itself can.
  app.eval("await window.__KELVANE__.invoke('set_close_guard', {locked: true})");
  EXPECT_EQ(app.call({{"op", "state"}})["closeGuard"], true);
}

TEST_F(ShellE2E, TheMainWindowDoesNotNavigateAwayFromThePage) {
  LoopbackServer server(kForeignPage, {{"/framer", {"Content-Type: text/html\r\n", kFramer}}});
  Program app(options(), {}, {server.frame_source_arg()});
  app.wait_ready();
  app.eval("location.href = '" + server.url("/top") + "'");
  app.poll_until([&] { return server.requested("/top"); }, 30s, "the navigation never reached the server");
  // Give the refused navigation time to settle, then the page must still be the program's own.
  app.poll_until([&] { return app.call({{"op", "window"}})["uri"] == "kelvane-app://localhost/index.html"; }, 30s,
                 "the window left the page");
  EXPECT_EQ(app.eval("return location.href"), "kelvane-app://localhost/index.html");
  EXPECT_EQ(app.eval("return typeof window.__KELVANE__"), "object");
  EXPECT_EQ(app.call({{"op", "state"}})["closeGuard"], false);

  // A load no response decision covers leaves the page for a moment; the window comes back to it.
  // A script that runs while the page goes away may never be answered, hence each ask's deadline.
  app.eval("window.__before = true; setTimeout(() => { location.href = 'about:blank'; }, 50); return null");
  app.poll_until(
      [&] {
        try {
          return app.call({{"op", "eval"},
                           {"timeoutMs", 5000},
                           {"js", "return location.href === 'kelvane-app://localhost/index.html' && document.readyState === "
                                  "'complete' && typeof window.__KELVANE__ === 'object' && window.__before === undefined"}}) ==
                 true;
        } catch (const std::exception&) {
          app.reconnect();
          return false;
        }
      },
      60s, "the window did not come back to the page");
  EXPECT_NE(app.out().find("the main window left the page"), std::string::npos);
  EXPECT_EQ(app.eval(e2e::settle("show_window")), Json({true, nullptr}));

  // Nor does it rest on one of the page's own files, where it would have no way back.
  app.eval("setTimeout(() => { location.href = 'kelvane-app://localhost/kelvane-mark.svg'; }, 50); return null");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(app.call({{"op", "window"}})["uri"], "kelvane-app://localhost/index.html");
  EXPECT_EQ(app.eval(e2e::settle("show_window")), Json({true, nullptr}));

  // A page that refuses itself in a loop leaves a line or two in the log, not one a refusal.
  const auto lines = [&] {
    std::size_t n = 0;
    const std::string log = app.out();
    for (auto at = log.find("navigation refused"); at != std::string::npos; at = log.find("navigation refused", at + 1)) ++n;
    return n;
  };
  const std::size_t before = lines();
  app.eval("let i = 0; const t = setInterval(() => { location.href = '" + server.url("/again") +
           "?' + i; if (++i === 100) clearInterval(t); }, 20); return null");
  app.poll_until([&] { return server.requested("/again?99"); }, 30s, "the refusals did not reach the server");
  EXPECT_LE(lines() - before, 2u) << app.out();

  // The page's scripts are its files: an inline one does not run.
  EXPECT_EQ(app.eval("const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; "
                     "document.head.append(s); await new Promise((r) => setTimeout(r, 100)); return window.__inline ?? null"),
            nullptr);

  // And no page of another origin shows it in a frame: a frame of a foreign page (let in for the
  // test) that frames the page gets nothing of it drawn.
  app.eval("const f = document.createElement('iframe'); f.src = '" + server.url("/framer") +
                               "'; document.body.append(f); return null");
  app.poll_until([&] { return app.out().find("the page is never shown in a frame") != std::string::npos; }, 30s,
                 "the framed page was not refused");
  const auto framed = [&] {
    return app.eval(
        "try { const d = frames[frames.length - 1].frames[0].document; return d.getElementById('root')?.childElementCount ?? 0; } "
        "catch (e) { return 'blocked'; }");
  };
  for (int i = 0; i < 20; ++i) {
    const Json shown = framed();
    ASSERT_TRUE(shown == "blocked" || shown == 0) << shown;
    std::this_thread::sleep_for(100ms);
  }
}

// Whatever asks for a download — the page's script (a blob or data link with a download name, a
// "../" name), the main window sent to an attachment, a frame of another origin — nothing is
// written or changed on disk, and the refusals make one line in the log.
TEST_F(ShellE2E, NoDownloadReachesTheDisk) {
  const std::string frame_page = R"(<!doctype html><html><body><script>
    const click = (href, name) => { const a = document.createElement('a'); a.href = href; if (name) a.download = name;
      document.body.append(a); a.click(); };
    click(URL.createObjectURL(new Blob(['from a frame'])), '../../escape-frame.txt');
    click('/run-me.desktop', 'run-me.desktop');
    click('/attachment');
  </script></body></html>)";
  LoopbackServer server(kForeignPage,
                        {{"/attachment", {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../../escape.txt\"\r\n", "evil"}},
                         {"/run-me.desktop", {"Content-Type: application/x-desktop\r\n", "[Desktop Entry]\nExec=true\n"}},
                         {"/plain-evil.desktop", {"Content-Type: application/x-desktop\r\n", "[Desktop Entry]\nExec=true\n"}},
                         {"/downloads", {"Content-Type: text/html\r\n", frame_page}}});
  const std::filesystem::path downloads = home() / "Downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "keep3.txt") << "keep";
  std::ofstream(home() / "notes.txt") << "mine";
  Program app(options(), {}, {server.frame_source_arg()});
  app.wait_ready();

  app.eval(R"(
    const click = (href, name) => { const a = document.createElement('a'); a.href = href; a.download = name;
      document.body.append(a); a.click(); a.remove(); };
    click(URL.createObjectURL(new Blob(['overwritten'])), 'keep3.txt');
    click('data:text/plain,evil', '../../escape-data.txt');
    click(URL.createObjectURL(new Blob(['[Desktop Entry]'])), 'plain-evil.desktop');
    return null)");
  app.eval("const f = document.createElement('iframe'); f.src = '" + server.url("/downloads") +
                               "'; document.body.append(f); return null");
  // A frame sent straight to an attachment.
  app.eval("const f = document.createElement('iframe'); f.src = '" + server.url("/attachment") +
           "'; document.body.append(f); return null");
  app.poll_until([&] { return server.requested("/downloads") && server.requested("/attachment"); }, 30s,
                 "the frames never reached the server");
  app.eval("setTimeout(() => { location.href = '" + server.url("/plain-evil.desktop") + "'; }, 50); return null");
  app.poll_until([&] { return server.requested("/plain-evil.desktop"); }, 30s, "the main window's download never started");
  // Whatever would have been saved has had its time.
  std::this_thread::sleep_for(2s);

  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("escape") || name.starts_with("run-me") || name.starts_with("plain-evil") ||
        name.starts_with("keep3") || name == "attachment" || name == "downloads")
      written.push_back(std::filesystem::relative(e.path(), tmp.path()).string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"home/Downloads/keep3.txt"});
  EXPECT_EQ(e2e::read_file(downloads / "keep3.txt"), "keep");
  EXPECT_EQ(e2e::read_file(home() / "notes.txt"), "mine");
  std::size_t lines = 0;
  const std::string log = app.out();
  for (auto at = log.find("download refused"); at != std::string::npos; at = log.find("download refused", at + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << log;
  EXPECT_EQ(app.call({{"op", "window"}})["uri"], "kelvane-app://localhost/index.html");
}

// A print request of the page, without any gesture of the user, opens nothing and writes nothing.
TEST_F(ShellE2E, APrintRequestOfThePageOpensNothing) {
  Program app(options());
  app.wait_rendered();
  EXPECT_EQ(app.eval("window.print(); window.print(); return 'returned'"), "returned");
  app.poll_until([&] { return app.out().find("print refused") != std::string::npos; }, 30s,
                 "the print request never reached the program");
  EXPECT_FALSE(x11::wait_window("Print", 3s)) << "a print dialog opened";
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pdf" || ext == ".ps" || ext == ".svg") written.push_back(e.path().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_TRUE(app.running());
}

// Nothing outside the program drives its page: the web engine's inspector variables in the
// environment it was started with are cleared (with one line saying so) before the engine starts,
// so no inspector server listens and the engine's processes do not see them.
TEST_F(ShellE2E, TheWebEngineInspectorVariablesAreClearedAtStart) {
  auto free_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  };
  auto listening = [](std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  };
  const std::uint16_t http_port = free_port(), inspector_port = free_port();
  Program app(options(), Program::Launch{std::nullopt,
                                         {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_port),
                                          "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port),
                                          "JSC_useDollarVM=1"}});
  app.wait_rendered();
  EXPECT_FALSE(listening(http_port)) << "an inspector server lists the page";
  EXPECT_FALSE(listening(inspector_port)) << "a remote inspector server listens";
  EXPECT_EQ(app.eval("return typeof $vm"), "undefined");
  const std::string log = app.out();
  const std::string line = "cleared the web engine's inspector and debugging variables from the environment: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
  for (const char* name : {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER", "JSC_useDollarVM"}) {
    EXPECT_NE(log.find(name, log.find(line)), std::string::npos) << name;
  }
  // The engine's processes it started do not hold them (the program's own first environment, which
  // /proc keeps, is not what it runs with).
  bool engine_seen = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(app.pid())) continue;
    const std::string stat = e2e::read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKit") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != app.pid()) continue;
    engine_seen = true;
    const std::string environment = e2e::read_proc_file(entry.path() / "environ");
    EXPECT_EQ(environment.find("WEBKIT_INSPECTOR"), std::string::npos) << stat;
    EXPECT_EQ(environment.find("JSC_useDollarVM"), std::string::npos) << stat;
  }
  EXPECT_TRUE(engine_seen);
}

TEST_F(ShellE2E, WithoutATrayCloseAndQuitFollowTheGuard) {
  Program app(options());
  app.wait_ready();
  // No status-notifier host runs here, so close-to-tray stays off.
  ASSERT_EQ(app.call({{"op", "state"}})["trayReady"], false);
  ASSERT_EQ(app.call({{"op", "tray"}})["built"], false);
  EXPECT_NE(app.out().find("system tray not built"), std::string::npos);

  app.eval("await window.__KELVANE__.invoke('set_close_guard', {locked: true})");
  app.call({{"op", "close"}});
  app.call({{"op", "request_exit"}});
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 2; }, 30s, "no refusal dialogs");
  for (const Json& d : app.call({{"op", "dialogs"}})) {
    EXPECT_EQ(d["kind"], "warning");
    EXPECT_EQ(d["title"], "You can't quit Kelvane while a blocking session is active");
    EXPECT_EQ(d["message"], "Kelvane needs to run in order to block your distracting apps and websites.");
  }
  EXPECT_EQ(app.call({{"op", "window"}})["exists"], true);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.call({{"op", "answer_dialogs"}}), 2);
  EXPECT_EQ(app.call({{"op", "dialogs"}}).size(), 0u);

  // With the guard cleared, closing the window ends the program.
  app.eval("await window.__KELVANE__.invoke('set_close_guard', {locked: false})");
  try {
    app.call({{"op", "close"}});
  } catch (const std::exception&) {
    // The program may end before it answers.
  }
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
}

TEST_F(ShellE2E, TheWindowKeepsItsMinimumSize) {
  Program app(options());
  app.wait_ready();
  ASSERT_EQ(app.eval("return [innerWidth, innerHeight]"), Json({1440, 900}));
  // A request of the wrong shape is answered as an error and the program goes on.
  for (const Json& bad : {Json{{"op", "resize"}, {"width", "800"}, {"height", 600}},
                          Json{{"op", "resize"}, {"width", 800.5}, {"height", 600}},
                          Json{{"op", "resize"}, {"width", -1}, {"height", 600}}, Json{{"op", "resize"}},
                          Json{{"op", "emit"}, {"event", 5}}, Json{{"op", "eval"}, {"js", Json::array()}},
                          Json{{"op", "updateTimings"}, {"timings", {{"tickMs", "1"}}}}}) {
    EXPECT_THROW(app.call(bad), std::runtime_error) << bad;
  }
  ASSERT_TRUE(app.running());
  app.call({{"op", "resize"}, {"width", 800}, {"height", 600}});
  app.poll_until([&] { return app.eval("return innerWidth") != 1440; }, 30s, "the window never resized");
  const Json size = app.eval("return [innerWidth, innerHeight]");
  EXPECT_EQ(size, Json({1080, 700}));
}

struct SetupFailure {
  const char* name;
  std::function<void(const std::filesystem::path& home)> prepare;
  bool home_set;
  const char* message;
};

TEST_F(ShellE2E, SetupFailuresEndStartUpWithTheirMessage) {
  const SetupFailure cases[] = {
      {"no HOME", [](const std::filesystem::path&) {}, false, "app_data_dir unavailable: HOME is not set"},
      {"support folder cannot be made",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / "Library");
         std::ofstream(home / "Library" / "Application Support") << "in the way";
       },
       true, "create app_data_dir failed: "},
      {"kelvane.db is a folder",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / "Library" / "Application Support" / "in.kelvane.desktop" /
                                             "kelvane.db");
       },
       true, "open db failed: "},
  };
  for (const SetupFailure& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir case_home;
    c.prepare(case_home.path());
    Program app(Program::Options{c.home_set ? std::optional(case_home.path()) : std::nullopt, false, out.path(),
                                 std::string("failing")});
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "start-up did not end";
    EXPECT_NE(*status, 0);
    EXPECT_NE(app.err().find(c.message), std::string::npos) << app.err();
  }
}

}  // namespace

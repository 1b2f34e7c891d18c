// The whole product as a new user meets it, in the real window: the program installed in a
// simulated Mac's /Applications with the demo world `make run` writes, its helper kept by the
// simulated launchd, and the real local cloud service. Driven only through the page's controls,
// found by role and visible text: sign-up with the code from the service's mail log, onboarding and
// its permissions, a block list of a demo application and a website, a hard-locked focus from
// Home's "Lock in" that is active only once the helper acknowledged it, the demo application
// force-quit and the browser's blocked tab sent to the block page, quitting refused, the helper
// killed and brought back by launchd with the lock holding, History and Insights after the end,
// and the account's lists and history back after signing out and in again. Once in English, once
// in French, where no screen may show an English text that the dictionary has in French.
//
// The simulated Mac's wall clock (the program, its web processes and the helper, through the
// system's libfaketime) is moved past the session's end instead of waiting for it; the monotonic
// clocks stay real.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "cloud_program.h"
#include "page_driver.h"
#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::literal;
using e2e::PageDriver;
using e2e::Program;
using e2e::text;
using namespace std::chrono_literals;

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr const char* kPassword = "analytical-engine";
constexpr int kSessionMinutes = 3;

// The English texts of the dictionary whose French differs, that an element of the page shows as
// its whole text, label or placeholder; `{...}` placeholders match anything. The running and the
// completed session's screens and the Insights screen's title are English in every language: their
// texts are their own, not the dictionary's that they happen to share ("Session complete", "Close",
// "Devices", "Insights").
constexpr const char* kEnglishLeft = R"JS(
  const englishByDesign = (e, t) =>
    !!e.closest('section[aria-label="Session complete"], section[aria-label="Focus session"]') ||
    (e.matches('h1') && t === 'Insights' && location.hash.startsWith('#/insights'));
  const dict = window.__KELVANE_TEST__.stores.dictionary;
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const patterns = [];
  for (const [key, en] of Object.entries(dict.en)) {
    const fr = dict.fr[key];
    if (!fr || fr === en || en.replace(/\{\w+\}/g, '').trim().length < 3) continue;
    patterns.push([key, new RegExp('^' + esc(fold(en)).replace(/\\\{\w+\\\}/g, '.+') + '$')]);
  }
  const seen = new Set();
  for (const e of document.querySelectorAll('body *')) {
    if (!visible(e)) continue;
    const own = fold([...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join(''));
    for (const t of [own, fold(e.getAttribute('aria-label')), fold(e.getAttribute('placeholder')), fold(e.getAttribute('title'))]) {
      if (!t || englishByDesign(e, t)) continue;
      for (const [key, p] of patterns) if (p.test(t)) seen.add(key + ': ' + t);
    }
  }
  return [...seen];
)JS";

class WholeProductE2E : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFakeTime)) << "libfaketime is needed (tools/setup-deps.sh)";
    fs::create_directories(support());
    cloud_ = std::make_unique<e2e::CloudProgram>(tmp.path() / "cloud", 0, /*test_control=*/false);
    const std::string authority = "127.0.0.1:" + std::to_string(cloud_->port());
    // Site icons and sounds from the local service too: nothing leaves the machine.
    std::ofstream(support() / "Settings.json") << Json{{"cloudBaseUrl", cloud_->base_url()},
                                                      {"cloudRootCertificate", cloud_->ca().string()},
                                                      {"faviconHost", authority},
                                                      {"soundHost", authority}}
                                                      .dump();
    // The simulated Mac as `make run` makes it: its tools, the installed program, the demo world.
    ctl({"install-tools"});
    ctl({"launchd", "throttle", "300"});
    ASSERT_EQ(ctl({"install-app", (fs::path(KELVANE_BINARY_DIR) / "Kelvane.app").string()}), "installed\n");
    ASSERT_EQ(e2e::run_tool({(fs::path(KELVANE_SOURCE_DIR) / "tools/demo-world/write.sh").string(),
                             e2e::bin("macsimctl").string(), root().string()},
                            tmp.path() / "demo-world.out"),
              0)
        << e2e::read_file(tmp.path() / "demo-world.out");
    move_clock("+0");
  }
  void TearDown() override {
    app_.reset();
    ctl({"launchd", "shutdown"});
    // The demo applications outlive the test otherwise (the browser is never blocked).
    for (const pid_t pid : launched_) ::kill(pid, SIGKILL);
  }
  // Starts a demo application with macsimctl; its pid.
  pid_t launch(std::vector<std::string> args) {
    args.insert(args.begin(), "start");
    const pid_t pid = static_cast<pid_t>(std::stol(ctl(std::move(args))));
    launched_.push_back(pid);
    return pid;
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }
  fs::path clock_file() const { return tmp.path() / "wall-clock-offset"; }
  void move_clock(const std::string& offset) { std::ofstream(clock_file(), std::ios::trunc) << offset << "\n"; }

  std::string ctl(std::vector<std::string> args) {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [said, status] = e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
    EXPECT_EQ(status, 0) << what << ": " << said;
    return said;
  }

  // The installed program, as the simulated Mac's user starts it, on the Mac's movable wall clock.
  Program& start(const std::string& name) {
    app_.reset();
    app_ = std::make_unique<Program>(
        Program::Options{home(), true, out.path() / name, "kelvane"},
        Program::Launch{root() / "Applications/Kelvane.app/Contents/MacOS/kelvane",
                        {"KELVANE_MAC_ROOT=" + root().string(), std::string("LD_PRELOAD=") + kFakeTime,
                         "FAKETIME_TIMESTAMP_FILE=" + clock_file().string(), "FAKETIME_CACHE_DURATION=1",
                         "DONT_FAKE_MONOTONIC=1"}});
    app_->wait_rendered();
    return *app_;
  }

  bool french() const { return GetParam() == "fr"; }
  std::string email() const { return "ada-" + GetParam() + "@example.com"; }

  // In French, the screen on show has no English text the dictionary translates.
  void check_language(PageDriver& page, const std::string& screen) {
    if (!french()) return;
    const Json left = page.run(kEnglishLeft);
    EXPECT_EQ(left, Json::array()) << "English on " << screen;
  }

  // The memory of the desktop program and of each of its web engine's processes, in KiB: the
  // resident set, and from smaps_rollup the proportional set (shared pages divided among their
  // users), split into anonymous and file-backed pages.
  struct Footprint {
    std::string name;
    long rss = 0, pss = 0, pss_anon = 0, pss_file = 0;
    fs::path proc;  // /proc/PID
  };
  std::vector<Footprint> footprints(pid_t program) {
    std::vector<Footprint> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = e2e::read_proc_file(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string comm = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp != program || !(comm == "kelvane" || comm.starts_with("WebKit"))) continue;
      Footprint f;
      f.name = comm;
      f.proc = entry.path();
      std::istringstream status(e2e::read_proc_file(entry.path() / "status"));
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) f.rss = std::stol(line.substr(6));
      std::istringstream rollup(e2e::read_proc_file(entry.path() / "smaps_rollup"));
      for (std::string line; std::getline(rollup, line);) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        fields >> key >> kib;
        if (key == "Pss:") f.pss = kib;
        if (key == "Pss_Anon:") f.pss_anon = kib;
        if (key == "Pss_File:") f.pss_file = kib;
      }
      all.push_back(f);
    }
    return all;
  }

  // A figure for bench/page_bench.sh at one screen of the road, not a check: which screen leaves
  // what in which process.
  void memory_mark(pid_t program, const std::string& screen) {
    long pss = 0;
    std::string each;
    for (const Footprint& f : footprints(program)) {
      pss += f.pss;
      char line[160];
      std::snprintf(line, sizeof line, "%s %s %.1f (%.1f anonymous)", each.empty() ? "" : ",", f.name.c_str(),
                    f.pss / 1024.0, f.pss_anon / 1024.0);
      each += line;
    }
    std::printf("memory at %s: %.1f MiB proportional;%s\n", screen.c_str(), pss / 1024.0, each.c_str());
  }

  pid_t helper_pid() {
    const Json health = e2e::read_json(support() / "HelperHealth.json");
    return health.is_object() ? health.value("pid", 0) : 0;
  }

  std::string step(PageDriver& page) {
    const Json s = page.value("document.querySelector('[data-screen=onboarding]')?.dataset.step ?? null");
    return s.is_string() ? s.get<std::string>() : "";
  }
  // Repeats `action` until onboarding has left `from`: a step ignores input while it comes in.
  template <class F>
  void leave_step(PageDriver& page, const std::string& from, F action) {
    page.wait([&] { return step(page) == from; }, "onboarding never reached " + from);
    page.wait(
        [&] {
          if (step(page) != from) return true;
          action();
          const auto until = e2e::Clock::now() + 3s;
          while (e2e::Clock::now() < until) {
            if (step(page) != from) return true;
            std::this_thread::sleep_for(50ms);
          }
          return false;
        },
        "onboarding stayed on " + from);
  }

  std::optional<std::string> mailed_code() { return cloud_->mailed_code(email(), "verify-email"); }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
  std::unique_ptr<e2e::CloudProgram> cloud_;
  std::unique_ptr<Program> app_;
  std::vector<pid_t> launched_;
};

TEST_P(WholeProductE2E, ANewUserSignsUpBlocksAndFinishesAHardLockedFocus) {
  Program& app = start("first");
  PageDriver page(app);
  // The tutorials count as seen: their frame is on the product's web site, which tests never reach.
  page.run("localStorage.setItem('kelvane.tuto.home.v1', '1'); localStorage.setItem('kelvane.tuto.schedules.v1', '1'); return true;");

  // Onboarding, in the chosen language.
  page.wait_shows(literal("Hey, I’m Quorb."));
  if (french()) {
    page.click_button(literal("FR"));
    page.wait([&] { return page.value("document.documentElement.lang") == "fr"; }, "the page never switched to French");
  }
  page.wait_shows(text("onb.intro.title"));
  check_language(page, "intro");
  memory_mark(app.pid(), "the first onboarding screen");
  leave_step(page, "intro", [&] { page.click_button(text("onb.intro.cta")); });
  leave_step(page, "name", [&] {
    page.type(text("onb.name.placeholder"), "Ada");
    page.click_button(text("onb.continue"));
  });
  check_language(page, "age");
  leave_step(page, "age", [&] {
    for (const char* key : {"3", "4", "Enter"}) page.press(key);
  });
  leave_step(page, "profile", [&] { page.click_button(text("onb.profile.opt.working")); });
  check_language(page, "screen time");
  leave_step(page, "screentime", [&] { page.click_button(text("onb.continue")); });
  // The shock scene moves on by itself: its figure only while its video plays.
  page.wait([&] { return step(page) != "shock" || page.value("document.querySelector('[data-testid=shock-video]')?.currentTime > 1") == true; },
            "the shock scene never played");
  if (step(page) == "shock") memory_mark(app.pid(), "the onboarding video");
  page.wait([&] { return step(page) == "calc"; }, "the shock scene never moved on");
  memory_mark(app.pid(), "the screen after the video");
  leave_step(page, "calc", [&] { page.click_button(text("onb.calc.cta")); });
  page.wait([&] { return step(page) == "plan"; }, "the analysis never moved on");
  check_language(page, "plan");
  leave_step(page, "plan", [&] { page.click_button(text("onb.plan.cta")); });
  leave_step(page, "commit", [&] { page.click_button(text("onb.commit.cta")); });

  // The account: created, then verified with the code the service mailed.
  page.wait([&] { return step(page) == "account"; }, "the account step never showed");
  check_language(page, "account");
  page.type(text("auth.email"), email());
  page.type(text("onb.account.password_placeholder", {{"n", 8}}), kPassword);
  page.click_until("button", text("onb.account.cta"), [&] { return page.shows(text("verify.title")); },
                   "the verification form never showed");
  std::optional<std::string> code;
  page.wait([&] { return (code = mailed_code()).has_value(); }, "no code in the mail log");
  check_language(page, "verification");
  for (int i = 0; i < 6; ++i) page.type(text("verify.digit_aria", {{"n", i + 1}}), code->substr(i, 1));

  // The permissions: notifications, the background helper (approved in the simulated System
  // Settings, as its user would), the browsers.
  page.wait([&] { return step(page) == "permissions"; }, "the permission step never showed");
  check_language(page, "notifications");
  // Each sub-step's heading stays clear of the raised mascot above it.
  auto heading_clear = [&](const char* where) {
    const Json boxes = page.run(R"JS(
      const h = document.querySelector('[data-step=permissions] h1');
      const m = document.querySelector('[data-mascot]');
      if (!h || !m) return null;
      const a = h.getBoundingClientRect(), b = m.getBoundingClientRect();
      return { overlap: a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom, heading: [a.top, a.bottom], mascot: [b.top, b.bottom] };)JS");
    ASSERT_TRUE(boxes.is_object()) << where;
    EXPECT_EQ(boxes["overlap"], false) << where << ": " << boxes.dump();
  };
  heading_clear("notifications");
  page.click_until("button", text("mset.n.allow"), [&] { return page.shows(text("monb.perm.helper.title")); },
                   "the notification prompt never led on");
  check_language(page, "background helper");
  heading_clear("background helper");
  if (page.has("button", text("monb.perm.helper.cta"))) page.click_button(text("monb.perm.helper.cta"));
  page.wait([&] { return page.has("button", text("monb.perm.helper.continue")); }, "the helper step never offered to go on");
  ctl({"login-items", "approve"});
  page.click_until("button", text("monb.perm.helper.continue"), [&] { return page.shows(text("monb.perm.browser.title")); },
                   "the helper step never led on");
  check_language(page, "browsers");
  page.click_until("button", text("monb.perm.finish"), [&] { return !page.shows(text("monb.perm.browser.title")); },
                   "the browser step never led on");

  // Home, in the workspace.
  page.wait_shows(text("home.hero_title", {{"name", "Ada"}}));
  check_language(page, "Home");
  memory_mark(app.pid(), "Home");

  // A block list: one demo application from the scan and one website.
  page.click_button(literal("Add blocklist"));
  page.type(literal("Blocklist name"), "Distractions");
  page.click("[role=dialog] button", literal("Continue"));
  page.wait([&] { return page.value("[...document.querySelectorAll('[role=dialog] button[aria-pressed]')].some((b) => b.textContent.includes('Natter'))") == true; },
            "the scan never showed Natter");
  page.run("[...document.querySelectorAll('[role=dialog] button[aria-pressed]')].find((b) => fold(b.textContent).includes('Natter')).click(); return true;");
  page.click("[role=dialog] button", literal("Continue"));
  page.type(literal("Add website by domain"), "example.com");
  page.click("[role=dialog] button", literal("Add"));
  page.wait([&] { return page.value("!!document.querySelector('ul[aria-label=\"Blocked websites\"]')?.textContent.includes('example.com')") == true; },
            "the website was never added");
  page.click("[role=dialog] button", literal("Create blocklist"));
  page.wait([&] { return !page.has("input", literal("Blocklist name")); }, "the editor never closed");
  memory_mark(app.pid(), "Home after the block-list editor");

  // "Lock in": the new list, a few minutes, hard lock on (as the dialog opens).
  page.click_button(literal("Start Focus"));
  page.wait([&] { return page.has("[role=dialog]", literal("Lock in")); }, "the Lock in dialog never opened");
  page.type(literal("Minutes"), std::to_string(kSessionMinutes));
  page.run(R"JS(const r = [...document.querySelectorAll('[role=dialog][aria-label="Lock in"] [role=radio]')].find((x) => x.textContent.includes('Distractions'));
               if (r.getAttribute('aria-checked') !== 'true') r.click(); return true;)JS");
  EXPECT_EQ(page.value("document.querySelector('[role=dialog][aria-label=\"Lock in\"] [role=switch][aria-label=\"Hard lock-in\"]').getAttribute('aria-checked')"), "true");
  page.click("[role=dialog][aria-label=\"Lock in\"] button", literal("Start Focus"));

  // Active only once the helper acknowledged the projection holding it.
  page.wait([&] { return page.has("section", literal("Focus session")); }, "Home never showed the running focus");
  const Json config = e2e::read_json(support() / "BlockConfig.json");
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["apps"], Json::array({"com.example.natter"})) << config;
  EXPECT_EQ(config["domains"], Json::array({"example.com"})) << config;
  EXPECT_EQ(config["hardLock"], true) << config;
  const Json health = e2e::read_json(support() / "HelperHealth.json");
  EXPECT_EQ(health["appliedEpoch"], config["epoch"]) << health;
  EXPECT_EQ(health["appliedGeneration"], config["generation"]) << health;
  EXPECT_TRUE(page.shows(literal("Hard lock-in")));
  check_language(page, "the running focus");

  // The demo application launched now is force-quit; the browser's blocked front tab goes to the
  // block page.
  const pid_t natter = launch({"com.example.natter"});
  app.poll_until([&] { return ::kill(natter, 0) != 0; }, 60s, "the helper never ended the blocked application");
  launch({"com.google.Chrome", "--front"});
  ctl({"tab", "set", "com.google.Chrome", "https://www.example.com/"});
  try {
    app.poll_until([&] { return ctl({"tab", "get", "com.google.Chrome"}) == "https://kelvane.app/blocked\n"; }, 60s,
                   "the blocked tab never reached the block page");
  } catch (...) {
    ADD_FAILURE() << "tab: " << ctl({"tab", "get", "com.google.Chrome"}) << "\nfront: " << ctl({"front"})
                  << "\nautomation: " << e2e::read_file(support() / "AutomationStatus.json")
                  << "\nconsent: " << e2e::read_file(root() / "automation-consent.json")
                  << "\nhelper log: " << e2e::read_file(root() / "launchd/logs/in.kelvane.desktop.helper.log").substr(0, 6000)
                  << "\nagent log: " << e2e::read_file(root() / "launchd/logs/in.kelvane.desktop.agent.log").substr(0, 6000);
    throw;
  }

  // Quitting is refused with the warning.
  app.call({{"op", "request_exit"}});
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 1; }, 30s, "quitting was not refused");
  EXPECT_EQ(app.call({{"op", "dialogs"}})[0]["title"], "You can't quit Kelvane while a blocking session is active");
  app.call({{"op", "answer_dialogs"}});
  EXPECT_TRUE(app.running());

  // The helper killed: launchd brings it back and the lock holds.
  const pid_t first_helper = helper_pid();
  ASSERT_GT(first_helper, 0);
  ASSERT_EQ(::kill(first_helper, SIGKILL), 0);
  app.poll_until([&] { const pid_t p = helper_pid(); return p > 0 && p != first_helper && ::kill(p, 0) == 0; }, 60s,
                 "launchd never brought the helper back");
  const pid_t again = launch({"com.example.natter"});
  app.poll_until([&] { return ::kill(again, 0) != 0; }, 60s, "the restarted helper never ended the blocked application");

  // Past the session's end by the Mac's clock: Home shows its result until "Back to home".
  move_clock("+" + std::to_string(kSessionMinutes + 1) + "m");
  page.wait([&] { return page.has("section", literal("Session complete")); }, "the session never completed");
  check_language(page, "the completed focus");
  page.click("button", literal("Back to home"));
  page.wait_shows(text("home.hero_title", {{"name", "Ada"}}));
  check_language(page, "Home after the focus");
  memory_mark(app.pid(), "Home after the focus");

  // Insights: the session in the history, the blocked attempts counted.
  page.click("nav a", text("nav.insights"));
  page.wait([&] { return page.value("document.querySelectorAll('[data-testid=history-record]').length") == 1; },
            "History never showed the session");
  page.wait([&] { return page.value("Number(document.querySelector('[data-testid=blocks-total]')?.textContent)").get<double>() >= 3; },
            "Insights never counted the blocked attempts");
  check_language(page, "Insights");

  // A focus sound, streamed from the local service, then left behind with its screen.
  page.run("location.hash = '#/sounds'; return true;");
  // The category's and the sound's buttons hold more than their names (a subtitle, a count).
  page.click("button", literal("Coffee Shops"), true);
  page.click("button", literal("Athens"), true);
  page.wait([&] { return page.value("document.querySelector('[data-testid=now-playing-elapsed]')?.textContent ?? ''") != ""; },
            "the sound never played");
  memory_mark(app.pid(), "a sound playing");

  // Signed out (Settings), then in again: the lists and the history are back.
  page.click_button(text("nav.settings"));
  page.click("[role=tab]", text("set.account"));
  check_language(page, "Settings");
  page.click_button(text("mset.unpair"));
  page.click("[role=alertdialog] button", text("mset.unpair"));
  page.wait_shows(text("auth.brand_title"));
  check_language(page, "sign-in");
  page.type(text("auth.email"), email());
  page.type(text("auth.password"), kPassword);
  page.click("button", text("auth.sign_in"));
  page.click("nav a", text("nav.home"));
  page.wait_shows(text("home.hero_title", {{"name", "Ada"}}));
  EXPECT_TRUE(page.shows(literal("Distractions"), /*part=*/true));
  check_language(page, "Home after signing in again");
  page.click("nav a", text("nav.insights"));
  page.wait([&] { return page.value("document.querySelectorAll('[data-testid=history-record]').length") == 1; },
            "History was not back after signing in again");
  EXPECT_EQ(page.value("window.__KELVANE_TEST__.consoleErrors"), Json::array());

  // A figure for bench/page_bench.sh, not a check: memory depends on the machine.
  const std::vector<Footprint> processes = footprints(app.pid());
  long rss = 0, pss = 0;
  for (const Footprint& f : processes) rss += f.rss, pss += f.pss;
  RecordProperty("resident_kib", std::to_string(rss));
  RecordProperty("proportional_kib", std::to_string(pss));
  std::printf("resident memory after the road (kelvane and its web processes): %.1f MiB resident, %.1f MiB proportional\n",
              rss / 1024.0, pss / 1024.0);
  for (const Footprint& f : processes)
    std::printf("  %s: %.1f MiB resident, %.1f MiB proportional (%.1f anonymous, %.1f file-backed)\n", f.name.c_str(),
                f.rss / 1024.0, f.pss / 1024.0, f.pss_anon / 1024.0, f.pss_file / 1024.0);
  // The web process started with the allocator settings that give its media buffers back (unless
  // whoever runs the test set their own).
  const std::string tuned = std::string(1, '\0') + "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=";
  // The sound (MP3) was decoded by the media framework's own MP3 decoder (set-up installs it), not
  // through libav, whose codec libraries would have stayed in the web process for the rest of the run.
  for (const Footprint& f : processes) {
    if (!f.name.starts_with("WebKitWebProc")) continue;
    if (std::getenv("GLIBC_TUNABLES") == nullptr) {
      const std::string environment = std::string(1, '\0') + e2e::read_proc_file(f.proc / "environ");
      EXPECT_NE(environment.find(tuned), std::string::npos) << f.name;
    }
    if (std::getenv("GST_PLUGIN_FEATURE_RANK") == nullptr) {
      EXPECT_EQ(e2e::read_proc_file(f.proc / "maps").find("/libavcodec.so"), std::string::npos)
          << f.name << " loaded libav";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, WholeProductE2E, testing::Values("en", "fr"),
                         [](const testing::TestParamInfo<std::string>& language) {
                           return language.param == "fr" ? std::string("French") : std::string("English");
                         });

}  // namespace

// A background update through the real programs: the program installed in a simulated Mac's
// /Applications, the local cloud service offering the next release (the same program with only its
// packed version changed) signed with the build's development key. Nothing installs while a block
// is live; once quiet the bundle is exchanged, the program restarts in place on the new build,
// says so, and the helper runs the new build. A tampered archive changes nothing but the failure
// count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "busy_cores.h"
#include "cloud_service.h"
#include "notification_daemon.h"
#include "program.h"
#include "test_support.h"

#if defined(KELVANE_NEXT_VERSION)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Json;
using e2e::Program;

using e2e::settle;

std::string apply_args() {
  return "{config: {protocolVersion: 2, owners: [{instanceId: 'manual-1', kind: 'manual', apps: [], domains: "
         "['news.example.com'], mode: 'blocklist', hard: false, endsAtMs: Date.now() + 600000}], epoch: null, "
         "generation: null, sessionId: 'manual-1', apps: [], domains: ['news.example.com'], mode: 'blocklist', "
         "hardLock: false, adult: false, endsAtMs: Date.now() + 600000}}";
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

class UpdateE2E : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(tmp.path() / "bus");
    daemon = std::make_unique<testsupport::FakeDaemon>(tmp.path() / "bus", std::vector<std::string>{"HOME=" + home().string()});
    ASSERT_TRUE(daemon->ok()) << "no private bus";
    kelvane_cloud::Options options;
    options.state_dir = tmp.path() / "cloud";
    auto started = kelvane_cloud::Service::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    svc = std::move(*started);

    ctl({"install-tools"});
    ctl({"launchd", "throttle", "300"});
    ASSERT_EQ(ctl({"install-app", build_bundle().string()}), "installed\n");
    const fs::path permission = root() / "Library" / "Preferences" / "Notifications" / "in.kelvane.desktop";
    fs::create_directories(permission.parent_path());
    std::ofstream(permission) << "granted\n";
    fs::create_directories(support());
    std::ofstream(support() / "Settings.json")
        << Json{{"cloudBaseUrl", svc->base_url()}, {"cloudRootCertificate", svc->ca_certificate().string()}}.dump();
  }
  void TearDown() override {
    app.reset();
    ctl({"launchd", "shutdown"});
    for (int i = 0; i < 400 && fs::exists(root() / "launchd" / "supervisor.lock") && supervisor_running(); ++i)
      std::this_thread::sleep_for(50ms);
  }
  bool supervisor_running() const { return e2e::launchd_supervisor_running(root()); }

  static fs::path build_bundle() { return fs::path(KELVANE_BINARY_DIR) / "Kelvane.app"; }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library" / "Application Support" / "in.kelvane.desktop"; }
  fs::path installed() const { return root() / "Applications" / "Kelvane.app"; }
  fs::path installed_helper() const {
    return installed() / "Contents" / "Resources" / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper";
  }

  std::string ctl(std::vector<std::string> args) {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [text, status] = e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
    EXPECT_EQ(status, 0) << what;
    return text;
  }

  // The next release as the service offers it: this build's bundle with the next build's program
  // and version, packed, signed with the development key and published. `tamper` flips one byte
  // of the archive after signing.
  void publish_next(bool tamper) {
    const fs::path dir = tmp.path() / "next";
    const fs::path bundle = dir / "Kelvane.app";
    fs::create_directories(dir);
    fs::copy(build_bundle(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane-next", bundle / "Contents" / "MacOS" / "kelvane",
                  fs::copy_options::overwrite_existing);
    std::string plist = e2e::read_file(bundle / "Contents" / "Info.plist");
    replace_all(plist, ">" KELVANE_APP_VERSION "<", ">" KELVANE_NEXT_VERSION "<");
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::trunc) << plist;
    const fs::path archive = tmp.path() / "next.tar.gz";
    ASSERT_EQ(testsupport::runQuietly({"tar", "-C", dir.string(), "-czf", archive.string(), "Kelvane.app"}), 0);
    const fs::path key = fs::path(KELVANE_BINARY_DIR) / "update-key" / "development.key";
    ASSERT_EQ(testsupport::runQuietly(
                  {"minisign", "-S", "-s", key.string(), "-m", archive.string(), "-t", "Kelvane " KELVANE_NEXT_VERSION}),
              0);
    if (tamper) {
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(fs::file_size(archive) / 2));
      char c = 0;
      f.read(&c, 1);
      f.seekp(static_cast<std::streamoff>(fs::file_size(archive) / 2));
      c = static_cast<char>(c ^ 0x20);
      f.write(&c, 1);
    }
    kelvane_cloud::PublishedUpdate u;
    u.version = KELVANE_NEXT_VERSION;
    u.archive = archive;
    u.signature = fs::path(archive.string() + ".minisig");
    auto published = kelvane_cloud::publish_update(tmp.path() / "cloud", u, 1'800'000'000'000);
    ASSERT_TRUE(published) << published.error();
  }

  Program& start() {
    app = std::make_unique<Program>(
        Program::Options{home(), true, tmp.path() / "out", "kelvane"},
        Program::Launch{installed() / "Contents" / "MacOS" / "kelvane",
                        {"KELVANE_MAC_ROOT=" + root().string(), "DBUS_SESSION_BUS_ADDRESS=" + daemon->address()}});
    app->wait_ready();
    return *app;
  }
  // The update loop at test speed: it ticks four times a second, quiet means two seconds.
  void fast_updates() {
    app->call({{"op", "updateTimings"},
               {"timings", {{"firstWaitMs", 0}, {"firstWaitStepMs", 0}, {"tickMs", 250}, {"quietMs", 2000},
                            {"announceMs", 300}}}});
  }
  Json call(const std::string& cmd, const std::string& args = "{}") {
    const Json answer = app->eval(settle(cmd, args));
    EXPECT_EQ(answer[0], true) << cmd << ": " << answer;
    return answer[1];
  }
  Json marker() const { return e2e::read_json(support() / "UpdateState.json"); }
  std::string installed_version() const {
    const std::string plist = e2e::read_file(installed() / "Contents" / "Info.plist");
    const auto at = plist.find("CFBundleShortVersionString</key><string>");
    return at == std::string::npos ? "" : plist.substr(at + 40, plist.find('<', at + 40) - at - 40);
  }
  // The executable of a running process as the kernel names it ("... (deleted)" once replaced).
  static std::string exe_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::unique_ptr<kelvane_cloud::Service> svc;
  std::unique_ptr<Program> app;
};

TEST_F(UpdateE2E, TheNextReleaseInstallsOnceQuietAndTheProgramAndHelperRestartOnIt) {
  publish_next(false);
  start();
  const pid_t pid = app->pid();
  const Json health = app->wait_helper_projecting(support());
  const pid_t old_helper = health["pid"].get<pid_t>();
  ASSERT_EQ(call("apply_block", apply_args())["active"], true);
  fast_updates();

  // A live block: the loop ticks, but nothing is checked and nothing installs.
  std::this_thread::sleep_for(3s);
  Json status = call("update_status");
  EXPECT_EQ(status["current"], KELVANE_APP_VERSION);
  EXPECT_EQ(status["stage"], "idle");
  EXPECT_EQ(status["blockedBySession"], true);
  EXPECT_FALSE(fs::exists(support() / "UpdateState.json"));
  EXPECT_EQ(installed_version(), KELVANE_APP_VERSION);

  call("stop_blocking");
  app->poll_until([&] { return app->out().find("update to " KELVANE_NEXT_VERSION " completed") != std::string::npos; },
                  120s, "the update never completed");
  const std::string out = app->out();
  EXPECT_NE(out.find("update available: " KELVANE_NEXT_VERSION), std::string::npos);
  EXPECT_LT(out.find("update to " KELVANE_NEXT_VERSION " installed; restarting"),
            out.find("update to " KELVANE_NEXT_VERSION " completed"));
  EXPECT_EQ(app->pid(), pid);
  EXPECT_TRUE(app->running()) << "restarted in place";
  EXPECT_EQ(exe_of(pid), (installed() / "Contents" / "MacOS" / "kelvane").string());

  app->reconnect();
  app->wait_ready();
  status = call("update_status");
  EXPECT_EQ(status["current"], KELVANE_NEXT_VERSION);
  EXPECT_EQ(installed_version(), KELVANE_NEXT_VERSION);
  EXPECT_EQ(e2e::read_file(installed() / "Contents" / "MacOS" / "kelvane"),
            e2e::read_file(fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane-next"));
  EXPECT_EQ(marker(), (Json{{"stage", "done"}, {"to", ""}, {"atMs", 0}, {"fails", 0}, {"wasVisible", false},
                            {"restarting", false}}));
  std::vector<std::string> hidden;
  for (const auto& e : fs::directory_iterator(root() / "Applications")) hidden.push_back(e.path().filename().string());
  EXPECT_EQ(hidden, std::vector<std::string>{"Kelvane.app"}) << "the old copy is gone";

  const auto shown = daemon->shown(2);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Updating Kelvane to " KELVANE_NEXT_VERSION);
  EXPECT_EQ(shown[1].summary, "Kelvane updated");
  EXPECT_EQ(shown[1].body, "You're now on version " KELVANE_NEXT_VERSION ".");

  // The helper of the old build made way for one running the new executable.
  Json fresh;
  const auto until = e2e::Clock::now() + 60s;
  bool renewed = false;
  while (!renewed && e2e::Clock::now() < until) {
    fresh = e2e::read_json(support() / "HelperHealth.json");
    renewed = fresh.is_object() && fresh["pid"].get<pid_t>() != old_helper &&
              exe_of(fresh["pid"].get<pid_t>()) == installed_helper().string();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(renewed) << "no helper runs the new build: " << fresh << " old " << old_helper << " exe "
                       << (fresh.is_object() ? exe_of(fresh["pid"].get<pid_t>()) : "") << "\n"
                       << e2e::read_file(root() / "launchd" / "calls.log") << "\njob: "
                       << e2e::read_file(root() / "launchd" / "jobs" / "gui" / "0" / "in.kelvane.desktop.helper.json")
                       << "\nlog: " << e2e::read_file(root() / "launchd" / "logs" / "in.kelvane.desktop.helper.log");
  EXPECT_NE(::kill(old_helper, 0), 0) << "the old helper is gone";
}

// A quit that lands after the new bundle is swapped in and before the restart ends the program
// (it is not carried into the new build), counts as no failure, and the next start runs the new
// build and finishes the update. The update is held right there; the quit comes as a SIGTERM, as
// the exit request of Ctrl+Q or the window's close. The program and two busy loops share two
// cores, so that the main loop comes round to the quit late.
TEST_F(UpdateE2E, AQuitBetweenTheSwapAndTheRestartEndsTheProgramAndTheNextStartRunsTheNewBuild) {
  struct Quit {
    const char* what;
    std::function<void(Program&)> ask;
  } quits[] = {
      {"SIGTERM", [](Program& p) { p.signal(SIGTERM); }},
      {"request_exit", [](Program& p) { p.call({{"op", "request_exit"}}); }},
      // The close ends the program before the operation can answer.
      {"close", [](Program& p) {
         try {
           p.call({{"op", "close"}});
         } catch (const std::runtime_error&) {
         }
       }},
  };
  publish_next(false);
  const cpu_set_t two_cores = testsupport::first_cores(2);
  for (const Quit& quit : quits) {
    SCOPED_TRACE(quit.what);
    // This build at the start (the round before left the next one installed).
    const std::string reinstalled = ctl({"install-app", build_bundle().string()});
    ASSERT_TRUE(reinstalled == "installed\n" || reinstalled == "unchanged\n") << reinstalled;
    ASSERT_EQ(installed_version(), KELVANE_APP_VERSION);
    fs::remove(support() / "UpdateState.json");
    {
      const testsupport::PinnedTo pinned(two_cores);  // the program inherits the two cores
      start();
    }
    app->call({{"op", "updateHoldRestart"}, {"hold", true}});
    fast_updates();
    app->poll_until([&] { return app->out().find("update to " KELVANE_NEXT_VERSION " installed; restarting") != std::string::npos; },
                    120s, "the update was never installed");
    ASSERT_EQ(installed_version(), KELVANE_NEXT_VERSION) << "swapped in, waiting for its restart";
    std::optional<int> status;
    {
      const testsupport::BusyCores load(two_cores);
      quit.ask(*app);
      status = app->wait_exit(30s);
    }
    ASSERT_TRUE(status.has_value()) << "the program still runs after the quit";
    EXPECT_EQ(*status, 0);
    const std::string out = app->out();
    EXPECT_NE(out.find("update to " KELVANE_NEXT_VERSION " installed; it runs from the next start"), std::string::npos) << out;
    EXPECT_EQ(out.find("update to " KELVANE_NEXT_VERSION " completed"), std::string::npos) << "restarted after the quit";
    const Json left = marker();
    EXPECT_EQ(left["stage"], "installing") << left;
    EXPECT_EQ(left["to"], KELVANE_NEXT_VERSION) << left;
    EXPECT_EQ(left["fails"], 0) << "a quit is no failure";
    EXPECT_EQ(left["restarting"], false) << left;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(root() / "Applications")) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"Kelvane.app"}) << "no work folder is left";
    app.reset();

    start();
    app->poll_until([&] { return app->out().find("update to " KELVANE_NEXT_VERSION " completed") != std::string::npos; },
                    60s, "the next start did not finish the update");
    EXPECT_EQ(call("update_status")["current"], KELVANE_NEXT_VERSION);
    EXPECT_EQ(marker()["stage"], "done");
    app.reset();
  }
}

TEST_F(UpdateE2E, ATamperedArchiveIsRefusedAndTheBundleStaysAsItWas) {
  publish_next(true);
  start();
  const std::string program_before = e2e::read_file(installed() / "Contents" / "MacOS" / "kelvane");
  fast_updates();
  app->poll_until([&] { return marker().is_object() && marker().value("fails", 0) == 1; }, 60s,
                  "the failure was never recorded");
  EXPECT_EQ(marker()["stage"], "failed");
  const Json status = call("update_status");
  EXPECT_EQ(status["stage"], "error");
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("download/install failed: ")) << status;
  EXPECT_EQ(status["current"], KELVANE_APP_VERSION);
  EXPECT_EQ(installed_version(), KELVANE_APP_VERSION);
  EXPECT_EQ(e2e::read_file(installed() / "Contents" / "MacOS" / "kelvane"), program_before);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root() / "Applications")) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"Kelvane.app"}) << "no half-made copy is left";
  // The back-off holds the next attempt two minutes; the page's check still answers at once (and
  // lifts the back-off, so the loop may already be trying again).
  const Json checked = call("check_for_updates");
  EXPECT_EQ(checked["available"], KELVANE_NEXT_VERSION) << checked;
}

}  // namespace

#endif

// Whole-process figures of keeping the helper running on a private simulated Mac, with the real
// tools, the simulated launchd and the real helper: the wall time of the start-up work per road
// (with the real waits: 25 checks 200 ms apart, bootstrap retries 150·n ms), and how long a
// KeepAlive job's helper takes to come back after it was killed (the supervisor's throttle
// included). Run through bench/persistence_bench.sh.
//   persistence_bench [--throttle-ms N] [--restarts N]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "installation/persistence.h"
#include "platform/macsim/app_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The helper tools are looked up beside this binary, so the bench works from any working
// directory. When the link cannot be read, the result is an empty path and not an exception,
// because of the error code argument.
fs::path binDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Single quotes around each argument keep spaces intact through the shell, so an argument must not
// hold a single quote itself. The result is the raw status of std::system, which the callers here
// ignore.
int run(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str());
}

// Owns one temporary tree and points the whole process at it through the environment, so only one
// Mac may be alive at a time. The next one overwrites both variables.
struct Mac {
  fs::path top, root, home, bundle, helper;
  std::unique_ptr<platform::AppService> service;

  explicit Mac(const std::string& policy, long throttleMs) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    char templ[] = "/tmp/kelvane-persistence-bench-XXXXXX";
    top = ::mkdtemp(templ);
    root = top / "mac";
    home = top / "home";
    fs::create_directories(root / "Applications");
    fs::create_directories(home);
    ::setenv("KELVANE_MAC_ROOT", root.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // The tools find the simulated Mac through the inherited environment, so these commands come
    // after the two setenv calls.
    const auto ctl = (binDir() / "macsimctl").string();
    run({ctl, "install-tools"});
    run({ctl, "launchd", "throttle", std::to_string(throttleMs)});
    run({ctl, "login-items", "policy", policy});
    bundle = root / "Applications" / "Kelvane.app";
    run({ctl, "make-app", "Kelvane.app", "--id", "in.kelvane.desktop"});
    run({ctl, "make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--name", "kelvane-helper",
         "--folder", (bundle / "Contents" / "Resources").string(), "--exe", (binDir() / "kelvane-helper").string()});
    helper = bundle / "Contents" / "Resources" / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper";
    const auto agents = bundle / "Contents" / "Library" / "LaunchAgents";
    fs::create_directories(agents);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // service is made.
    std::ofstream(agents / "in.kelvane.desktop.agent.plist")
        << "<plist version=\"1.0\"><dict><key>Label</key><string>in.kelvane.desktop.agent</string>"
           "<key>BundleProgram</key><string>Contents/Resources/KelvaneHelper.app/Contents/MacOS/kelvane-helper</string>"
           "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>";
    service = macsim::makeAppService(bundle / "Contents" / "MacOS" / "Kelvane");
  }
  // launchd is stopped before its tree is deleted, while KELVANE_MAC_ROOT still names it. The
  // error code keeps remove_all from throwing out of the destructor.
  ~Mac() {
    run({(binDir() / "macsimctl").string(), "launchd", "shutdown"});
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  // The callbacks capture this, so the Mac must outlive the returned machine; callers declare it
  // first.
  persistence::Machine machine() {
    return persistence::machine_with(
        *service, [this]() -> std::expected<fs::path, std::string> { return bundle / "Contents" / "MacOS" / "Kelvane"; },
        [this] { return std::optional<fs::path>(helper); }, "0.2.16");
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void road(const char* name, const std::string& policy, long throttleMs, bool approveFirst) {
  Mac mac(policy, throttleMs);
  auto m = mac.machine();
  // The first registration and the approval stay outside the timing, so this road measures only
  // the call that finds the approval given.
  if (approveFirst) {
    persistence::ensure_login_item(m);
    run({(binDir() / "macsimctl").string(), "login-items", "approve"});
  }
  const auto start = Clock::now();
  const bool ok = persistence::ensure_login_item(m);
  std::printf("%-44s %7.2f s  answer %-5s approval %s\n", name, seconds(Clock::now() - start), ok ? "true" : "false",
              persistence::stored_status().approval.c_str());
}

void restarts(long throttleMs, int count) {
  Mac mac("class-missing", throttleMs);
  auto m = mac.machine();
  persistence::ensure_login_item(m);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto run = m.tools.run("launchctl", {"print", persistence::gui_domain(m) + "/in.kelvane.desktop.helper"});
    auto pid = run ? persistence::pid_from_print(run->out) : std::nullopt;
    // Without a pid there is nothing to kill, so sampling ends early and the printed count of
    // kills can be below the requested one.
    if (!pid) break;
    const auto start = Clock::now();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    for (;;) {
      auto again = m.tools.run("launchctl", {"print", persistence::gui_domain(m) + "/in.kelvane.desktop.helper"});
      auto now = again ? persistence::pid_from_print(again->out) : std::nullopt;
      // A pid alone is not enough: it must differ from the killed one, and the helper must also
      // report itself alive.
      if (now && *now != *pid && blocking::helper_alive()) break;
      // After 60 s the wait ends and the elapsed time is recorded like other samples.
      if (Clock::now() - start > std::chrono::seconds(60)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    samples.push_back(seconds(Clock::now() - start));
  }
  double sum = 0, max = 0;
  // The comma operator puts both updates in the loop body.
  for (double s : samples) sum += s, max = std::max(max, s);
  std::printf("KeepAlive restart (throttle %ld ms), %zu kills: mean %.3f s, max %.3f s\n", throttleMs, samples.size(),
              samples.empty() ? 0.0 : sum / samples.size(), max);
}

}  // namespace

int main(int argc, char** argv) {
  long throttleMs = 1000;
  int count = 5;
  // Arguments are read in pairs, so a last flag without a value is ignored: "--restarts 3
  // --throttle-ms" gives count 3 and leaves the throttle at 1000.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--throttle-ms") throttleMs = std::atol(argv[i + 1]);
    else if (a == "--restarts") count = std::atoi(argv[i + 1]);
  }
  std::printf("start-up work per road (real waits):\n");
  // Each road builds its own Mac, so nothing registered or approved in one carries over to the
  // next.
  road("legacy agent (no background item class)", "class-missing", throttleMs, false);
  road("awaiting approval, legacy cover", "requires-approval", throttleMs, false);
  road("background item confirmed after approval", "requires-approval", throttleMs, true);
  road("enabled but never run (longest road)", "never-run", throttleMs, false);
  restarts(throttleMs, count);
  return 0;
}

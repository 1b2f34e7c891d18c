// Whole-process figures of the real kelvane-helper in a private simulated Mac crowded with running
// applications: CPU time per tick and resident memory in steady state, the delay from the launch
// of a blocked application to its death, the delay from a projection written by the desktop
// program's own writer to its acknowledgement in the heartbeat, and the delay from an exec into the
// blocked application's executable, 3, 5 and 15 s after a process started as an allowed
// application or as a program that is no application, to the process's death.
//
//   helper_bench [--processes N] [--seconds S] [--launches L] [--projections P] [--exec-tries T]
//                [--helper PATH]
// --exec-tries 0 leaves the exec figures out; --helper runs another build's kelvane-helper (to
// compare two builds on the same machine in one run).
//
// Run through bench/helper_bench.sh, which builds what it needs. Prints one line per figure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/system_tool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path binDir;
// Every process started, so a failed run does not leave hundreds of applications behind.
std::vector<pid_t> started;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "helper_bench: %s\n", why.c_str());
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  std::exit(1);
}

pid_t spawn(const fs::path& exe, const std::vector<std::string>& args = {}, const fs::path& out = "/dev/null") {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + exe.string());
  started.push_back(pid);
  return pid;
}

// Runs a tool from the build's bin folder to completion; its standard output.
std::string tool(const std::string& name, const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out = scratch / "tool.out";
  pid_t pid = spawn(binDir / name, args, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(name + " " + (args.empty() ? "" : args[0]) + " failed");
  std::string text = slurp(out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// User plus system CPU time of a process, in seconds, and its resident set in KiB (now and peak).
struct Usage {
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};
Usage usageOf(pid_t pid) {
  Usage u;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The scheduler's own count is in nanoseconds (utime and stime move by whole clock ticks): used
  // when the kernel keeps it.
  std::istringstream sched(slurp("/proc/" + std::to_string(pid) + "/schedstat"));
  if (unsigned long long ns = 0; sched >> ns && ns > 0) u.cpuSeconds = static_cast<double>(ns) / 1e9;
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::stol(line.substr(6));
  }
  return u;
}

struct Summary {
  double median = 0;
  double p90 = 0;
  double worst = 0;
};
Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Exec to kill. Each try starts a process that waits for SIGUSR1 and then replaces itself with the
// blocked application's executable: either an allowed application (a filler bundle's executable)
// or the same program copied outside every bundle. `delay` seconds after its start it is told to
// exec; the figure runs from that signal to its death (waitpid: it is our child). The tries' starts
// are spread over time, a few hundred milliseconds apart at random, so their execs fall on every
// phase of the helper's one-second tick and never together.
void execToKill(const fs::path& blockedExe, const fs::path& allowedExe, const fs::path& scratch, int tries,
                std::mt19937& random) {
  const fs::path plain = scratch / "plain-program";
  fs::copy_file(allowedExe, plain, fs::copy_options::overwrite_existing);
  struct Try {
    int delay;
    bool application;
    Clock::time_point startAt;
    pid_t pid = 0;
    Clock::time_point execAt{};
    bool execed = false;
    double ms = -1;
  };
  const int delays[] = {3, 5, 15};
  std::vector<Try> all;
  auto at = Clock::now() + 200ms;
  for (int i = 0; i < tries; ++i)
    for (int delay : delays)
      for (bool application : {true, false}) {
        at += std::chrono::milliseconds(150 + random() % 200);
        all.push_back(Try{delay, application, at});
      }
  const std::vector<std::string> exec{"--exec-on-usr1", blockedExe.string()};
  const auto giveUp = at + 60s;
  for (std::size_t open = all.size(); open > 0;) {
    const auto now = Clock::now();
    if (now > giveUp) fail("a process that exec'd into the blocked application was never killed");
    for (auto& t : all) {
      if (t.pid == 0 && now >= t.startAt) t.pid = spawn(t.application ? allowedExe : plain, exec);
      if (t.pid != 0 && !t.execed && now >= t.startAt + std::chrono::seconds(t.delay)) {
        t.execAt = Clock::now();
        if (::kill(t.pid, SIGUSR1) != 0) fail("an allowed process died before its exec");
        t.execed = true;
      }
    }
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      for (auto& t : all)
        if (t.pid == pid && t.ms < 0) {
          if (!t.execed) fail("an allowed process died before its exec");
          t.ms = std::chrono::duration<double, std::milli>(Clock::now() - t.execAt).count();
          --open;
        }
    }
    std::this_thread::sleep_for(1ms);
  }
  for (int delay : delays)
    for (bool application : {true, false}) {
      std::vector<double> ms;
      for (const auto& t : all)
        if (t.delay == delay && t.application == application) ms.push_back(t.ms);
      std::sort(ms.begin(), ms.end());
      // The 99th percentile by nearest rank: the worst of fewer than 100 tries.
      const double p99 = ms[std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1)];
      std::printf("exec to kill, %s, exec %d s after its start, over %zu tries: median %.0f ms, 99th percentile %.0f ms\n",
                  application ? "an allowed application" : "a program that is no application", delay, ms.size(),
                  ms[ms.size() / 2], p99);
    }
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 300, seconds = 20, launches = 50, projections = 10, execTries = 20;
  binDir = fs::canonical("/proc/self/exe").parent_path();
  fs::path helperExe = binDir / "kelvane-helper";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--helper") {
      helperExe = fs::absolute(argv[i + 1]);
      continue;
    }
    int value = std::atoi(argv[i + 1]);
    if (opt == "--processes") processes = value;
    else if (opt == "--seconds") seconds = value;
    else if (opt == "--launches") launches = value;
    else if (opt == "--projections") projections = value;
    else if (opt == "--exec-tries") execTries = value;
    else fail("unknown option " + opt);
  }
  if (!fs::is_regular_file(helperExe)) fail("no helper at " + helperExe.string());

  TempDir root, home, scratch;
  ::setenv("KELVANE_MAC_ROOT", root.path().c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path support = home.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::create_directories(support);
  fs::create_directories(root.path() / "Applications");

  tool("macsimctl", {"install-tools"}, scratch.path());
  const fs::path app = tool("macsimctl", {"make-app", "Kelvane.app", "--id", "in.kelvane.desktop"}, scratch.path());
  const fs::path helperBundle =
      tool("macsimctl",
           {"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--folder",
            (app / "Contents" / "Resources").string(), "--exe", helperExe.string()},
           scratch.path());
  const fs::path blocked = tool("macsimctl", {"make-app", "Blocked.app", "--id", "com.example.blocked"}, scratch.path());
  const fs::path chrome = tool(
      "macsimctl", {"make-app", "Google Chrome.app", "--id", "com.google.Chrome", "--scheme", "https"}, scratch.path());
  auto exeOf = [](const fs::path& bundle) { return bundle / "Contents" / "MacOS" / bundle.stem(); };

  // The crowd: `processes` running applications from 30 bundles, none of them blocked.
  std::vector<pid_t> children;
  std::vector<fs::path> fillers;
  for (int b = 0; b < 30; ++b)
    fillers.push_back(tool("macsimctl",
                           {"make-app", "Filler" + std::to_string(b) + ".app", "--id",
                            "com.example.filler" + std::to_string(b)},
                           scratch.path()));
  for (int i = 0; i < processes; ++i) children.push_back(spawn(exeOf(fillers[static_cast<std::size_t>(i) % 30])));
  // A browser in front on an allowed page: every tick reads its front tab.
  children.push_back(spawn(exeOf(chrome)));
  tool("macsimctl", {"automation", "grant", "com.google.Chrome"}, scratch.path());
  tool("macsimctl", {"tab", "set", "com.google.Chrome", "https://news.test/"}, scratch.path());
  tool("macsimctl", {"front", "com.google.Chrome"}, scratch.path());

  const pid_t helper = spawn(exeOf(helperBundle));
  auto health = [&] {
    auto parsed = json::parse_strict(slurp(support / "HelperHealth.json"));
    return parsed ? *parsed : json::Value(nullptr);
  };
  auto waitFor = [](auto done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  if (!waitFor([&] { return health().is_object(); }, 10s)) fail("no heartbeat");

  blocking::Projection desktop(4242, platform::systemClock());
  blocking::Machine machine{platform::systemClock(), platform::systemTool()};
  std::uint64_t generation = 0;
  auto project = [&](int variant) {
    blocking::OwnerProjection owner;
    owner.instanceId = "manual-1";
    owner.kind = "manual";
    owner.apps = {"com.example.blocked", "com.example.variant" + std::to_string(variant)};
    owner.domains = {"blocked.test"};
    owner.mode = "blocklist";
    owner.endsAtMs = platform::systemClock().wallMsWhole() + 3'600'000;
    blocking::BlockConfig config;
    config.protocolVersion = 2;
    config.owners = std::vector<blocking::OwnerProjection>{owner};
    config.sessionId = "bench";
    config.apps = owner.apps;
    config.domains = owner.domains;
    config.mode = "blocklist";
    auto status = blocking::apply_block_impl(config, desktop, machine);
    if (!status || !status->requestedGeneration) fail("apply_block failed");
    generation = *status->requestedGeneration;
  };
  auto acknowledged = [&] {
    json::Value h = health();
    return h.is_object() && h.contains("appliedGeneration") && h["appliedGeneration"].is_number_unsigned() &&
           h["appliedGeneration"].get<std::uint64_t>() == generation;
  };
  project(0);
  if (!waitFor(acknowledged, 10s)) fail("first projection never acknowledged");

  // Steady state.
  std::this_thread::sleep_for(3s);
  Usage before = usageOf(helper);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage after = usageOf(helper);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = after.cpuSeconds - before.cpuSeconds;
  std::printf("running applications: %d (+ browser in front, + helper)\n", processes);
  std::printf("steady state over %.1f s: CPU %.3f s = %.3f%% of one core = %.2f ms per one-second tick\n", elapsed,
              cpu, 100.0 * cpu / elapsed, 1000.0 * cpu / elapsed);
  std::printf("resident memory: %ld KiB now, %ld KiB peak\n", after.rssKiB, after.peakKiB);

  // Launch to kill: our own child, so waitpid returns the moment it dies.
  std::mt19937 random(7);
  std::vector<double> kills;
  for (int i = 0; i < launches; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    auto start = Clock::now();
    pid_t pid = spawn(exeOf(blocked));
    int status = 0;
    ::waitpid(pid, &status, 0);
    kills.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Summary k = summarise(kills);
  std::printf("launch to kill over %d launches: median %.0f ms, 90th percentile %.0f ms, worst %.0f ms\n", launches,
              k.median, k.p90, k.worst);

  // Projection to acknowledgement (the heartbeat is written every second tick).
  std::vector<double> acks;
  for (int i = 1; i <= projections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    auto start = Clock::now();
    project(i);
    if (!waitFor(acknowledged, 10s)) fail("projection never acknowledged");
    acks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Summary a = summarise(acks);
  std::printf("projection to acknowledgement over %d projections: median %.0f ms, worst %.0f ms (%.1f ticks)\n",
              projections, a.median, a.worst, a.worst / 1000.0);
  if (execTries > 0) execToKill(exeOf(blocked), exeOf(fillers[0]), scratch.path(), execTries, random);
  std::printf("helper memory at the end: %ld KiB now, %ld KiB peak\n", usageOf(helper).rssKiB, usageOf(helper).peakKiB);

  ::kill(helper, SIGTERM);
  ::waitpid(helper, nullptr, 0);
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

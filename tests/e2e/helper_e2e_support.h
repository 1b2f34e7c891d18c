// End-to-end runs of the real kelvane-helper in a private simulated Mac: the helper copied into
// its bundle inside Kelvane.app, fake applications and browsers made and driven with macsimctl,
// and the desktop program's own writers and readers for the files the two programs share.
//
// Everything is observed through files, process liveness, the script log and the helper's log
// (its standard error, kept in a file). Waiting is bounded polling.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blocking/blocking.h"
#include "blocking/helper_status.h"
#include "platform/clock.h"
#include "platform/input_file.h"
#include "platform/json.h"
#include "platform/system_tool.h"
#include "tests/platform/macsim_fixture.h"
#include "e2e/process_guard.h"  // every program started here ends with the test

namespace e2e {

namespace fs = std::filesystem;
using macsimtest::eventually;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HelperE2E : public macsimtest::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    ctl({"install-tools"});
    kelvaneApp_ = ctl({"make-app", "Kelvane.app", "--id", "in.kelvane.desktop"});
    helperBundle_ = ctl({"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--version", "9.9.9",
                         "--folder", (kelvaneApp_ / "Contents" / "Resources").string(), "--exe",
                         macsimtest::binary("kelvane-helper").string()});
    support_ = fs::path(std::getenv("HOME")) / "Library" / "Application Support" / "in.kelvane.desktop";
    fs::create_directories(support_);
  }

  void TearDown() override {
    stopHelper();
    if (HasFailure()) {
      std::cerr << "helper log:\n" << helperLog();
      // Regular files only, and their start: a test may have left a named pipe, a link to
      // /dev/zero or a file of megabytes at a path.
      for (const auto& e : fs::directory_iterator(support_))
        if (e.path().extension() == ".json")
          std::cerr << e.path().filename().string() << ": "
                    << platform::readInputText(e.path(), {.maxBytes = 64u << 20}).value_or("(no regular file)").substr(0, 16384)
                    << "\n";
    }
    SimulatedMac::TearDown();
  }

  // Runs the control tool; its standard output without the final newline.
  std::string ctl(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

  // Makes an application bundle and returns nothing; `extra` are more make-app options.
  void makeApp(const std::string& name, const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"make-app", name, "--id", id};
    args.insert(args.end(), extra.begin(), extra.end());
    ctl(args);
  }
  // Starts an application through the control tool; it is killed at the end of the test.
  pid_t startApp(const std::string& id) {
    pid_t pid = static_cast<pid_t>(std::stol(ctl({"start", id})));
    adopt(pid);
    return pid;
  }

  // Starts the helper from its bundle, its log going to a file, and waits for its first heartbeat.
  // With `movableWallClock`, its wall clock (only that clock) follows jumpWallClock, through the
  // system's libfaketime; its monotonic clocks and its timer stay real.
  pid_t startHelper(bool movableWallClock = false) {
    const fs::path exe = executableOf(helperBundle_);
    logFile_ = support_.parent_path() / ("helper-" + std::to_string(++starts_) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (movableWallClock) {
      if (!fs::exists(clockOffset())) jumpWallClock("+0");
      env.push_back("LD_PRELOAD=" + std::string(kFakeTimeLibrary));
      env.push_back("FAKETIME_TIMESTAMP_FILE=" + clockOffset().string());
      env.push_back("FAKETIME_NO_CACHE=1");
      env.push_back("DONT_FAKE_MONOTONIC=1");
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    helper_ = pid;
    EXPECT_TRUE(eventually([&] {
      auto h = health();
      return h.is_object() && h.value("pid", 0) == pid;
    })) << "no heartbeat from the helper";
    return pid;
  }
  // Moves the helper's wall clock to real time plus `offset` ("+0", "+2h", "-30m", ...).
  void jumpWallClock(const std::string& offset) { std::ofstream(clockOffset(), std::ios::trunc) << offset << "\n"; }
  fs::path clockOffset() const { return support_.parent_path() / "wall-clock-offset"; }
  static constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

  // Waits until the helper has written `n` more heartbeats (one every two ticks).
  bool heartbeats(int n) {
    for (int i = 0; i < n; ++i) {
      const double seen = health().value("updatedAtMs", 0.0);
      if (!eventually([&] { return health().value("updatedAtMs", 0.0) != seen; })) return false;
    }
    return true;
  }

  void stopHelper() {
    if (helper_ <= 0) return;
    ::kill(helper_, SIGTERM);
    ::waitpid(helper_, nullptr, 0);
    helper_ = 0;
  }

  json::Value fileJson(const std::string& name) const {
    auto parsed = json::parse_strict(slurp(support_ / name));
    return parsed ? *parsed : json::Value(nullptr);
  }
  json::Value health() const { return fileJson("HelperHealth.json"); }
  // Whether the heartbeat acknowledges exactly this pair.
  bool acknowledged(const std::string& epoch, std::uint64_t generation) const {
    json::Value h = health();
    return h.is_object() && h.value("appliedEpoch", "") == epoch && h.contains("appliedGeneration") &&
           h["appliedGeneration"].is_number_unsigned() && h["appliedGeneration"].get<std::uint64_t>() == generation;
  }
  std::int64_t appCount(const std::string& id) const {
    json::Value s = fileJson("BlockStats.json");
    return s.is_object() && s["apps"].contains(id) ? s["apps"][id].get<std::int64_t>() : 0;
  }
  std::int64_t domainCount(const std::string& site) const {
    json::Value s = fileJson("BlockStats.json");
    return s.is_object() && s["domains"].contains(site) ? s["domains"][site].get<std::int64_t>() : 0;
  }
  std::string helperLog() const { return slurp(logFile_); }
  std::size_t logCount(const std::string& message) const {
    std::string log = helperLog();
    std::string line = "[kelvane-helper] " + message + "\n";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // The scripts the browsers received, in order.
  std::vector<json::Value> scriptLog() const {
    std::vector<json::Value> out;
    std::istringstream lines(slurp(root() / "applescript.log"));
    for (std::string line; std::getline(lines, line);)
      if (auto v = json::parse_strict(line)) out.push_back(*v);
    return out;
  }

  // The desktop program's side.
  blocking::Machine machine() const { return {platform::systemClock(), platform::systemTool()}; }
  // A protocol-2 projection with one blocklist owner, written by the desktop program's own writer
  // as process `desktopPid` would write it. The status it answers carries the requested pair.
  blocking::BlockingStatus apply(blocking::Projection& projection, std::vector<std::string> apps,
                                 std::vector<std::string> domains, std::string mode = "blocklist") {
    blocking::BlockConfig config;
    config.protocolVersion = 2;
    blocking::OwnerProjection owner;
    owner.instanceId = "manual-1";
    owner.kind = "manual";
    owner.apps = apps;
    owner.domains = domains;
    owner.mode = mode;
    owner.endsAtMs = platform::systemClock().wallMsWhole() + 3'600'000;
    config.owners = std::vector<blocking::OwnerProjection>{owner};
    config.sessionId = "session-1";
    config.apps = std::move(apps);
    config.domains = std::move(domains);
    config.mode = std::move(mode);
    auto status = blocking::apply_block_impl(config, projection, machine());
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(blocking::BlockingStatus{});
  }

  const fs::path& support() const { return support_; }
  pid_t helperPid() const { return helper_; }

 private:
  fs::path kelvaneApp_;
  fs::path helperBundle_;
  fs::path support_;
  fs::path logFile_;
  pid_t helper_ = 0;
  int starts_ = 0;
};

}  // namespace e2e

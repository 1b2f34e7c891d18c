#include "platform/macsim/stand_ins.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/mac_root.h"
#include "platform/macsim/frontmost.h"
#include "platform/macsim/info_plist.h"
#include "platform/macsim/process_table.h"
#include "platform/macsim/scripting_bridge.h"

namespace macsim {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kLaunchPollInterval{100};
// Listed applications are checked for an exec into another program at most this often; several
// lists asked for in a row (one tick) share one check. A launch that replaced its program is never
// signalled in any case.
constexpr std::chrono::milliseconds kExecCheckInterval{250};

class PlistBundleInfo final : public platform::BundleInfo {
 public:
  std::optional<json::Value> infoDictionary(const fs::path& bundle) const override {
    auto dict = readInfoDictionary(bundle);
    if (!dict) return std::nullopt;
    return std::move(*dict);
  }
};

// Numbers the workspace's listings of running applications; a listing polls every listed launch.
using ListingCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class ProcessApplication final : public platform::RunningApplication {
 public:
  ProcessApplication(AppRef app, ListingCounter listings) : app_(std::move(app)), listings_(std::move(listings)) {}

  // The listing numbered `listing` found this launch alive (its pidfd polled just then).
  void confirmAlive(std::uint64_t listing) { confirmedIn_ = listing; }

  pid_t processIdentifier() const override { return app_->pid(); }
  std::optional<std::string> bundleIdentifier() const override { return app_->bundleIdentifier(); }
  std::optional<std::chrono::system_clock::time_point> launchDate() const override {
    const std::chrono::duration<double> since1970(app_->launchDateSeconds());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  }
  std::optional<fs::path> bundleURL() const override { return app_->bundlePath(); }
  // Answered from the latest listing when that listing found the launch alive and nothing was
  // asked of it since, as the platform's own object answers from what its run loop last learned;
  // otherwise the pidfd is polled. A tick asks this of every listed application twice, so the
  // saving is two polls per running application per tick.
  bool isTerminated() const override {
    const std::uint64_t confirmed = confirmedIn_;
    if (confirmed != 0 && confirmed == listings_->load()) return false;
    return app_->isTerminated();
  }
  bool forceTerminate() override {
    confirmedIn_ = 0;
    return app_->forceTerminate();
  }

 private:
  AppRef app_;
  ListingCounter listings_;
  std::atomic<std::uint64_t> confirmedIn_{0};  // 0: never
};

class ProcessWorkspace final : public platform::Workspace {
 public:
  explicit ProcessWorkspace(platform::RunLoop& loop) : loop_(loop), root_(platform::macRoot()) {}

  ~ProcessWorkspace() override {
    if (timer_) loop_.cancelTimer(*timer_);
  }

  std::vector<platform::RunningApplicationRef> runningApplications() override {
    const auto now = std::chrono::steady_clock::now();
    if (!lastExecCheck_ || now - *lastExecCheck_ >= kExecCheckInterval) {
      take(table_.refresh());
      lastExecCheck_ = now;
    } else {
      take(table_.refreshExceptExecs());
    }
    pruneWrappers();
    // The refresh just polled every listed launch: those still listed were alive at that moment.
    const std::uint64_t listing = ++*listings_;
    std::vector<platform::RunningApplicationRef> out;
    for (const auto& app : table_.running()) {
      auto ref = wrap(app);
      static_cast<ProcessApplication&>(*ref).confirmAlive(listing);
      out.push_back(std::move(ref));
    }
    return out;
  }

  platform::RunningApplicationRef frontmostApplication() override {
    // Only the front launch needs to be checked now; new launches are picked up cheaply.
    take(table_.refreshLaunches());
    auto pid = readFrontmostPid(root_);
    if (!pid || !*pid) return nullptr;
    take(table_.recheck(**pid));
    auto app = table_.find(**pid);
    return app ? wrap(app) : nullptr;
  }

  void observeLaunches(LaunchObserver fn) override {
    if (observers_.empty()) {
      // Only launches from now on are announced.
      table_.refresh();
      lastExecCheck_ = std::chrono::steady_clock::now();
      pruneWrappers();
    }
    observers_.push_back(std::move(fn));
    if (!timer_) timer_ = loop_.addRepeatingTimer(kLaunchPollInterval, [this] { announceLaunches(); });
  }

 private:
  // Launches first seen by any call are queued for the next announcement, whichever call saw them.
  void take(const std::vector<AppRef>& fresh) {
    if (!observers_.empty()) pending_.insert(pending_.end(), fresh.begin(), fresh.end());
  }

  // Forgets the objects of launches no longer listed.
  void pruneWrappers() {
    std::map<const Application*, platform::RunningApplicationRef> kept;
    for (const auto& app : table_.running()) {
      auto it = wrappers_.find(app.get());
      if (it != wrappers_.end()) kept.emplace(app.get(), it->second);
    }
    wrappers_ = std::move(kept);
  }

  // One object per launch for as long as the launch is listed.
  platform::RunningApplicationRef wrap(const AppRef& app) {
    auto& slot = wrappers_[app.get()];
    if (!slot) slot = std::make_shared<ProcessApplication>(app, listings_);
    return slot;
  }

  // The poll: cheap unless a process was created or may have become an application.
  void announceLaunches() {
    take(table_.refreshLaunches());
    while (!pending_.empty()) {
      auto app = pending_.front();
      pending_.pop_front();
      auto ref = wrap(app);
      for (const auto& observer : observers_) observer(ref);
    }
  }

  platform::RunLoop& loop_;
  fs::path root_;
  ProcessTable table_;
  std::map<const Application*, platform::RunningApplicationRef> wrappers_;
  ListingCounter listings_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<LaunchObserver> observers_;
  std::deque<AppRef> pending_;
  std::optional<platform::RunLoop::TimerId> timer_;
  std::optional<std::chrono::steady_clock::time_point> lastExecCheck_;
};

platform::AppleEventDescriptor toDescriptor(const ScriptValue& value) {
  return std::visit(
      [](const auto& v) -> platform::AppleEventDescriptor {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MissingValue>) {
          return platform::AppleEventDescriptor::missingValue();
        } else if constexpr (std::is_same_v<T, bool>) {
          return platform::AppleEventDescriptor::boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return platform::AppleEventDescriptor::integer(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return platform::AppleEventDescriptor::text(v);
        } else {
          std::vector<platform::AppleEventDescriptor> items;
          for (const auto& item : v) items.push_back(toDescriptor(item));
          return platform::AppleEventDescriptor::list(std::move(items));
        }
      },
      value.value);
}

// The bridge keeps a process table, which is not shareable: one caller at a time.
class SimulatedScripting final : public platform::AppleScript, public platform::AutomationPermission {
 public:
  SimulatedScripting() : bridge_(platform::macRoot()) {}

  std::expected<platform::AppleEventDescriptor, platform::AppleScriptError> execute(std::string_view source) override {
    std::lock_guard lock(mutex_);
    auto result = bridge_.execute(source);
    if (!result) return std::unexpected(platform::AppleScriptError{result.error().number, result.error().message});
    return toDescriptor(*result);
  }

  std::int32_t determinePermission(std::string_view bundleIdentifier) override {
    std::lock_guard lock(mutex_);
    return bridge_.determinePermission(bundleIdentifier);
  }

 private:
  std::mutex mutex_;
  ScriptingBridge bridge_;
};

class ToolLaunchctl final : public platform::Launchctl {
 public:
  explicit ToolLaunchctl(platform::SystemTool& tools) : tools_(tools) {}

  platform::LaunchctlResult run(const std::vector<std::string>& args) override {
    auto ran = tools_.run("/bin/launchctl", args);
    if (!ran) return platform::LaunchctlResult{false, -1, ""};
    return platform::LaunchctlResult{true, ran->exitCode.value_or(-1), std::move(ran->out)};
  }

 private:
  platform::SystemTool& tools_;
};

}  // namespace

std::unique_ptr<platform::BundleInfo> makeBundleInfo() { return std::make_unique<PlistBundleInfo>(); }

std::unique_ptr<platform::Workspace> makeWorkspace(platform::RunLoop& loop) {
  return std::make_unique<ProcessWorkspace>(loop);
}

std::unique_ptr<platform::AppleScript> makeAppleScript() { return std::make_unique<SimulatedScripting>(); }

std::unique_ptr<platform::AutomationPermission> makeAutomationPermission() {
  return std::make_unique<SimulatedScripting>();
}

std::unique_ptr<platform::Launchctl> makeLaunchctl(platform::SystemTool& tools) {
  return std::make_unique<ToolLaunchctl>(tools);
}

}  // namespace macsim

#include "platform/macsim/stand_ins.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mac_root.h"
#include "platform/macsim/frontmost.h"
#include "platform/macsim/info_plist.h"
#include "platform/macsim/process_table.h"
#include "platform/macsim/scripting_bridge.h"

namespace macsim {
namespace {

namespace fs = std::filesystem;

// How often launches are polled for when the exec watch cannot be waited for (see ProcessTable::
// wantsPolling), and, once it can, while an exec it reported may still be under way.
constexpr std::chrono::milliseconds kLaunchPollInterval{100};
constexpr std::chrono::milliseconds kSettlePollInterval{50};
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

// One process table for all the stand-ins of this process that work on the same simulated Mac:
// a new process is examined once rather than once per user, and /proc is listed once every two
// seconds in all. Launches first seen by any user's scan are queued for every subscribed workspace,
// so none goes unannounced because another user happened to see it first.
class SharedTable {
 public:
  static std::shared_ptr<SharedTable> forRoot(const fs::path& root) {
    static std::mutex registryMutex;
    static std::map<fs::path, std::weak_ptr<SharedTable>> registry;
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[root];
    auto shared = slot.lock();
    if (!shared) {
      shared = std::make_shared<SharedTable>();
      slot = shared;
    }
    return shared;
  }

  SharedTable() {
    table.onLaunches([this](const std::vector<AppRef>& fresh) {
      for (auto& [id, queue] : queues_) queue.insert(queue.end(), fresh.begin(), fresh.end());
    });
  }

  // A subscriber's wake-up: asks its workspace, from any thread, to look at the table again soon.
  using Waker = std::function<void()>;
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  // Guards the table and the queues; held for every call of the table.
  std::mutex mutex;
  ProcessTable table;

  // Called with `mutex` held.
  int subscribe() {
    queues_[++lastId_];
    return lastId_;
  }
  void unsubscribe(int id) {
    queues_.erase(id);
    wakers_.erase(id);
  }
  void setWaker(int id, Waker waker) { wakers_[id] = std::move(waker); }
  // After every call of the table, by any user: a workspace that waits for the exec watch rather
  // than polling is woken when launches wait in its queue or the table wants polling again (a
  // scan of another user read the watch's news).
  void scanned(std::optional<int> by = std::nullopt) {
    if (wakers_.empty()) return;
    const bool polling = table.wantsPolling();
    for (const auto& [id, waker] : wakers_)
      if (id != by && (polling || !queues_[id].empty())) waker();
  }
  std::vector<AppRef> takeLaunches(int id) {
    auto it = queues_.find(id);
    if (it == queues_.end() || it->second.empty()) return {};
    return std::exchange(it->second, {});
  }

 private:
  std::map<int, std::vector<AppRef>> queues_;
  std::map<int, Waker> wakers_;
  int lastId_ = 0;
};

class ProcessWorkspace final : public platform::Workspace {
 public:
  explicit ProcessWorkspace(platform::RunLoop& loop)
      : loop_(loop), root_(platform::macRoot()), shared_(SharedTable::forRoot(root_)) {}

  ~ProcessWorkspace() override {
    if (timer_) loop_.cancelTimer(*timer_);
    if (watch_) loop_.cancelTimer(*watch_);
    if (subscription_) {
      std::lock_guard lock(shared_->mutex);
      shared_->unsubscribe(*subscription_);
    }
    wake_->owner = nullptr;
  }

  std::vector<platform::RunningApplicationRef> runningApplications() override {
    const auto now = std::chrono::steady_clock::now();
    std::vector<AppRef> changed;
    {
      std::lock_guard lock(shared_->mutex);
      auto& table = shared_->table;
      if (!lastExecCheck_ || now - *lastExecCheck_ >= kExecCheckInterval) {
        table.refresh();
        lastExecCheck_ = now;
      } else {
        table.refreshExceptExecs();
      }
      if (!listedVersion_ || *listedVersion_ != table.version()) {
        changed = table.running();
        listedVersion_ = table.version();
        relist(changed);
      }
      shared_->scanned();
    }
    // The refresh just polled every listed launch: those still listed were alive at that moment.
    const std::uint64_t listing = ++*listings_;
    for (const auto& ref : listed_) static_cast<ProcessApplication&>(*ref).confirmAlive(listing);
    return listed_;
  }

  platform::RunningApplicationRef frontmostApplication() override {
    AppRef app;
    {
      std::lock_guard lock(shared_->mutex);
      auto& table = shared_->table;
      // Only the front launch needs to be checked now; new launches are picked up cheaply.
      table.refreshLaunches();
      auto pid = readFrontmostPid(root_);
      if (pid && *pid) {
        table.recheck(**pid);
        app = table.find(**pid);
      }
      shared_->scanned();
    }
    return app ? wrap(app) : nullptr;
  }

  void observeLaunches(LaunchObserver fn) override {
    const bool first = observers_.empty();
    observers_.push_back(std::move(fn));
    if (!first) return;
    int descriptor = -1;
    {
      // Only launches from now on are announced.
      std::lock_guard lock(shared_->mutex);
      shared_->table.refresh();
      lastExecCheck_ = std::chrono::steady_clock::now();
      subscription_ = shared_->subscribe();
      descriptor = shared_->table.watchDescriptor();
    }
    // Every launch of an application opens its executable, which the exec watch reports: the poll
    // then runs only while the watch cannot be trusted alone or an exec may be under way, and the
    // loop otherwise sleeps until the watch's descriptor has news.
    if (descriptor >= 0 && (watch_ = loop_.addReadableWatch(descriptor, [this] { announceLaunches(); }))) {
      watchDescriptor_ = descriptor;
      std::lock_guard lock(shared_->mutex);
      shared_->setWaker(*subscription_, [wake = wake_] {
        if (wake->polling || wake->posted.exchange(true)) return;
        wake->loop.post([wake] {
          wake->posted = false;
          if (wake->owner) wake->owner->announceLaunches();
        });
      });
    }
    updatePoll(Poll::Settle);
  }

 private:
  // The listed launches' objects in launch order, and only those: objects of launches no longer
  // listed are forgotten.
  void relist(const std::vector<AppRef>& running) {
    std::map<const Application*, platform::RunningApplicationRef> kept;
    listed_.clear();
    listed_.reserve(running.size());
    for (const auto& app : running) {
      auto it = wrappers_.find(app.get());
      auto ref = it != wrappers_.end() ? it->second : std::make_shared<ProcessApplication>(app, listings_);
      kept.emplace(app.get(), ref);
      listed_.push_back(std::move(ref));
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
    std::vector<AppRef> pending;
    Poll poll = Poll::None;
    {
      std::lock_guard lock(shared_->mutex);
      auto& table = shared_->table;
      table.refreshLaunches();
      if (subscription_) pending = shared_->takeLaunches(*subscription_);
      if (table.wantsPolling()) poll = table.watchSeesEveryExec() ? Poll::Settle : Poll::Steady;
      shared_->scanned(subscription_);
    }
    updatePoll(poll);
    for (const auto& app : pending) {
      auto ref = wrap(app);
      for (const auto& observer : observers_) observer(ref);
    }
  }

  // None: wait for the exec watch's descriptor. Settle: a few quick polls after the watch reported
  // something, as the exec may not show in /proc yet. Steady: the watch cannot be trusted alone.
  enum class Poll { None, Settle, Steady };

  // Either polls or waits for the exec watch's descriptor, never both: while the poll runs, it
  // reads the watch's news itself, and a burst of opens costs no more than the poll. Without a
  // wait for the descriptor, it always polls.
  void updatePoll(Poll poll) {
    // Whatever arrived since the last scan makes the descriptor readable at once.
    if (poll == Poll::None && !watch_ && watchDescriptor_ >= 0 &&
        !(watch_ = loop_.addReadableWatch(watchDescriptor_, [this] { announceLaunches(); })))
      watchDescriptor_ = -1;
    if (watchDescriptor_ < 0) poll = Poll::Steady;
    const auto interval = poll == Poll::Settle ? kSettlePollInterval : kLaunchPollInterval;
    if (timer_ && (poll == Poll::None || interval != timerInterval_)) {
      loop_.cancelTimer(*timer_);
      timer_.reset();
    }
    if (poll != Poll::None && !timer_) {
      if (watch_) loop_.cancelTimer(*watch_);
      watch_.reset();
      timer_ = loop_.addRepeatingTimer(interval, [this] { announceLaunches(); });
      timerInterval_ = interval;
    }
    wake_->polling = poll != Poll::None;
  }

  // What a wake-up posted to the loop reaches; the workspace may be gone by the time it runs.
  struct Wake {
    explicit Wake(platform::RunLoop& l) : loop(l) {}
    platform::RunLoop& loop;
    ProcessWorkspace* owner = nullptr;  // the loop's thread only
    std::atomic<bool> posted{false};    // a wake-up waits in the loop
    std::atomic<bool> polling{false};   // the poll runs: no wake-up needed
  };

  platform::RunLoop& loop_;
  fs::path root_;
  std::shared_ptr<SharedTable> shared_;
  std::optional<int> subscription_;
  // Keyed by the launch, which each object holds: an address is not reused while its key lives.
  std::map<const Application*, platform::RunningApplicationRef> wrappers_;
  std::vector<platform::RunningApplicationRef> listed_;
  std::optional<std::uint64_t> listedVersion_;
  ListingCounter listings_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<LaunchObserver> observers_;
  std::optional<platform::RunLoop::TimerId> timer_;  // the poll, while it runs
  std::chrono::milliseconds timerInterval_{0};
  std::optional<platform::RunLoop::TimerId> watch_;  // the wait for the exec watch's descriptor, while it runs
  int watchDescriptor_ = -1;  // the exec watch's descriptor, when the loop can wait for it
  std::shared_ptr<Wake> wake_ = [this] {
    auto wake = std::make_shared<Wake>(loop_);
    wake->owner = this;
    return wake;
  }();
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

// The bridge finds its targets in the table the workspace of the same simulated Mac keeps.
class SimulatedScripting final : public platform::AppleScript, public platform::AutomationPermission {
 public:
  SimulatedScripting() : SimulatedScripting(platform::macRoot()) {}
  explicit SimulatedScripting(const fs::path& root)
      : bridge_(root, [shared = SharedTable::forRoot(root)](const std::function<bool(const Application&)>& wanted) {
          std::lock_guard lock(shared->mutex);
          auto running = shared->table.runningWhere(wanted);
          shared->scanned();
          return running;
        }) {}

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

// What the helper takes from its platform, gathered once at start-up and handed to every part of
// the helper: the clocks, the system log, the main bundle and the other platform facilities, the
// helper's own executable (resolved once), and the process identity calls.
//
// Main thread only, like the whole helper. The objects pointed to outlive the Environment.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/apple_script.h"
#include "platform/automation_permission.h"
#include "platform/bundle_info.h"
#include "platform/clock.h"
#include "platform/launchctl.h"
#include "platform/main_bundle.h"
#include "platform/system_log.h"
#include "platform/workspace.h"

namespace helper {

// Every log line of the helper starts with this.
inline constexpr std::string_view kLogPrefix = "[kelvane-helper] ";
// The desktop program's bundle identifier; every identifier below it belongs to the program too.
inline constexpr std::string_view kAppBundleId = "in.kelvane.desktop";
// The helper's own bundle identifier (the Info.plist of the helper bundle carries it).
inline constexpr std::string_view kHelperBundleId = "in.kelvane.desktop.helper";
// The product's own web domain as compiled in (KELVANE_PRODUCT_DOMAIN); Settings.json may replace
// it at start-up (helper/settings.h), and the value in force is Environment::webDomain. The block
// page is "https://" + that domain + kBlockPagePath; the domain and its sub-domains are never
// blocked, and a tab showing the block page counts as a completed redirect.
inline constexpr std::string_view kProductDomain = KELVANE_PRODUCT_DOMAIN;
inline constexpr std::string_view kBlockPagePath = "/blocked";

// Whether `id` is one of the program's own bundle identifiers: the main bundle's own identifier,
// "in.kelvane.desktop", or one beginning "in.kelvane.desktop.". Exact, case-sensitive.
bool isKelvaneBundle(std::string_view id, const std::optional<std::string>& mainBundleId);

class Environment {
 public:
  struct Platform {
    platform::Clock* clock = nullptr;          // required
    platform::SystemLog* log = nullptr;        // required
    const platform::MainBundle* mainBundle = nullptr;  // required
    platform::BundleInfo* bundleInfo = nullptr;
    platform::Workspace* workspace = nullptr;
    platform::AppleScript* appleScript = nullptr;
    platform::AutomationPermission* automation = nullptr;
    platform::Launchctl* launchctl = nullptr;
  };

  // `ownExecutable` is the helper's executable as an absolute path with links resolved, or none
  // when it could not be determined at start (then the helper never believes it was removed).
  Environment(Platform p, std::optional<std::filesystem::path> ownExecutable);

  const Platform& platform() const { return platform_; }
  platform::Clock& clock() const { return *platform_.clock; }

  // Wall time: milliseconds since 1970 with the fraction kept.
  double wallMs() const { return platform_.clock->wallMsFraction(); }
  // The sleep-counting monotonic clock in milliseconds, with the fraction kept.
  double continuousMs() const { return static_cast<double>(platform_.clock->continuousNs()) / 1'000'000.0; }

  // Writes one line to the system log, prefixed with "[kelvane-helper] ".
  void log(std::string_view message) const;

  bool isKelvaneBundle(std::string_view id) const { return helper::isKelvaneBundle(id, mainBundleId_); }
  const std::optional<std::string>& mainBundleId() const { return mainBundleId_; }
  // "CFBundleShortVersionString" of the main bundle when it is a string, else "dev".
  const std::string& helperVersion() const { return version_; }

  const std::optional<std::filesystem::path>& ownExecutable() const { return ownExecutable_; }
  // True only when the executable was known at start and no file exists there any more. An error
  // other than "no such file" (a permission problem, say) does not count as removed.
  bool ownExecutableIsGone() const;

  // Process identity; replaceable in tests.
  std::function<pid_t()> processId = [] { return ::getpid(); };
  std::function<pid_t()> parentProcessId = [] { return ::getppid(); };
  std::function<uid_t()> userId = [] { return ::getuid(); };
  // The launchd job running this process, if any (its own job is booted out last on self-removal).
  std::function<std::optional<std::string>()> launchdJobLabel = [] { return platform::jobLabelOfThisProcess(); };

  // The product's own web domain, lower-case: the block page's host, never blocked on the web.
  // Set once at start-up from the settings (helper/settings.h), before any store is built.
  std::string webDomain = std::string(kProductDomain);
  // "https://" + webDomain + kBlockPagePath.
  std::string blockPageURL() const { return "https://" + webDomain + std::string(kBlockPagePath); }

 private:
  Platform platform_;
  std::optional<std::filesystem::path> ownExecutable_;
  std::optional<std::string> mainBundleId_;
  std::string version_;
};

}  // namespace helper

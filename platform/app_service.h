// The application service of the service-management framework (the role of SMAppService): a
// background item whose launchd job description ships inside the application bundle, registered
// for the signed-in user and held, until the user approves it, under Login Items.
//
// The class is looked up at run time on a Mac, so it may be missing: `classPresent` says whether
// it is there, and `agentService` gives none without it. Nothing is cached: every call asks the
// service afresh.
//
// Threads: any thread; calls from several threads are independent.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The status numbers of an agent service.
inline constexpr int kAppServiceNotRegistered = 0;
inline constexpr int kAppServiceEnabled = 1;
inline constexpr int kAppServiceRequiresApproval = 2;
inline constexpr int kAppServiceNotFound = 3;

// One agent service: the job description named by a plist file inside the bundle's
// Contents/Library/LaunchAgents.
class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual int status() = 0;
  // Errors are the service's own descriptions of the failure.
  virtual std::expected<void, std::string> registerService() = 0;
  virtual std::expected<void, std::string> unregisterService() = 0;
};

class AppService {
 public:
  virtual ~AppService() = default;
  virtual bool classPresent() = 0;
  // The agent service for the job description `plistName`; none when the class is missing or the
  // service gives no object.
  virtual std::unique_ptr<AgentService> agentService(std::string_view plistName) = 0;
  // Opens the Login Items pane of the settings; only meaningful while the class is present. Where
  // the settings are no window a user sees (the simulated Mac), answers what to do instead.
  virtual std::optional<std::string> openSystemSettingsLoginItems() = 0;
};

}  // namespace platform

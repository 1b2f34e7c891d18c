// The application service of the simulated Mac (platform/app_service.h) and the registry behind it:
// <root>/launchd/background-items.json holds the policy that decides how a registration turns out
// and each registered background item with its status. Approving an item (macsimctl login-items
// approve) bootstraps its job into the user's gui domain, as the real approval does.
//
// Policies: "requires-approval" (the default: status 2 until approved, then 1), "enabled" (status 1,
// the job runs at once), "never-run" (status 1, but launchd never runs the job), "not-found"
// (status 3) and "class-missing" (the service class does not exist). Any thread; any process.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_service.h"

namespace macsim {

struct BackgroundItem {
  std::string label;
  std::string plist;   // the job description inside the registering bundle
  std::string domain;  // the gui domain it was registered for
  int status = platform::kAppServiceNotRegistered;
  bool operator==(const BackgroundItem&) const = default;
};

struct BackgroundItems {
  std::string policy = "requires-approval";
  std::vector<BackgroundItem> items;
  bool operator==(const BackgroundItems&) const = default;
};

bool isBackgroundPolicy(std::string_view policy);
std::expected<BackgroundItems, std::string> parseBackgroundItems(const std::string& text);
std::string serializeBackgroundItems(const BackgroundItems& items);

std::filesystem::path backgroundItemsFile(const std::filesystem::path& root);
// The registry (the default one when the file is missing).
std::expected<BackgroundItems, std::string> loadBackgroundItems(const std::filesystem::path& root);
// Read-modify-write under the registry's lock.
std::expected<void, std::string> updateBackgroundItems(
    const std::filesystem::path& root, const std::function<std::expected<void, std::string>(BackgroundItems&)>& change);

// Approves the items awaiting approval (all of them, or the one with `label`): status 1 and their
// jobs bootstrapped. The labels approved.
std::expected<std::vector<std::string>, std::string> approveBackgroundItems(const std::filesystem::path& root,
                                                                           const std::optional<std::string>& label);

// The service for the program whose executable is `executable` (its bundle's Contents is the
// executable's grandparent), on the simulated Mac at platform::macRoot().
std::unique_ptr<platform::AppService> makeAppService(std::optional<std::filesystem::path> executable);

}  // namespace macsim

// AppleScript and Automation consent for tests. The script engine records every source it is
// given and answers with a handler the test installs (by default: missing value). The consent
// fake answers from a table, with a default for identifiers it does not list.
//
// Threads: the test's thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/apple_script.h"
#include "platform/automation_permission.h"

namespace platform::fake {

class ScriptedAppleScript final : public AppleScript {
 public:
  using Handler = std::function<std::expected<AppleEventDescriptor, AppleScriptError>(const std::string& source)>;

  std::expected<AppleEventDescriptor, AppleScriptError> execute(std::string_view source) override {
    sources_.emplace_back(source);
    if (handler) return handler(sources_.back());
    return AppleEventDescriptor::missingValue();
  }

  Handler handler;
  const std::vector<std::string>& sources() const { return sources_; }
  void clear() { sources_.clear(); }

 private:
  std::vector<std::string> sources_;
};

class FakeAutomationPermission final : public AutomationPermission {
 public:
  std::int32_t determinePermission(std::string_view bundleIdentifier) override {
    queries_.emplace_back(bundleIdentifier);
    auto it = statuses.find(std::string(bundleIdentifier));
    return it == statuses.end() ? fallback : it->second;
  }

  std::map<std::string, std::int32_t> statuses;
  std::int32_t fallback = automation_status::targetNotRunning;
  const std::vector<std::string>& queries() const { return queries_; }

 private:
  std::vector<std::string> queries_;
};

}  // namespace platform::fake

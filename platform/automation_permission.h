// The Automation consent (the role of the platform's permission query for sending Apple events to
// another application): what the consent database answers for one target application, without
// ever asking the user.
//
// Threads: any; the call does not block on the user.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The answers the query gives, as the platform's status numbers.
namespace automation_status {
inline constexpr std::int32_t granted = 0;
inline constexpr std::int32_t wouldRequireConsent = -1744;  // the user has not decided yet
inline constexpr std::int32_t notPermitted = -1743;         // the user refused
inline constexpr std::int32_t targetNotRunning = -600;
}  // namespace automation_status

class AutomationPermission {
 public:
  virtual ~AutomationPermission() = default;
  // The status for sending any Apple event to the application `bundleIdentifier`: one of the
  // numbers above, or any other number when the query failed.
  virtual std::int32_t determinePermission(std::string_view bundleIdentifier) = 0;
};

}  // namespace platform

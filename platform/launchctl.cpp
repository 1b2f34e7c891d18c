#include "platform/launchctl.h"

#include <cstdlib>
#include <string_view>

namespace platform {

std::optional<std::string> jobLabelOfThisProcess() {
  // launchd sets the variable to the job's label; processes it did not start as a job carry "0"
  // (inherited from a login session) or nothing.
  const char* label = std::getenv("XPC_SERVICE_NAME");
  if (label == nullptr || std::string_view(label).empty() || std::string_view(label) == "0") return std::nullopt;
  return std::string(label);
}

}  // namespace platform

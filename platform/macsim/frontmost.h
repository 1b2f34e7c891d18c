// The frontmost application of the simulated Mac: <root>/frontmost names a pid (decimal, an
// optional line feed after it). Empty or missing means no application is in front. Only the control
// tool writes it; the workspace stand-in reads it and accepts the pid only when it is a running
// application of the simulated Mac. Any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace macsim {

// None for a missing or empty file; an error for anything that is not one positive pid.
std::expected<std::optional<pid_t>, std::string> readFrontmostPid(const std::filesystem::path& root);

// Writes the pid atomically, or an empty file for none.
std::expected<void, std::string> writeFrontmostPid(const std::filesystem::path& root, std::optional<pid_t> pid);

}  // namespace macsim

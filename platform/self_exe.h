// This process as the system describes it: the path of its executable and its argument list
// (what macOS gives through the main bundle and _NSGetArgv; here /proc/self/exe and
// /proc/self/cmdline). Read afresh on every call, so a caller that must keep the path from
// before an update moves the file caches it itself. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The executable's path as the kernel names it now, or the reason it cannot be read.
std::expected<std::filesystem::path, std::string> self_exe();

// The arguments this process was started with, the program name first, each as the bytes it is;
// empty when they cannot be read.
std::vector<std::string> self_args();

}  // namespace platform

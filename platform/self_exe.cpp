/*
 * Reads procfs; only the path lookup reports failure.
 */
#include "platform/self_exe.h"

#include <fstream>
#include <system_error>

namespace platform {

std::expected<std::filesystem::path, std::string> self_exe() {
  std::error_code ec;
  // Once the executable is deleted, Linux ends this target with " (deleted)".
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe;
}

std::vector<std::string> self_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // NUL ends each argument, so empty ones survive.
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace platform

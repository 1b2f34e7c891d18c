/*
 * Reads the environment afresh on each call to place the simulated Mac's folders, so a changed
 * variable takes effect at the next call.
 */
#include "platform/mac_root.h"

#include <cstdlib>

namespace platform {

std::filesystem::path macRoot() {
  if (const char* root = std::getenv("KELVANE_MAC_ROOT"); root != nullptr && *root != '\0') return root;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".kelvane-mac";
  return "/tmp/kelvane-mac";
}

// relative_path() drops the leading slash; joined as it stands, an absolute path would replace the
// root.
std::filesystem::path macPath(const std::filesystem::path& absolute) {
  return macRoot() / absolute.relative_path();
}

std::vector<std::filesystem::path> applicationFolders() {
  std::vector<std::filesystem::path> out{macPath("/Applications"), macPath("/System/Applications")};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    out.push_back(std::filesystem::path(home) / "Applications");
  return out;
}

}  // namespace platform

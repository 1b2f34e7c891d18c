/*
 * Builds each path by appending fixed names to the caller's root, without touching the disk, so
 * the file or folder named need not exist.
 */
#include "platform/macsim/layout.h"

#include <string>

namespace macsim {

fs::path frontmostFile(const fs::path& root) { return root / "frontmost"; }

fs::path browsersDir(const fs::path& root) { return root / "browsers"; }

fs::path browserStateFile(const fs::path& root, std::string_view bundleId) {
  // Appending the suffix as text keeps the dots of the identifier: com.example.app gives
  // browsers/com.example.app.json.
  return browsersDir(root) / (std::string(bundleId) + ".json");
}

fs::path consentFile(const fs::path& root) { return root / "automation-consent.json"; }

fs::path scriptLogFile(const fs::path& root) { return root / "applescript.log"; }

fs::path launchdDir(const fs::path& root) { return root / "launchd"; }

fs::path launchctlCallLog(const fs::path& root) { return launchdDir(root) / "calls.log"; }

bool isSafeBundleId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  for (char c : id) {
    // Explicit ASCII ranges keep the locale out of it; '/' and NUL fail here.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace macsim

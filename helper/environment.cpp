/*
 * Checks the required platform pointers and caches the bundle identifier and version once, at
 * construction; later identity checks use that copy.
 */
#include "helper/environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace helper {

bool isKelvaneBundle(std::string_view id, const std::optional<std::string>& mainBundleId) {
  if (mainBundleId && id == *mainBundleId) return true;
  if (id == kAppBundleId) return true;
  // The size test keeps the index in range; the dot admits "in.kelvane.desktop.helper" but not
  // "in.kelvane.desktops".
  return id.size() > kAppBundleId.size() && id.starts_with(kAppBundleId) && id[kAppBundleId.size()] == '.';
}

Environment::Environment(Platform p, std::optional<std::filesystem::path> ownExecutable)
    : platform_(p), ownExecutable_(std::move(ownExecutable)) {
  // These three are dereferenced without a null check from here on.
  if (!platform_.clock || !platform_.log || !platform_.mainBundle) std::abort();
  mainBundleId_ = platform_.mainBundle->bundleIdentifier();
  version_ = platform_.mainBundle->infoString("CFBundleShortVersionString").value_or("dev");
}

void Environment::log(std::string_view message) const {
  std::string line(kLogPrefix);
  line += message;
  platform_.log->log(line);
}

bool Environment::ownExecutableIsGone() const {
  if (!ownExecutable_) return false;
  struct stat st {};
  if (::stat(ownExecutable_->c_str(), &st) == 0) return false;
  // ENOTDIR: a parent in the path is no longer a folder.
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace helper

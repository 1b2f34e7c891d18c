/*
 * Builds the per-user folder paths from HOME and the program's identifier. HOME is read on each
 * call, and the paths are only put together, with no look at the disk.
 */
#include "shell/app.h"

#include <cstdlib>

namespace shell {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the folders would come out relative to the working
  // directory.
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

fs::path app_data_dir_in(const fs::path& home, std::string_view identifier) {
  return home / "Library" / "Application Support" / identifier;
}

fs::path app_log_dir_in(const fs::path& home, std::string_view identifier) {
  return home / "Library" / "Logs" / identifier;
}

fs::path app_cache_dir_in(const fs::path& home, std::string_view identifier) {
  return home / "Library" / "Caches" / identifier;
}

std::expected<fs::path, std::string> AppHandle::app_data_dir() const {
  auto home = home_dir();
  if (!home) return std::unexpected("HOME is not set");
  return app_data_dir_in(*home, config().identifier);
}

std::expected<fs::path, std::string> AppHandle::app_log_dir() const {
  auto home = home_dir();
  if (!home) return std::unexpected("HOME is not set");
  return app_log_dir_in(*home, config().identifier);
}

}  // namespace shell

/*
 * Derives the helper's start-up paths from its arguments, environment and program path. The
 * configuration path chosen by parseCommandLine is the input from which supportDirOf finds the
 * folder for the neighbouring files.
 */
#include "helper/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/exchange_files.h"

namespace helper {

namespace fs = std::filesystem;

fs::path defaultConfigPath(const fs::path& home) {
  return home / "Library" / "Application Support" / "in.kelvane.desktop" / exchange::kBlockConfig.name;
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const fs::path& home) {
  CommandLine cl;
  // With "--dev custom.json" the first argument is an option, so the default path is used and
  // custom.json is ignored.
  if (!args.empty() && !args[0].starts_with("--"))
    cl.configPath = args[0];
  else
    cl.configPath = defaultConfigPath(home);
  for (const auto& a : args)
    if (a == "--dev") cl.devMode = true;
  return cl;
}

std::optional<fs::path> homeDirectory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path supportDirOf(const fs::path& configPath) {
  fs::path dir = configPath.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::optional<fs::path> resolveOwnExecutable(const std::optional<fs::path>& bundleExecutable, std::string_view argv0) {
  if (bundleExecutable && bundleExecutable->is_absolute()) return bundleExecutable;
  if (argv0.find('/') == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // A relative program path is resolved against the current folder, so this has to run before that
  // folder changes.
  fs::path resolved = fs::canonical(fs::absolute(fs::path(argv0), ec), ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace helper

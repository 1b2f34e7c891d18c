// The helper's command line and the paths derived from it: `kelvane-helper [BlockConfig.json]
// [--dev]`. Only the first argument can be the configuration path, and only when it does not
// begin with "--"; "--dev" counts at any position. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct CommandLine {
  std::filesystem::path configPath;
  bool devMode = false;
};

// HOME/Library/Application Support/in.kelvane.desktop/BlockConfig.json
std::filesystem::path defaultConfigPath(const std::filesystem::path& home);

// `args` are the arguments after the program path.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::filesystem::path& home);

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> homeDirectory();

// The support directory: the configuration path less its last component ("." when the path has
// no folder part, so a bare file name means the current folder and never the file-system root).
std::filesystem::path supportDirOf(const std::filesystem::path& configPath);

// The helper's own executable, fixed once at start: the main bundle's executable when known,
// else the program path (argv[0]) made absolute with links resolved. A program path without a
// folder part (found through PATH) or one that does not exist at start gives none: the helper
// cannot tell where it lives and must never conclude that it was removed.
std::optional<std::filesystem::path> resolveOwnExecutable(const std::optional<std::filesystem::path>& bundleExecutable,
                                                          std::string_view argv0);

}  // namespace helper

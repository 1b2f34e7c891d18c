// Where the desktop program keeps its files: the support directory shared with the helper, the
// program's own executable folder and resources, and the helper executable; plus the atomic write
// with which every file handed to the helper is replaced.
//
// Everything here is synchronous and runs on the caller's thread. `write_atomic` does no locking:
// callers that may write the same target concurrently serialise themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paths {

namespace fs = std::filesystem;

// $HOME/Library/Application Support/in.kelvane.desktop, created with its parents on each call;
// the folder itself is made 0700 (its contents name the account and what the user blocks), the
// parents as usual. Errors: "HOME is not set", "cannot create support dir: {}".
std::expected<fs::path, std::string> support_dir();

// Makes an existing folder of this user private, whatever the umask left: the folder 0700 and
// each regular file directly in it without access for group or others. Links, sub-folders and
// entries of other users are left alone. Best effort: what cannot be changed stays as it is.
void make_private(const fs::path& dir);

// Writes the bytes to a temporary file made for this write alone (created 0600, exclusively, never
// through a link, under a fresh hidden name ".<name>.<random>.tmp" beside the target), then
// renames it over the target. On failure the target keeps its old bytes and the temporary file is
// removed; the error is the I/O error's text. A writer killed mid-write leaves its temporary file
// behind.
std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes);

// The folder of the running executable.
std::optional<fs::path> exe_dir();

// An existing file or folder among the application's resources ("../Resources" beside the
// executable folder), else in the development resource location when the build has one.
std::optional<fs::path> resource(const fs::path& relative);

// The helper executable to start: the helper bundle in the resources, a bare helper in the
// resources, one beside the executable, then one in the development resource location.
std::optional<fs::path> helper();

// The same look-ups with their inputs given, for tests and for callers that know better.
namespace detail {
std::optional<fs::path> resource_in(const std::optional<fs::path>& exe_dir,
                                    const std::optional<fs::path>& dev_dir, const fs::path& relative);
std::optional<fs::path> helper_in(const std::optional<fs::path>& exe_dir, const std::optional<fs::path>& dev_dir);
// The development resource location compiled in, if any.
std::optional<fs::path> dev_resource_dir();
}  // namespace detail

}  // namespace paths

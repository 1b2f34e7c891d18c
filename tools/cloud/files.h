// Small file helpers of the local cloud service: private folders, files replaced atomically and
// files appended to (the mail log). Nothing follows a symbolic link at the last component.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane_cloud {

// Creates the folder (and its parents) when missing and sets it to 0700.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Writes a temporary file beside `path` with `mode`, syncs it and renames it over `path`.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode);

// Appends `line` and a newline to the file, creating it 0600.
std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace kelvane_cloud

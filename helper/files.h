// File reading and the three ways the helper replaces its own files. Every function reports
// failure as a value; callers decide (per file) whether to log it or drop it silently.
//
// Temporary files of the atomic write are hidden names (".<name>.XXXXXX") in the target's folder,
// so they never look like an "UNLOCK" marker and a reader never sees a partial target.
// Any thread; nothing is locked.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

enum class ReadError {
  missing,     // no file at the path
  unreadable,  // it exists but could not be read (a folder, no permission, I/O error)
  tooLarge,    // larger than the limit given
};

// The whole file; with `maxBytes`, a file larger than that is refused without reading it whole.
std::expected<std::string, ReadError> readFile(const std::filesystem::path& path,
                                               std::optional<std::size_t> maxBytes = std::nullopt);

// Whether an entry (of any kind) exists at `path`, without following a final symbolic link.
bool entryExists(const std::filesystem::path& path);

// Atomic replacement: a unique temporary file in the same folder, written whole, then renamed
// over the target. The target is replaced whole or not at all. Errors carry the system's text.
std::expected<void, std::string> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Replacement through "<target>.tmp": written whole there, then renamed over the target.
std::expected<void, std::string> writeFileViaTmp(const std::filesystem::path& target, std::string_view bytes);

// Writing in place: the target is truncated and rewritten (a reader may meet a partial file).
std::expected<void, std::string> writeFileInPlace(const std::filesystem::path& target, std::string_view bytes);

}  // namespace helper

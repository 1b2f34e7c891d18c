// The desktop program's logging facade: levelled lines with a target naming the module
// ("kelvane_lib::blocking") and a lower-case message. Never log a password, token, IPC payload or
// other secret.
//
// Before `init` lines go to standard output only; after it, also to two files in the log folder
// ("Kelvane.log", named after the application, and "kelvane.log"), which is made the user's alone
// (0700; the files 0600). Each file stays at most kMaxFileBytes: a line that would take it past
// that moves the file to its previous name (the name followed by kPreviousSuffix, replacing the
// one before) and starts it afresh, so at most one previous file is kept and no dated copies. Lines below info are dropped; targets of the HTTP
// transport (first path component "http") are held to warn.
//
// A line reads "[2025-01-31][14:05:09][kelvane_lib::db][INFO] sqlite ready at /path" (local time).
//
// Every function is safe to call from any thread, before and after `init`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace klog {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::uint64_t kMaxFileBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kAppFileName = "Kelvane.log";
inline constexpr std::string_view kSecondFileName = "kelvane.log";
inline constexpr std::string_view kPreviousSuffix = ".1";

// $HOME/Library/Logs/in.kelvane.desktop (not created). Error: "HOME is not set".
std::expected<std::filesystem::path, std::string> default_dir();

struct Options {
  std::filesystem::path dir;  // the log folder, created with its parents when missing
  bool console = true;        // also write to standard output
};

// Starts writing to the two files in `options.dir`. Calling it again replaces the earlier
// outputs. Error: "cannot open log file {path}: {reason}" (or the folder's creation error).
std::expected<void, std::string> init(const Options& options);

// Writes out buffered lines (before an exit that skips destructors).
void flush();

// Closes the files; later lines go to standard output only.
void shutdown();

// Whether a line of this level and target would be written.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

// Text from outside the program (a service's reply, an identifier it sent) as one quoted token of
// a line: in double quotes, with quotes, backslashes, line breaks and other control or invisible
// characters escaped, and bytes that are not UTF-8 shown as \x escapes, so no reply can end the
// line or forge another one. Longer text is cut after kMaxQuotedBytes and says how long it was.
inline constexpr std::size_t kMaxQuotedBytes = 512;
std::string quoted(std::string_view outside_text);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::error, target, f, std::forward<Args>(args)...);
}

}  // namespace klog

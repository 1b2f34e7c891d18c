// The desktop program's logging facade: levelled lines with a target naming the module
// ("kelvane_lib::blocking") and a lower-case message. Never log a password, token, IPC payload or
// other secret. Safe to call from any thread, before and after `init`.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace klog {

enum class Level { trace, debug, info, warn, error };

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace klog

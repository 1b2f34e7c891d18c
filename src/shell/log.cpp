#include "shell/log.h"

#include <spdlog/spdlog.h>

namespace klog {

// Until the log files are set up, lines go to the console through spdlog's default logger.
void write(Level level, std::string_view target, std::string_view message) {
  static constexpr spdlog::level::level_enum kMap[] = {spdlog::level::trace, spdlog::level::debug,
                                                       spdlog::level::info, spdlog::level::warn,
                                                       spdlog::level::err};
  spdlog::log(kMap[static_cast<int>(level)], "[{}] {}", target, message);
}

}  // namespace klog

/*
 * Limits each side of the configured size to the work area, then raises it to the minimum.
 */
#include "shell/window_size.h"

#include <algorithm>

namespace shell {

WindowSize first_window_size(WindowSize configured, WindowSize minimum, std::optional<WindowSize> work_area) {
  WindowSize size = configured;
  if (work_area && work_area->width > 0 && work_area->height > 0) {
    size.width = std::min(size.width, work_area->width);
    size.height = std::min(size.height, work_area->height);
  }
  // The minimum comes last and so wins: 1200 configured, 800 available and a minimum of 900 give
  // 900.
  return {std::max(size.width, minimum.width), std::max(size.height, minimum.height)};
}

}  // namespace shell

// The size a window first opens at: the configured size, made smaller to fit the screen's work area
// (the monitor less its panels and docks), but never below the configured minimum, which the window
// keeps either way. Pure; any thread.
#pragma once

#include <optional>

namespace shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// `work_area`: nothing when no monitor could be asked, which leaves the configured size.
WindowSize first_window_size(WindowSize configured, WindowSize minimum, std::optional<WindowSize> work_area);

}  // namespace shell

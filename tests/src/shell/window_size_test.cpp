// The size the window first opens at on screens large and small.
#include "shell/window_size.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using shell::WindowSize;

// Width and height are settled separately: the smaller of configured and available, then raised to
// the minimum. For 1200 x 1600 that gives 1200 and 900; for 1024 x 600 both sides are raised,
// giving 1080 x 700, larger than the screen.
TEST(FirstWindowSize, FitsTheWorkAreaButNeverGoesBelowTheMinimum) {
  const WindowSize configured{1440, 900};
  const WindowSize minimum{1080, 700};
  struct Case {
    const char* name;
    // Both nullopt and 0 x 0 mean the size is unknown and keep 1440 x 900. Treated as a real area,
    // 0 x 0 would end at the minimum, 1080 x 700.
    std::optional<WindowSize> work_area;
    WindowSize expected;
  };
  const Case cases[] = {
      {"a large screen keeps the configured size", WindowSize{2560, 1410}, {1440, 900}},
      {"a screen exactly the configured size", WindowSize{1440, 900}, {1440, 900}},
      {"a 1440 x 900 screen less a 32-pixel panel", WindowSize{1440, 868}, {1440, 868}},
      {"a 1280 x 800 screen", WindowSize{1280, 800}, {1280, 800}},
      {"a 1080 x 700 screen: the minimum", WindowSize{1080, 700}, {1080, 700}},
      {"a screen smaller than the minimum keeps the minimum", WindowSize{1024, 600}, {1080, 700}},
      {"narrow but tall", WindowSize{1200, 1600}, {1200, 900}},
      {"no monitor to ask", std::nullopt, {1440, 900}},
      {"a monitor answering an empty work area", WindowSize{0, 0}, {1440, 900}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::first_window_size(configured, minimum, c.work_area), c.expected) << c.name;
  }
}

}  // namespace

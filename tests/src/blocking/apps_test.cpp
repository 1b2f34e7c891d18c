/*
 * Checks which bundle identifiers count as the program's own: in.kelvane.desktop in any letter
 * case, alone or followed by a dot. The dot is what keeps in.kelvane.desktopx out.
 */
#include "blocking/apps.h"

#include <gtest/gtest.h>

namespace {

TEST(Apps, SelfBundleTable) {
  const std::pair<const char*, bool> cases[] = {
      {"in.kelvane.desktop", true},
      {"in.kelvane.desktop.helper", true},
      {"in.kelvane.desktop.app", true},
      {"IN.KELVANE.DESKTOP", true},
      {"In.Kelvane.Desktop.Helper", true},
      {"in.kelvane.desktop.", true},
      {"", false},
      {"in.kelvane.desktopx", false},
      {"in.kelvane.desktopHelper", false},
      {"in.kelvane", false},
      {"com.example.in.kelvane.desktop", false},
      {"in.kelvane.desktop\xC3\xA9", false},
  };
  for (auto [id, want] : cases) EXPECT_EQ(apps::is_self_bundle(id), want) << id;
}

}  // namespace

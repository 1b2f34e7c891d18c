/*
 * Checks the main bundle from two sides: the real process, which has an existing executable but no
 * bundle, and a fake whose info record is filled by hand.
 */
#include "platform/main_bundle.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_bundles.h"

namespace {

TEST(ProcessMainBundle, ExecutableIsAbsoluteResolvedAndExists) {
  auto bundle = platform::makeProcessMainBundle(nullptr);
  auto exe = bundle->executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Resolving a resolved path changes nothing, so equality shows that no symlink is left.
  EXPECT_EQ(*exe, std::filesystem::canonical(*exe));
  EXPECT_TRUE(std::filesystem::exists(*exe));
  // The test program does not run from inside a bundle.
  EXPECT_FALSE(bundle->infoDictionary().has_value());
  EXPECT_FALSE(bundle->bundleIdentifier().has_value());
}

TEST(MainBundle, InfoStringAnswersOnlyStrings) {
  platform::fake::FakeMainBundle bundle;
  EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), std::nullopt);
  // The version is the number 3, which must read as absent and not as "3".
  bundle.info = json::Value{{"CFBundleIdentifier", "in.kelvane.desktop.helper"}, {"CFBundleShortVersionString", 3}};
  EXPECT_EQ(bundle.bundleIdentifier(), "in.kelvane.desktop.helper");
  EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), std::nullopt);
}

}  // namespace

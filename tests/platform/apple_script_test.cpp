/*
 * Builds descriptors by hand, without running a script, and pins how they read back as text,
 * booleans and list items, and how a script error is put into words.
 */
#include "platform/apple_script.h"

#include <gtest/gtest.h>

namespace {

using platform::AppleEventDescriptor;

TEST(AppleEventDescriptor, ValuesAndItemsAsTheHelperReadsThem) {
  auto list = AppleEventDescriptor::list({AppleEventDescriptor::text("4711"), AppleEventDescriptor::integer(3),
                                          AppleEventDescriptor::missingValue()});
  ASSERT_TRUE(list.isList());
  EXPECT_EQ(list.numberOfItems(), 3u);
  EXPECT_EQ(list.item(1)->stringValue(), "4711");
  // An integer also reads as text, so numeric ids need no separate path.
  EXPECT_EQ(list.item(2)->stringValue(), "3");
  EXPECT_EQ(list.item(3)->stringValue(), std::nullopt);
  // Items count from 1 as in AppleScript: in a list of three, 0 and 4 give nothing.
  EXPECT_FALSE(list.item(0).has_value());
  EXPECT_FALSE(list.item(4).has_value());
  EXPECT_EQ(list.stringValue(), std::nullopt);

  EXPECT_TRUE(AppleEventDescriptor::boolean(true).booleanValue());
  EXPECT_FALSE(AppleEventDescriptor::boolean(false).booleanValue());
  // Only a real boolean counts; the word "true" does not.
  EXPECT_FALSE(AppleEventDescriptor::text("true").booleanValue());
  EXPECT_FALSE(AppleEventDescriptor::missingValue().booleanValue());
  EXPECT_EQ(AppleEventDescriptor::boolean(true).stringValue(), std::nullopt);
}

TEST(AppleScriptError, DescribesNumberAndEscapedMessage) {
  platform::AppleScriptError e{-1743, "Not \"authorized\""};
  EXPECT_EQ(e.describe(), R"({NSAppleScriptErrorMessage = "Not \"authorized\""; NSAppleScriptErrorNumber = -1743;})");
}

}  // namespace

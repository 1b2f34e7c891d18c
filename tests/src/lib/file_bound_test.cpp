// The refusal of a file over the bound the helper reads it with: only past the bound, in words,
// with the count and about how many fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/file_bound.h"

namespace {

constexpr exchange::ExchangedFile kFile{"Test.json", 1000};
constexpr file_bound::Content kList{"This block list is", "sites and apps", 40};

TEST(FileBound, RefusesOnlyPastTheBound) {
  EXPECT_TRUE(file_bound::check(kFile, std::string(999, 'x'), kList));
  EXPECT_TRUE(file_bound::check(kFile, std::string(1000, 'x'), kList));
  auto over = file_bound::check(kFile, std::string(1001, 'x'), kList);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "This block list is too large: 40 sites and apps, at most about 39. Remove some and try again.");
}

TEST(FileBound, SaysHowManyFitAndFallsBackToSizesWithoutACount) {
  struct Case {
    std::size_t entries, bytes, max;
    std::string text;
  } cases[] = {
      {40'000, 1'200'000, 1u << 20,
       "This block list is too large: 40000 sites and apps, at most about 34952. Remove some and try again."},
      {3, 4'000'000, 1u << 20, "This block list is too large: 3 sites and apps, at most about 0. Remove some and try again."},
      // A count and a bound whose product does not fit in 64 bits.
      {std::numeric_limits<std::size_t>::max() / 2, std::numeric_limits<std::size_t>::max(), 1u << 20,
       "This block list is too large: 9223372036854775807 sites and apps, at most about 524287. Remove some and try "
       "again."},
      {0, 1'500'000, 1u << 20, "This block list is too large: 1465 KiB, at most 1024 KiB. Make it smaller and try again."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_bound::too_large({"This block list is", "sites and apps", c.entries}, c.bytes, c.max), c.text);
}

}  // namespace

// formatSize and the number locale behind every "{:L}" field.
#include <gtest/gtest.h>

#include <climits>

#include "log/number_format.h"

#include <fmt/format.h>

namespace tl::core {
namespace {

TEST(FormatSize, GroupsSmallCountsAndScalesLargeOnes) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {4096, "4,096"},
      {-4096, "-4,096"},
      {102399, "102,399"},
      {-102399, "-102,399"},
      {102400, "100KiB"},
      {150000, "146.49KiB"},
      {1048576, "1MiB"},
      {-2097152, "-2MiB"},
      {1048577, "1.01MiB"},  // rounded up to the next hundredth
      {1073741824, "1GiB"},
      {-1, "-1"},  // an unlimited resource limit
      {INT64_MAX, "8EiB"},
      {INT64_MIN, "-8EiB"},
  };
  // Values below 102400 are grouped. From 100 KiB up they are scaled to binary units with at most
  // two decimals, rounded up, so 150000/1024 = 146.484… gives 146.49 and 2^63-1 gives 8EiB.
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.value), c.text) << c.value;
}

TEST(FormatSize, WithoutTheGroupingLocaleNumbersAreNotGrouped) {
  // An unknown locale name gives a fallback without grouping. Scaled values are unchanged.
  const std::locale fallback = makeNumberLocale("xx_XX.no-such-locale");
  EXPECT_EQ(formatSize(4096, fallback), "4096");
  EXPECT_EQ(formatSize(-102399, fallback), "-102399");
  EXPECT_EQ(formatSize(150000, fallback), "146.49KiB");
}

TEST(NumberLocale, IsCreatedOnceAndGroupsByThousands) {
  // Equal addresses show that both calls return one shared instance.
  EXPECT_EQ(&numberLocale(), &numberLocale());
  EXPECT_EQ(fmt::format(numberLocale(), "{:L}", 1234567), "1,234,567");
}

}  // namespace
}  // namespace tl::core

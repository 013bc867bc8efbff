#include "brevin/applied_progress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace velkor::brevin {
namespace {

// Every step of a run of `count` changes, as the run reports them.
void ExpectBoundedMonotoneToHundred(std::size_t count) {
  double last = 85;
  for (std::size_t applied = 1; applied <= count; ++applied) {
    const double value = applied_progress(applied, count);
    if (value < last || value > 100) {
      ADD_FAILURE() << "step " << applied << " of " << count << " gives " << value << " after "
                    << last;
      return;
    }
    last = value;
  }
  EXPECT_EQ(applied_progress(count, count), 100) << count;
}

TEST(AppliedProgressTest, EveryStepStaysWithinTheRangeRisesAndEndsAtHundred) {
  std::vector<std::size_t> counts;
  // Every size where rounding or a constant term would show first, then
  // sizes across the range up to the largest components.
  for (std::size_t count = 0; count <= 2000; ++count) counts.push_back(count);
  for (std::size_t count = 2001; count <= 100000; count += 997) counts.push_back(count);
  for (std::size_t count : {65535, 65536, 99999, 100000}) counts.push_back(count);
  for (std::size_t count : counts) ExpectBoundedMonotoneToHundred(count);
}

TEST(AppliedProgressTest, StepsAreEqualShares) {
  struct Case {
    std::size_t applied;
    std::size_t count;
    double value;
  };
  const Case cases[] = {
      {0, 10, 85}, {1, 10, 86.5}, {5, 10, 92.5}, {9, 10, 98.5},     {10, 10, 100},
      {1, 1, 100}, {0, 0, 100},   {3, 2, 100},   {500, 1000, 92.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.applied << " of " << c.count);
    EXPECT_DOUBLE_EQ(applied_progress(c.applied, c.count), c.value);
  }
}

}  // namespace
}  // namespace velkor::brevin

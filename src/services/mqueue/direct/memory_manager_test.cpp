/*
 * Checks the settings' bounds, the budget arithmetic and the reservation count at their exact
 * edges. Memory sizes are fixed figures or come from lambdas, so no result depends on the machine
 * that runs the tests.
 */
#include "services/mqueue/direct/memory_manager.h"

#include <gtest/gtest.h>

namespace vivodareze::services::mqueue::direct {
namespace {

TEST(MemoryConfigTest, Validate) {
  struct Case {
    const char* name;
    MemoryConfig config;
    const char* want;  // "" for valid
  };
  const Case cases[] = {
      {"minimum below one full topic", {33'554'431, 50}, "MinimumUsageAllowed has to be >= 33554432"},
      {"minimum of one full topic", {33'554'432, 50}, ""},
      {"percentage 0", {33'554'432, 0}, ""},
      {"percentage 100", {33'554'432, 100}, ""},
      {"percentage over 100", {33'554'432, 101}, "UsagePercentage must be in [0..100] range"},
      {"negative percentage", {33'554'432, -1}, "UsagePercentage must be in [0..100] range"},
  };
  for (const auto& c : cases) {
    auto r = c.config.Validate();
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
}

TEST(MemoryManagerTest, BudgetFromPhysicalMemory) {
  // Multiplying before dividing would give 4294443008 for the 16 GiB case, so the expected figure
  // also pins the order of the two steps.
  MemoryConfig config{33'554'432, 25};
  // 25 x ((16 GiB - 2 MiB) / 100), each division rounding down.
  EXPECT_EQ(ComputeBudget(config, 17'179'869'184ULL), 4'294'443'000);
  // A machine with no more than 2 MiB gets the configured minimum.
  EXPECT_EQ(ComputeBudget(config, 2'097'152), 33'554'432);

  auto m = NewMemoryManager(config, [] { return Result<uint64_t>(17'179'869'184ULL); });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->GlobalMaxUsage(), 4'294'443'000);

  auto failing = NewMemoryManager(config, [] { return Result<uint64_t>(Failure(New("no /proc"))); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Text(), "GetMemoryInfo failed: no /proc");
  // No memory source is needed here: the settings are refused before the size is read.
  auto invalid = NewMemoryManager(MemoryConfig{1, 25});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "Validate failed: MinimumUsageAllowed has to be >= 33554432");
}

TEST(MemoryManagerTest, ReservationUpToTheBudget) {
  // Building the manager directly skips Validate and ComputeBudget, which allows a budget as small
  // as 1000 bytes.
  MemoryManager m(MemoryConfig{33'554'432, 100}, 1000);
  EXPECT_TRUE(m.AddGlobalUsageInAdvance(600));
  EXPECT_FALSE(m.AddGlobalUsageInAdvance(401));  // one byte over: nothing reserved
  EXPECT_EQ(m.GlobalUsage(), 600);
  // This also proves the refused 401 bytes were undone: had they stayed counted, 1001 + 400 would
  // be refused.
  EXPECT_TRUE(m.AddGlobalUsageInAdvance(400));  // exactly the budget
  m.AddGlobalUsage(-1000);
  EXPECT_EQ(m.GlobalUsage(), 0);
}

}  // namespace
}  // namespace vivodareze::services::mqueue::direct

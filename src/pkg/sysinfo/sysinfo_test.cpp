#include "pkg/sysinfo/sysinfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vivodareze::sysinfo {
namespace {

// The kernel's figure must agree with the page count that sysconf reports,
// which is computed from the same source by a different road.
TEST(GetMemoryInfoTest, AgreesWithPageCount) {
  auto total = GetMemoryInfo();
  ASSERT_TRUE(total.has_value()) << total.error().Text();
  uint64_t pages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
  uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(*total, pages * page_size);
}

}  // namespace
}  // namespace vivodareze::sysinfo

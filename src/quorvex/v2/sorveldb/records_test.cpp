/*
 * Runs raw JSON texts through ParseReplicationFactor: empty text gives 0, 2.9 gives 2 and the
 * string "outrider" gives -1, while numbers outside int64 and quoted digits are refused.
 */
#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/collection_records.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

TEST(ReplicationFactorTest, NumbersAreConvertedCheckedOrRefused) {
  struct Case {
    const char* raw;
    bool ok;
    int64_t want;
  } cases[] = {
      {"", true, 0},          {"3", true, 3},           {"2.9", true, 2},      {"1e1", true, 10},
      {R"("outrider")", true, -1}, {"1e300", false, 0}, {"-1e19", false, 0}, {R"("2")", false, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseReplicationFactor(record::RawJSON{c.raw});
    // Has to stop the test on a mismatch, since the next line dereferences the result.
    ASSERT_EQ(f.has_value(), c.ok) << c.raw;
    if (c.ok) { EXPECT_EQ(*f, c.want) << c.raw; }
  }
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb

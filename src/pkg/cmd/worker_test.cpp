#include "pkg/cmd/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vivodareze::cmd {
namespace {

TEST(ParseDBServerAffinity, SchemesAreMappedAndOnlyTheServerIsKept) {
  struct Case {
    const char* endpoint;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"tcp://10.0.0.7:8530", "http://10.0.0.7:8530"},
      {"ssl://db1.example:8530", "https://db1.example:8530"},
      {"http://db1.example:8530/_db/x?y=1", "http://db1.example:8530"},
      {"https://[::1]:8530", "https://[::1]:8530"},
      {"tcp://:8530", nullptr},
      {"not an endpoint", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseDBServerAffinity(c.endpoint);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().Text();
    ASSERT_TRUE(got->has_value()) << c.endpoint;
    EXPECT_EQ((*got)->String(), c.want) << c.endpoint;
  }
  auto none = ParseDBServerAffinity("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vivodareze::cmd

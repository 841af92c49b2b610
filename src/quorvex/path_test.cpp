#include "quorvex/path.h"

#include <gtest/gtest.h>

namespace vivodareze::quorvex {
namespace {

TEST(PathTest, NamesStayOneSegmentAndNeverClimb) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"users", "users"}, {"a/b", "a%2Fb"}, {".", "%2E"},     {"..", "%2E%2E"},
      {"...", "..."},     {"a b", "a%20b"}, {"k@$&+:=", "k@$&+:=" },
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeName(c.name), c.want) << c.name;
  EXPECT_EQ(JoinPath({"_db", EscapeName(".."), "_api/collection", EscapeName("c")}), "_db/%2E%2E/_api/collection/c");
  EXPECT_EQ(JoinPath({"", "_api", "", "version"}), "_api/version");
}

}  // namespace
}  // namespace vivodareze::quorvex

/*
 * Checks that an escaped name stays one segment, so that ".." arrives as "%2E%2E", and that empty
 * elements leave no double slash.
 */
#include "quorvex/path.h"

#include <gtest/gtest.h>

#include "platform/url/escape.h"

namespace vivodareze::quorvex {
namespace {

TEST(PathTest, EscapedNamesJoinAsSegments) {
  EXPECT_EQ(JoinPath({"_db", url::PathEscape(".."), "_api/collection", url::PathEscape("c")}),
            "_db/%2E%2E/_api/collection/c");
  EXPECT_EQ(JoinPath({"", "_api", "", "version"}), "_api/version");
}

}  // namespace
}  // namespace vivodareze::quorvex

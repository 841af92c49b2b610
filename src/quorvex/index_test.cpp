#include "quorvex/index.h"

#include <gtest/gtest.h>

namespace vivodareze::quorvex {
namespace {

TEST(IndexTest, Placeholder) { EXPECT_TRUE(IndexStringToType("geo1").has_value()); }

}  // namespace
}  // namespace vivodareze::quorvex

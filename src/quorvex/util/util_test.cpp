/*
 * Table test of the scheme rewriting: single endpoints, a comma-separated list, an incomplete
 * scheme, an empty text, and an http address that must stay as it is.
 */
#include "quorvex/util/util.h"

#include <gtest/gtest.h>

namespace vivodareze::quorvex::util {
namespace {

TEST(FixupEndpointURLSchemeTest, RewritesTransportSchemes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"tcp://10.0.0.1:8529", "http://10.0.0.1:8529"},
      {"ssl://db.example:8530", "https://db.example:8530"},
      {"http://already:1", "http://already:1"},
      {"tcp://a,ssl://b", "http://a,https://b"},
      {"tcp:/", "tcp:/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FixupEndpointURLScheme(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vivodareze::quorvex::util

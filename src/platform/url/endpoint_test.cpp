/*
 * Checks the scheme rewriting alone and then ParseEndpoint as a whole, including the exact error
 * texts.
 */
#include "platform/url/endpoint.h"

#include <gtest/gtest.h>

namespace vivodareze::url {
namespace {

// The rewrite is plain text replacement, so a second endpoint after a comma changes too, while
// "tcp:/" lacks the second slash and stays.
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

TEST(EndpointTest, ParseEndpoint) {
  auto empty = ParseEndpoint("", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrEmptyValue);
  EXPECT_EQ(empty.error().Text(), "empty value");

  auto fixed = ParseEndpoint("ssl://h:8529", true);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->scheme, "https");
  // Without the fixup the transport scheme is kept, as the parser accepts any well-formed scheme.
  auto unfixed = ParseEndpoint("ssl://h:8529", false);
  ASSERT_TRUE(unfixed);
  EXPECT_EQ(unfixed->scheme, "ssl");
  EXPECT_EQ(ParseEndpoint("tcp://h:1", true)->String(), "http://h:1");

  auto stripped = ParseEndpoint("http://h:1/path?q=1#frag", false);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->String(), "http://h:1");

  // A port alone makes the host non-empty but leaves the host name empty.
  auto no_host = ParseEndpoint("http://:8529", false);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().Text(), "the endpoint \"http://:8529\" is missing a hostname");

  // The message quotes the endpoint after the rewrite, once from ParseEndpoint and once from the
  // parser's own error.
  auto invalid = ParseEndpoint("tcp://h:x", true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(),
            "the endpoint \"http://h:x\" is invalid: parse \"http://h:x\": invalid port \":x\" after host");
}

}  // namespace
}  // namespace vivodareze::url

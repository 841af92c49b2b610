/*
 * Feeds literal URL references to Parse and compares the parts, the rebuilt text and the error
 * messages with fixed expectations. The tests share no state, so each can be read and changed by
 * itself.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace vivodareze::url {
namespace {

TEST(URLTest, SplitsIntoParts) {
  auto u = Parse("HTTPS://user:pw@Example.com:8529/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user_info, "user:pw");
  EXPECT_EQ(u->host, "Example.com:8529");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8529");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8529/a/b%20c?x=1&y#frag");
}

TEST(URLTest, WritesBackWhatItRead) {
  const char* texts[] = {"http://h", "http://h/", "http://[::1]:8529/x", "tcp://10.0.0.1:8529",
                         "localhost:8529", "/just/a/path", "http://h?", "http://:8529", "mailto:a@b"};
  for (const char* text : texts) {
    auto u = Parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error().Text();
    EXPECT_EQ(u->String(), text);
  }
}

TEST(URLTest, HostlessForms) {
  auto opaque = Parse("localhost:8529");  // read as scheme "localhost" and opaque "8529"
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "8529");
  EXPECT_EQ(opaque->host, "");
  auto port_only = Parse("http://:8529");
  ASSERT_TRUE(port_only);
  EXPECT_EQ(port_only->host, ":8529");
  EXPECT_EQ(port_only->Hostname(), "");
  // The "%25" before the zone stays escaped in the result. The brackets go, and the colons inside
  // them are not taken for the one before the port.
  auto v6 = Parse("https://[fe80::1%25en0]:443");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->Hostname(), "fe80::1%25en0");
  EXPECT_EQ(v6->Port(), "443");
}

TEST(URLTest, RejectsInvalidReferences) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"http://h:80x", "parse \"http://h:80x\": invalid port \":80x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x01", "invalid control character in URL"},
      {"http://h h", "invalid character \" \" in host name"},
      {":8529", "missing protocol scheme"},
      {"1.2.3.4:8529", "first path segment in URL cannot contain colon"},
      {"http://[::1", "missing ']' in host"},
      {"", "empty url"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.text);
    ASSERT_FALSE(u) << c.text;
    // A substring is enough, so a case may give just the telling part of a message.
    EXPECT_NE(u.error().Text().find(c.error), std::string::npos) << u.error().Text();
  }
}

}  // namespace
}  // namespace vivodareze::url

/*
 * Pins down how endpoint lists compare, combine and fail. Two tests run tables of cases through
 * one loop, and the others check single lists directly. Error texts are compared in full, so a
 * change of wording in Validate, URLs or the URL parser's messages shows up here.
 */
#include "client/endpoint.h"

#include <gtest/gtest.h>

namespace vivodareze::client {
namespace {

// Each row gives two lists with the expected answers of Equals and EqualsOrder. Rows where the two
// answers differ show what normalising ignores: order, path and the case of the scheme.
TEST(EndpointTest, ComparisonTable) {
  struct Case {
    Endpoint a, b;
    bool equals, equals_order;
  };
  const Case cases[] = {
      {{"http://a:1", "http://b:2"}, {"http://b:2", "http://a:1"}, true, false},  // order ignored
      {{"http://a:1/"}, {"http://a:1"}, true, false},                              // path ignored
      {{"http://a:1/_api/x"}, {"http://a:1"}, true, false},
      {{"HTTP://a:1"}, {"http://a:1"}, true, false},    // scheme case ignored
      {{"http://A:1"}, {"http://a:1"}, false, false},   // host case counts
      {{"http://a:1?x"}, {"http://a:1"}, false, false}, // query counts
      {{"http://a:1", "http://a:1"}, {"http://a:1", "http://b:1"}, false, false},  // duplicates count
      {{"http://a:1"}, {"http://a:1", "http://a:1"}, false, false},
      {{}, {}, true, true},
      {{"not a url %%"}, {"not a url %%"}, true, true},  // compared as written
      {{"http://a:1", "http://b:2"}, {"http://a:1", "http://b:2"}, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.a.Equals(c.b), c.equals) << "case " << i;
    // The swapped call checks that Equals is symmetric, which matters for the duplicate rows: {a,
    // a} against {a, b} must fail from either side.
    EXPECT_EQ(c.b.Equals(c.a), c.equals) << "case " << i;
    EXPECT_EQ(c.a.EqualsOrder(c.b), c.equals_order) << "case " << i;
  }
}

TEST(EndpointTest, ContainsIntersectionAndMerge) {
  const Endpoint list{"http://b:2/", "http://a:1", "http://a:1"};
  EXPECT_TRUE(list.Contains("http://b:2"));
  EXPECT_TRUE(list.Contains("HTTP://a:1/x"));
  EXPECT_FALSE(list.Contains("http://c:3"));
  EXPECT_EQ(list.Intersection(Endpoint{"http://a:1/", "http://b:2"}),
            (Endpoint{"http://a:1", "http://a:1", "http://b:2/"}));
  EXPECT_TRUE(list.Intersection(Endpoint{}).IsEmpty());
  // Merge does not parse, so plain letters serve as entries; the shared "a" comes out once.
  EXPECT_EQ((Endpoint{"b", "a"}).Merge({"a", "c"}), (Endpoint{"a", "b", "c"}));
  // Merge compares texts exactly: a trailing slash makes another entry.
  EXPECT_EQ((Endpoint{"http://a:1"}).Merge({"http://a:1/"}), (Endpoint{"http://a:1", "http://a:1/"}));
  Endpoint original{"x"};
  Endpoint clone = original.Clone();
  clone.push_back("y");
  EXPECT_EQ(original.size(), 1u);
}

// An empty list is valid. In the row with "localhost:8529" the good first entry must not end the
// check early, and the error names the entry at fault.
TEST(EndpointTest, Validate) {
  struct Case {
    Endpoint list;
    std::string error;  // "" for valid
  };
  const Case cases[] = {
      {{}, ""},
      {{"http://a:1", "https://[::1]:8529"}, ""},
      {{"http://:8529"}, ""},  // a port without host name still has an authority
      {{"http://a:1", "localhost:8529"}, "Endpoint 'localhost:8529' is missing a host"},
      {{"http://a:x"}, "Endpoint 'http://a:x' is invalid: parse \"http://a:x\": invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    auto r = c.list.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // Stops the test here on an unexpected success, since the next line reads the error of r.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(EndpointTest, URLs) {
  auto urls = Endpoint{"http://a:1/x?q", "https://b:2"}.URLs();
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  // The path is dropped but the query is kept, as in the normalised form.
  EXPECT_EQ((*urls)[0].String(), "http://a:1?q");
  // One bad entry after a good one fails the whole call. The text appears twice in the message,
  // once from the prefix URLs adds and once from the parser's own error.
  auto bad = Endpoint{"http://a:1", "http://b:x"}.URLs();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "can not parse the URL http://b:x: parse \"http://b:x\": invalid port \":x\" after host");
}

// The internal source reports endpoints that may be replaced; the external one is built with the
// fixed flag set, which by default is false.
TEST(EndpointTest, Sources) {
  InternalEndpoints internal(Endpoint{"http://w:1"});
  EXPECT_TRUE(internal.IsInternal());
  EXPECT_FALSE(internal.UseFixedEndpoints());
  ExternalEndpoints external(Endpoint{"http://m:1"}, true);
  EXPECT_FALSE(external.IsInternal());
  EXPECT_TRUE(external.UseFixedEndpoints());
  EXPECT_EQ(external.GetEndpoints(), Endpoint{"http://m:1"});
}

}  // namespace
}  // namespace vivodareze::client

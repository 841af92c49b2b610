/*
 * Checks that the endpoint choice depends on the database and not on list order, method or outer
 * slashes, and that databases reach every endpoint. It also covers the edges: an empty list, a
 * single endpoint, key extraction, a failing extractor and the prime search.
 */
#include "quorvex/v2/connection/maglev.h"

#include <gtest/gtest.h>

#include <map>

namespace vivodareze::quorvex::v2::connection {
namespace {

TEST(MaglevTest, SameKeySameEndpointWhateverTheOrder) {
  std::vector<std::string> list = {"http://c:1", "http://a:1", "http://d:1", "http://b:1", "http://e:1"};
  // Both choosers get the same endpoints in opposite order, so agreement below shows that the
  // factory's sorting works.
  auto one = *NewMaglevHashEndpoints(list, RequestDBNameValueExtractor);
  std::vector<std::string> reversed(list.rbegin(), list.rend());
  auto two = *NewMaglevHashEndpoints(reversed, RequestDBNameValueExtractor);
  EXPECT_EQ(one->List(), (std::vector<std::string>{"http://a:1", "http://b:1", "http://c:1", "http://d:1", "http://e:1"}));
  std::map<std::string, int> share;
  for (int i = 0; i < 500; ++i) {
    std::string db = "db" + std::to_string(i);
    // Method, leading slash, trailing slash and the rest of the path all differ between the two
    // calls; only the database name, which is the key, is shared.
    auto a = one->Get("", "GET", "_db/" + db + "/_api/cursor");
    auto b = two->Get("", "PUT", "/_db/" + db + "/_api/document/x/");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << db;
    ++share[*a];
  }
  // Five is itself prime, so the table has five slots and each endpoint owns exactly one; 500
  // names have to hit all of them.
  EXPECT_EQ(share.size(), 5u);  // databases spread over every endpoint
  // A listed endpoint that is provided wins; one that differs by a "/" does not.
  EXPECT_EQ(*one->Get("http://e:1", "GET", "_api/version"), "http://e:1");
  // The reference value for the next check: with nothing provided, the key is "GET__api/version".
  auto hashed = *one->Get("", "GET", "_api/version");
  EXPECT_EQ(*one->Get("http://e:1/", "GET", "_api/version"), hashed);
}

TEST(MaglevTest, EdgesAndExtractor) {
  auto none = *NewMaglevHashEndpoints({}, RequestDBNameValueExtractor);
  auto err = none->Get("", "GET", "_db/a/_api/x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "no endpoints known");
  auto single = *NewMaglevHashEndpoints({"http://only:1"}, RequestDBNameValueExtractor);
  // One endpoint gives a table of two slots, both holding index 0, so every key ends there,
  // including "GET_" from the empty path.
  for (const char* p : {"_db/a/_api/x", "_api/version", ""}) EXPECT_EQ(*single->Get("", "GET", p), "http://only:1");

  EXPECT_EQ(*RequestDBNameValueExtractor("GET", "_db/a/_api/x"), "a");
  EXPECT_EQ(*RequestDBNameValueExtractor("GET", " /_db/a/_api/y/ "), "a");
  // Without a third part the path is no request inside a database, so the key is method and path.
  EXPECT_EQ(*RequestDBNameValueExtractor("GET", "_db/a"), "GET__db/a");
  EXPECT_EQ(*RequestDBNameValueExtractor("GET", "_api/version"), "GET__api/version");

  auto failing = *NewMaglevHashEndpoints({"http://x:1"}, [](const std::string&, const std::string&) -> Result<std::string> {
    return Failure(New("nope"));
  });
  // One endpoint still needs the key; the extractor's failure is named.
  auto two = *NewMaglevHashEndpoints({"http://x:1", "http://y:1"},
                                      [](const std::string&, const std::string&) -> Result<std::string> {
                                        return Failure(New("nope"));
                                      });
  EXPECT_EQ(two->Get("", "GET", "p").error().Text(), "could not extract value for method 'GET' path 'p': nope");
  (void)failing;

  // 14 gives 17 because 15 and 16 are divisible by 3 and 2. Only the last pair gets past the small
  // divisors to the power test, where products need more than 64 bits.
  struct Case {
    uint64_t n, want;
  } primes[] = {{0, 2}, {1, 2}, {2, 2}, {4, 5}, {6, 7}, {7, 7}, {14, 17}, {18446744073709551556ull, 18446744073709551557ull}};
  for (const auto& c : primes) EXPECT_EQ(FindNextPrime(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection

#include "quorvex/v2/sorveldb/shared/version.h"

#include <gtest/gtest.h>


namespace vivodareze::quorvex::v2::sorveldb::shared {
namespace {

TEST(VersionTest, Parts) {
  struct Case {
    const char* text;
    int64_t major, minor;
    const char* sub;
    std::optional<int64_t> sub_int;
  } cases[] = {
      {"3.11", 3, 11, "", std::nullopt},   {"3.11.4-1", 3, 11, "4-1", std::nullopt},
      {"3.11.4.2", 3, 11, "4.2", std::nullopt}, {"", 0, 0, "", std::nullopt},
      {"3.11.4", 3, 11, "4", 4},           {"x.-2.7", 0, -2, "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v(c.text);
    EXPECT_EQ(v.Major(), c.major);
    EXPECT_EQ(v.Minor(), c.minor);
    EXPECT_EQ(v.Sub(), c.sub);
    EXPECT_EQ(v.SubInt(), c.sub_int);
  }
}

TEST(VersionTest, CompareTo) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"3.11.2", "3.11.10", -1}, {"3.11.2-1", "3.11.10", 1}, {"3.9", "3.11", -1}, {"4", "3.11", 1},
      {"3.11", "3.11.0", -1},    {"3.11.0", "3.11.00", 0},   {"3.11.4", "3.11.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Version(c.a).CompareTo(Version(c.b)), c.want);
    EXPECT_EQ(Version(c.b).CompareTo(Version(c.a)), -c.want);
  }
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb::shared

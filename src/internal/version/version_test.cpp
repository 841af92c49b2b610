#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace vivodareze::internal::version {
namespace {

TEST(Version, ExtractSyncVersion) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"", ""},
      {"dev", "dev"},
      {"1.7.3", "1.7.3"},
      {"4.1.0+sync1.7.3", "1.7.3"},
      {"v4.1.0-rc.1+sync2.0.0", "2.0.0"},
      {"4.1.0+build.5.sync", "4.1.0+build.5.sync"},  // no "+sync"
      {"4.1.0+syncx", "x"},
      {"4.1.0+abc+sync1", "4.1.0+abc+sync1"},  // not a semantic version
      {"4.1+sync1.2.3", "4.1+sync1.2.3"},
      {"04.1.0+sync1.2.3", "04.1.0+sync1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSyncVersionFrom(c.version), c.want) << c.version;
  EXPECT_EQ(ExtractSyncVersion(), ExtractSyncVersionFrom(ProjectVersion()));
  EXPECT_FALSE(ProjectVersion().empty());
  // The version line's build field is filled even outside a checkout.
  EXPECT_FALSE(ProjectBuild().empty());
  EXPECT_EQ(ProjectBuild().find_first_of(" \t\n"), std::string::npos) << ProjectBuild();
}

}  // namespace
}  // namespace vivodareze::internal::version

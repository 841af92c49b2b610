/*
 * Checks ProgramVersionOf on a table of version texts with the fixed build "abc", and the host and
 * port text made by ListenAddress.
 */
#include "pkg/cmd/program_version.h"

#include <gtest/gtest.h>

#include "pkg/cmd/listen_address.h"

namespace vivodareze::cmd {
namespace {

TEST(ProgramVersionOf, BuildJoinsTheMetadataAndAnythingElseIsADevelopmentVersion) {
  struct Case {
    const char* sync_version;
    const char* want;
  };
  // The last three rows are near misses: "1.7" has no patch, "01.7.3" has a leading zero and
  // "1.7.3+" has empty metadata.
  const Case cases[] = {
      {"1.7.3", "1.7.3+abc"},
      {"v1.7.3", "1.7.3+abc"},
      {"1.7.3-rc.1", "1.7.3-rc.1+abc"},
      {"1.7.3-rc.1+linux.amd64", "1.7.3-rc.1+linux.amd64-abc"},
      {"dev", "0.0.0-dev+abc"},
      {"", "0.0.0-dev+abc"},
      {"1.7", "0.0.0-dev+abc"},
      {"01.7.3", "0.0.0-dev+abc"},
      {"1.7.3+", "0.0.0-dev+abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramVersionOf(c.sync_version, "abc"), c.want) << c.sync_version;
  }
}

TEST(ListenAddress, AnIPv6HostIsBracketed) {
  EXPECT_EQ(ListenAddress("0.0.0.0", 8629), "0.0.0.0:8629");
  EXPECT_EQ(ListenAddress("::1", 9000), "[::1]:9000");
  EXPECT_EQ(ListenAddress("::", 8729), "[::]:8729");
  EXPECT_EQ(ListenAddress("", 8629), ":8629");
}

}  // namespace
}  // namespace vivodareze::cmd

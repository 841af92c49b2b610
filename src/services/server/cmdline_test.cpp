/*
 * Runs RedactSecretFlags over whole command lines and compares the complete result, so a change to
 * a harmless argument fails as well.
 */
#include "services/server/cmdline.h"

#include <gtest/gtest.h>

namespace vivodareze::services::server {
namespace {

// Joins with NUL and adds none at the end. The separator depends on out being non-empty, so an
// empty first argument would leave no trace.
std::string Args(std::initializer_list<std::string_view> args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += '\0';
    out += a;
  }
  return out;
}

TEST(RedactSecretFlags, HidesTheValuesOfSecretFlagsOnly) {
  // "p=w" shows that the cut is at the first "=". "--token=" followed by "x" shows that an empty
  // value is masked too and does not make the next argument secret.
  struct Case {
    std::string in, out;
  } cases[] = {
      {Args({"vivodareze", "run", "master", "--monitoring.token=abc", "--server.port=8629"}),
       Args({"vivodareze", "run", "master", "--monitoring.token=***", "--server.port=8629"})},
      {Args({"vivodareze", "--monitoring.token", "abc", "--server.port", "8629"}),
       Args({"vivodareze", "--monitoring.token", "***", "--server.port", "8629"})},
      {Args({"vivodareze", "-auth.password=p=w", "--Keystore-Password", "pw", "--master.jwt-secret=/etc/s"}),
       Args({"vivodareze", "-auth.password=***", "--Keystore-Password", "***", "--master.jwt-secret=***"})},
      // After "--" nothing is a flag; a secret flag at the end has no value.
      {Args({"vivodareze", "--", "--token=x"}), Args({"vivodareze", "--", "--token=x"})},
      {Args({"vivodareze", "--auth.token"}), Args({"vivodareze", "--auth.token"})},
      {Args({"vivodareze", "--token=", "x"}), Args({"vivodareze", "--token=***", "x"})},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecretFlags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vivodareze::services::server

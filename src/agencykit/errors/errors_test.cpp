/*
 * Checks that Newf fills its placeholders in order, that an added message goes in front of the
 * text while Cause still finds the first error, and that wrapping an empty error stays empty.
 */
#include "agencykit/errors/errors.h"

#include <gtest/gtest.h>

namespace vivodareze::agencykit::errors {
namespace {

TEST(AgencykitErrors, NewfFormatsAndWrappersKeepTheCause) {
  Error e = Newf("key {} not found in {} entries", "/vivodareze/Sync", 3);
  EXPECT_EQ(e.Text(), "key /vivodareze/Sync not found in 3 entries");
  Error wrapped = WithStack(WithMessagef(e, "read {}", "agency"));
  EXPECT_EQ(wrapped.Text(), "read agency: key /vivodareze/Sync not found in 3 entries");
  EXPECT_EQ(Cause(wrapped), e);
  EXPECT_FALSE(WithMessage(Error(), "x"));
}

}  // namespace
}  // namespace vivodareze::agencykit::errors

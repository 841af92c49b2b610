/*
 * Runs Catching over a table of callables that return or throw, and compares the error text with
 * the expected one.
 */
#include "platform/runtime/catching.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vivodareze {
namespace {

// What the call answers, thrown or returned, for each kind of ending.
TEST(Catching, AnswersTheResultOrTheExceptionAsAnError) {
  struct Case {
    const char* name;
    std::function<Result<void>()> fn;
    const char* error;  // nullptr: success
  };
  // "refused" must come back without the "cleanup" prefix: a returned error passes through
  // unchanged, and what is added only for exceptions.
  const Case cases[] = {
      {"success", [] { return Ok(); }, nullptr},
      {"error returned", [] { return Failure(New("refused")); }, "refused"},
      {"std::exception", []() -> Result<void> { throw std::runtime_error("boom"); },
       "cleanup ended by an exception: boom"},
      {"other exception", []() -> Result<void> { throw 7; }, "cleanup ended by an exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = Catching("cleanup", c.fn);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // Stops the test here on success, since the next line reads the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vivodareze

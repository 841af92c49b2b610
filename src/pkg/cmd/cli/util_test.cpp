/*
 * Checks the exit rule and the error texts, the boolean environment reader and the fatal file
 * reader. The exit rule and the environment reader are table-driven, and a failing case prints its
 * input. The environment and file tests use a process variable and a temporary file, which they
 * remove again.
 */
#include "pkg/cmd/cli/util.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/cmd/cli/utils.h"

namespace vivodareze::cmd::cli {
namespace {

TEST(ExitStatus, FollowsTheInnermostCause) {
  struct Case {
    Error err;
    int want;
  };
  // The 5 must be found beneath two layers of context; 0 and -3 are not above 0 and so give 1.
  std::vector<Case> cases = {
      {Error(), 0},
      {New("boom"), 1},
      {NewErrorExitStatus(5), 5},
      {Wrap(WithMessage(NewErrorExitStatus(5, "not in sync"), "check failed"), "outer"), 5},
      {NewErrorExitStatus(0), 1},
      {NewErrorExitStatus(-3), 1},
      {WithMessage(New("inner"), "outer"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusOf(c.err), c.want) << c.err.Text();
}

TEST(ExitStatus, Text) {
  EXPECT_EQ(NewErrorExitStatus(7).Text(), "error status code 7");
  EXPECT_EQ(NewErrorExitStatus(7, "collections differ").Text(), "collections differ");
}

TEST(GetBoolEnvVar, SpellingsAndDefaults) {
  struct Case {
    const char* value;  // null: unset
    bool def;
    bool want;
  };
  // "yes" is not an accepted spelling, so it is paired with both defaults to show that the default
  // comes back.
  std::vector<Case> cases = {
      {"1", false, true}, {"True", false, true}, {"T", false, true},     {"0", true, false},
      {"FALSE", true, false}, {"yes", false, false}, {"yes", true, true}, {"", true, true},
      {nullptr, true, true},  {nullptr, false, false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VZ_TEST_BOOL", c.value, 1);
    } else {
      ::unsetenv("VZ_TEST_BOOL");
    }
    EXPECT_EQ(GetBoolEnvVar("VZ_TEST_BOOL", c.def), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VZ_TEST_BOOL");
}

TEST(MustReadFile, ReturnsTheContentUnchangedOrEndsTheProcess) {
  std::string path = ::testing::TempDir() + "/vz_mustread.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  // The leading spaces and the newline would expose any trimming.
  std::fputs("  secret\n", f);
  std::fclose(f);
  log::Logger discard;
  EXPECT_EQ(MustReadFile(discard, path, "master.cacert"), "  secret\n");
  std::remove(path.c_str());

  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test. The file is
  // already removed, which makes the second call fail at open.
  EXPECT_EXIT(MustReadFile(discard, "", "master.cacert"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(MustReadFile(discard, path, "master.cacert"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vivodareze::cmd::cli

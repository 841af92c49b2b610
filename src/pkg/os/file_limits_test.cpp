/*
 * Checks the raising on the test process itself, from a soft limit of 32 to 48, then to the hard
 * limit, then with a request too low to change anything.
 */
#include "pkg/os/file_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vivodareze::os {
namespace {

// Puts the process-wide limits back on scope exit, also when an assertion returns early, so that
// tests run later in this process are not affected.
struct LimitGuard {
  rlimit saved{};
  LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

log::Logger Capture(const std::shared_ptr<log::MemoryWriter>& w) {
  log::LoggerOptions o;
  o.outputs.push_back({log::Format::kJSON, false, w});
  return log::Logger(o);
}

TEST(FileLimits, RaisesSoftLimitTowardDesiredButNotBeyondHard) {
  LimitGuard guard;
  rlimit lim = guard.saved;
  // With an unlimited hard limit the request for UINT64_MAX would have no finite value to stop at;
  // at least 64 leaves room for both 32 and 48.
  ASSERT_NE(lim.rlim_max, RLIM_INFINITY);
  ASSERT_GE(lim.rlim_max, 64u);
  lim.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  auto w = std::make_shared<log::MemoryWriter>();
  ShowAndIncreaseFileLimits(Capture(w), 48);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 48u);
  EXPECT_NE(w->Text().find("\"message\":\"RLimit\""), std::string::npos);
  EXPECT_NE(w->Text().find("RLimit raised"), std::string::npos);

  ShowAndIncreaseFileLimits(Capture(w), UINT64_MAX);
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);

  // A desired limit below the current one lowers nothing.
  ShowAndIncreaseFileLimits(Capture(w), 10);
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
}

}  // namespace
}  // namespace vivodareze::os

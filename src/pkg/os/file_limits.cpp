/*
 * Logs the process's open-file limit and raises the soft value to the smaller of the wanted and
 * the hard limit; a failed system call is only logged, and the process keeps the limits it has.
 */
#include "pkg/os/file_limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace vivodareze::os {
namespace {

// Unlimited becomes the largest count, so plain comparisons rank it above the finite limits.
uint64_t AsCount(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

void ShowAndIncreaseFileLimits(const log::Logger& log, uint64_t desiredLimit) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn().Err(MakeError<SystemError>(errno)).Msg("Failed to get RLimit");
    return;
  }
  uint64_t soft = AsCount(lim.rlim_cur), hard = AsCount(lim.rlim_max);
  log.Info().Uint("current", soft).Uint("max", hard).Msg("RLimit");
  uint64_t target = desiredLimit < hard ? desiredLimit : hard;
  if (soft >= target) return;
  // setrlimit sets both values, so the hard limit just read is passed back unchanged.
  rlimit raised = lim;
  raised.rlim_cur = target == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    log.Warn().Err(MakeError<SystemError>(errno)).Uint("desired", target).Msg("Failed to raise RLimit");
    return;
  }
  log.Info().Uint("current", target).Uint("max", hard).Msg("RLimit raised");
}

}  // namespace vivodareze::os

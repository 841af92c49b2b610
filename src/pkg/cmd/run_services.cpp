/*
 * Joins the services on a helper thread, so that the calling thread can react to the first failure
 * and limit the wait that follows it.
 */
#include "pkg/cmd/run_services.h"

#include <thread>

#include "pkg/errors/errors.h"

namespace vivodareze::cmd {

void RunServices(BaseCommand& command, const RunContext& run, const char* failure,
                 const std::function<void(const Context& ctx, ServiceGroup& group)>& start, Clock& clock) {
  Result<void> result = Ok();
  {
    ServiceGroup group(run.ctx);
    start(group.context(), group);
    Event joined;
    // Declared after the group, the thread is joined before the group is destroyed, and result is
    // complete once the block ends.
    std::jthread waiter([&] {
      result = group.Wait();
      joined.Fire();
    });
    EventCase ended(joined);
    EventCase failed(group.Failed());
    if (WaitAny({&ended, &failed}) == 1) {
      EventCase ended_later(joined);
      TimerCase grace(clock, kStopAfterFailure);
      if (WaitAny({&ended_later, &grace}) == 1) {
        command.Log()
            .Warn()
            .Dur("waited", kStopAfterFailure)
            .Msg("A service failed and the others have not ended yet; ending without them");
        // Removed first, because Fatal ends the process.
        command.RemoveLockFile();
        command.Log().Fatal().Err(group.FirstFailure()).Msg(failure);
      }
    }
  }
  if (!result && !errors::IsContextCanceled(result.error())) {
    command.RemoveLockFile();
    command.Log().Fatal().Err(result.error()).Msg(failure);
  }
  run.cancel();
}

}  // namespace vivodareze::cmd

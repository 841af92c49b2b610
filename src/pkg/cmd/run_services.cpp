#include "pkg/cmd/run_services.h"

#include "pkg/errors/errors.h"

namespace vivodareze::cmd {

void RunServices(BaseCommand& command, const RunContext& run, const char* failure,
                 const std::function<void(const Context& ctx, TaskGroup& group)>& start) {
  Result<void> result = Ok();
  {
    TaskGroup group(run.ctx);
    start(group.context(), group);
    result = group.Wait();
  }
  if (!result && !errors::IsContextCanceled(result.error())) {
    command.RemoveLockFile();
    command.Log().Fatal().Err(result.error()).Msg(failure);
  }
  run.cancel();
}

}  // namespace vivodareze::cmd

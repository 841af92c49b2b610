// `set message timeout <duration>`: the longest time a task channel may stay
// without a message before its task restarts.
#include "client/client_master_api.h"
#include "cmd/vivodareze/master_connection.h"
#include "cmd/vivodareze/operator.h"
#include "pkg/spinner/run.h"

namespace vivodareze::cmd::vivodareze {

namespace {

constexpr Duration kSetTimeoutRetry = seconds(30);

struct setMessageTimeoutOptions {
  masterConnectionOptions conn;
};

Result<void> cmdSetMessageTimeoutRun(const Operator& op, const setMessageTimeoutOptions& o,
                                     const std::vector<std::string>& args) {
  if (args.size() != 1) op.log().Fatal().Msg("Expected timeout argument");
  auto timeout = cmd::cli::ParseDuration(args[0]);
  if (!timeout) op.log().Fatal().Err(timeout.error()).Msg("Invalid timeout argument");
  auto c = o.conn.mustCreateMasterClient(op.log());
  auto r = spinner::RetryWithSpinner(
      [&]() -> Result<void> {
        Context ctx = op.Background();
        VZ_TRY(c->SynchronizeMasterEndpoints(ctx));
        return c->Master().SetMessageTimeout(ctx, *timeout);
      },
      kSetTimeoutRetry, [] { return std::string("Setting message timeout"); }, op.console());
  if (!r) op.log().Fatal().Err(r.error()).Msg("Setting message timeout failed");
  op.Println("Message timeout has been updated.");
  return Ok();
}

}  // namespace

void AddSetCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  auto o = std::make_shared<setMessageTimeoutOptions>();
  cmd::cli::Command& set = root.AddCommand("set", "");
  cmd::cli::Command& message = set.AddCommand("message", "");
  cmd::cli::Command& timeout = message.AddCommand(
      "timeout", "Configure maximum time between messages in task channels",
      "Configure maximum time between messages in task channels.\n"
      "When no message has been received after this timeout, the task will restart.\n"
      "\n"
      "This timeout is typically raised when doing planned network maintenance.");
  timeout.SetRun([op, o](cmd::cli::Command&, const std::vector<std::string>& args) {
    return cmdSetMessageTimeoutRun(*op, *o, args);
  });
  o->conn.ConfigureFlags(timeout.Flags());
}

}  // namespace vivodareze::cmd::vivodareze

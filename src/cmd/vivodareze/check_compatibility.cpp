// `check compatibility`: whether the local masters could take a
// synchronization from the given source.
#include "cmd/vivodareze/check.h"
#include "cmd/vivodareze/operator.h"
#include "cmd/vivodareze/synchronization.h"

namespace vivodareze::cmd::vivodareze {

namespace {

Result<void> cmdCheckCompatibilityRun(const Operator& op, const configureSyncOptions& o) {
  auto c = o.conn.mustCreateMasterClient(op.log());
  client::SynchronizationRequest request = mustMakeSynchronizationRequest(o, op);
  SignalScope signals;
  auto compatibility = getCompatibility(signals.ctx(), *c, request, op);
  if (!compatibility) op.log().Fatal().Err(compatibility.error()).Msg("getting compatibility failed");
  if (!compatibility->IsCompatible(o.force)) {
    printCompatibility(*compatibility, op);
    op.Println("Synchronization is not possible.");
  } else {
    op.Println("Synchronization is possible.");
  }
  return Ok();
}

}  // namespace

void AddCheckCompatibilityCommand(cli::Command& check, const std::shared_ptr<const Operator>& op) {
  auto o = std::make_shared<configureSyncOptions>();
  cli::Command& compatibility = check.AddCommand("compatibility", "Check configuration compatibility between 2 clusters");
  compatibility.SetRun(
      [op, o](cli::Command&, const std::vector<std::string>&) { return cmdCheckCompatibilityRun(*op, *o); });
  o->ConfigureFlags(compatibility.Flags());
  // Forced unless told otherwise, as `configure sync` is; the help shows no
  // default, as for a flag that is off.
  compatibility.Flags().Lookup("force")->SetDefaultText("");
}

}  // namespace vivodareze::cmd::vivodareze

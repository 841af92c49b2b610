#include "cmd/vivodareze/synchronization.h"

#include <fmt/format.h>

#include <type_traits>

#include "certificates/keyfile.h"
#include "client/client_master_api.h"
#include "client/status_error.h"
#include "cmd/vivodareze/barrier.h"
#include "cmd/vivodareze/program.h"
#include "pkg/cmd/cli/util.h"
#include "pkg/retry/retry.h"
#include "pkg/spinner/run.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// Each call of the cancellation and of its wait.
constexpr Duration kCallTimeout = seconds(30);
// `stop sync` without --timeout: how long the cancellation may take.
constexpr Duration kStopDeadline = seconds(120);
constexpr Duration kAbortOutgoingTimeout = minutes(6);

struct stopSyncOptions {
  bool ensureInSync = true;
  bool targetServerReadonly = false;
  bool sourceServerReadonly = false;
  Duration timeout{};
  masterConnectionOptions conn;
};

struct abortSyncOptions {
  Duration timeout = seconds(60);
  bool targetServerReadonly = false;
  bool sourceServerReadonly = false;
  masterConnectionOptions conn;
};

struct abortOutgoingSyncOptions {
  std::string target;
  masterConnectionOptions conn;
};

quorvex::v2::sorveldb::shared::ServerMode ReadOnlyIf(bool set) { return set ? quorvex::v2::sorveldb::shared::ServerModeReadOnly : quorvex::v2::sorveldb::shared::ServerMode(); }

// The endpoint refresh of every step, under its own time-out.
Result<void> RefreshEndpoints(const Context& ctx, client::API& c) {
  CancelScope call(WithTimeout(ctx, kCallTimeout));
  if (auto r = c.SynchronizeMasterEndpoints(call.ctx()); !r) {
    return Failure(WithMessage(r.error(), "SynchronizeMasterEndpoints failed"));
  }
  return Ok();
}

// Whether the status shows the synchronization gone (a retried error while
// it is cancelling, a permanent one for any other status).
Result<void> CheckDisabled(const client::SyncInfo& info) {
  const std::string& status = info.Status.value;
  if (info.Outgoing.empty() && info.ShardsCount <= 0 && info.Status.IsInactiveOrEmpty()) {
    if (!info.Source.empty()) return Failure(New("target DC is still configured with the endpoint set to a source DC"));
    return Ok();
  }
  Error err = Errorf("target DC is in \"{}\" status", status);
  if (status == client::SyncStatusCancelling.value) return Failure(err);
  return Failure(retry::Permanent(WithMessage(err, "unexpected synchronization status")));
}

// The source still holds the outgoing synchronization: the command that
// cleans it up.
void PrintAbortOutgoing(const client::CancelSynchronizationResponse& cancel, const Operator& op) {
  op.Println("Synchronization aborted.");
  op.Println("");
  op.Println("You must cleanup the source VivodaReze master by issuing the following command:");
  op.Println("");
  op.Println(fmt::format(
      "  {} abort outgoing sync --master.endpoint={} --target={} <your authentication arguments here>", kProjectName,
      fmt::join(cancel.Source, ","), cancel.ClusterID));
}

// Cancels the incoming synchronization and waits until it is disabled; ends
// the process on failure.
void cancelSync(const Context& ctx, client::API& c, const client::CancelSynchronizationRequest& request,
                const Operator& op) {
  client::CancelSynchronizationResponse answer;
  auto cancelled = spinner::RetryWithSpinnerAndContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        VZ_TRY(RefreshEndpoints(attempt, c));
        CancelScope call(WithTimeout(attempt, kCallTimeout));
        auto r = c.Master().CancelSynchronization(call.ctx(), request);
        if (!r) return Failure(WithMessage(r.error(), "CancelSynchronization failed"));
        answer = std::move(*r);
        return Ok();
      },
      [&] { return std::string(request.Force ? "Aborting synchronization" : "Stopping synchronization"); },
      op.console());
  if (!cancelled && client::IsStatusErrorWithCode(cancelled.error(), 412)) {
    op.Println("Synchronization was not configured.");
    return;
  }
  if (!cancelled) op.log().Fatal().Err(cancelled.error()).Msg("Cancellation request failed");

  op.Println("Synchronization is being stopped.");
  if (answer.Cancelling) op.Println("Cancellation is launched when cancellation is being stopped");

  bool cancellation_aborted = false;
  auto waited = spinner::RetryWithSpinnerAndContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        VZ_TRY(RefreshEndpoints(attempt, c));
        CancelScope call(WithTimeout(attempt, kCallTimeout));
        auto info = c.Master().Status(call.ctx(), client::GetSyncStatusDetailsShort);
        if (!info) return Failure(WithMessage(info.error(), "Status failed"));
        VZ_TRY(CheckDisabled(*info));
        cancellation_aborted = info->CancellationAborted;
        return Ok();
      },
      [] { return std::string("Waiting for synchronization to be disabled"); }, op.console());
  if (!waited) op.log().Fatal().Err(waited.error()).Msg("Checking synchronization status failed");
  // Printed once the display has ended, so that it stands in one block.
  if (cancellation_aborted) PrintAbortOutgoing(answer, op);
  op.Println("Synchronization is stopped.");
}

Result<void> cmdConfigureSyncRun(const Operator& op, const configureSyncOptions& o) {
  auto c = o.conn.mustCreateMasterClient(op.log());
  client::SynchronizationRequest request = mustMakeSynchronizationRequest(o, op);

  SignalScope signals;
  auto compatibility = getCompatibility(signals.ctx(), *c, request, op);
  if (!compatibility) op.log().Fatal().Err(compatibility.error()).Msg("getting compatibility failed");
  if (!compatibility->IsCompatible(o.force)) {
    printCompatibility(*compatibility, op);
    op.log().Fatal().Msg("Synchronization not possible");
  }

  auto configured = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        if (auto r = c->SynchronizeMasterEndpoints(signals.ctx()); !r) {
          return Failure(WithMessage(r.error(), "SynchronizeMasterEndpoints failed"));
        }
        if (auto r = c->Master().Synchronize(signals.ctx(), request); !r) {
          return Failure(WithMessage(r.error(), "Synchronize failed"));
        }
        return Ok();
      },
      [] { return std::string("Configuring synchronization"); }, op.console());
  if (!configured) op.log().Fatal().Err(configured.error()).Msg("Synchronization request failed");
  op.Println("Synchronization activated.");
  return Ok();
}

Result<void> cmdStopSyncRun(const Operator& op, const stopSyncOptions& o) {
  if (o.sourceServerReadonly && !o.ensureInSync) {
    op.log().Fatal().Msg("option --source-server-readonly must be provided with the option --ensure-in-sync");
  }
  auto c = o.conn.mustCreateMasterClient(op.log());
  SignalScope signals;
  // --timeout bounds every step together; without it only the cancellation
  // gets a deadline.
  CancelScope bounded(o.timeout > Duration::zero() ? WithTimeout(signals.ctx(), o.timeout)
                                                   : WithCancel(signals.ctx()));
  if (o.ensureInSync) {
    auto info = c->Master().Status(bounded.ctx(), client::GetSyncStatusDetailsShort);
    if (!info) op.log().Fatal().Err(info.error()).Msg("failed to get status");
    if (info->Status.Normalize().value == client::SyncStatusInactive.value) {
      op.log().Info().Msg("synchronization is already inactive");
      return Ok();
    }
    if (info->Status.value != client::SyncStatusCancelling.value) {
      // The barrier stays: the finished cancellation ends it, and after a
      // failure `barrier unlock` does.
      InSyncOutcome r = CheckIfInSync(bounded.ctx(), *c, op);
      if (r.err) op.log().Fatal().Err(r.err).Msg("failed to check in-sync status");
    }
  }
  CancelScope deadline(bounded.ctx().Deadline() ? WithCancel(bounded.ctx())
                                                : WithTimeout(bounded.ctx(), kStopDeadline));
  client::CancelSynchronizationRequest request;
  request.TargetServerMode = ReadOnlyIf(o.targetServerReadonly);
  request.SourceServerMode = ReadOnlyIf(o.sourceServerReadonly);
  cancelSync(deadline.ctx(), *c, request, op);
  return Ok();
}

Result<void> cmdAbortSyncRun(const Operator& op, const abortSyncOptions& o) {
  auto c = o.conn.mustCreateMasterClient(op.log());
  client::CancelSynchronizationRequest request;
  request.Force = true;
  request.ForceTimeout = o.timeout;
  request.TargetServerMode = ReadOnlyIf(o.targetServerReadonly);
  request.SourceServerMode = ReadOnlyIf(o.sourceServerReadonly);
  SignalScope signals;
  CancelScope deadline(WithTimeout(signals.ctx(), o.timeout));
  cancelSync(deadline.ctx(), *c, request, op);
  return Ok();
}

Result<void> cmdAbortOutgoingSyncRun(const Operator& op, const abortOutgoingSyncOptions& o) {
  if (o.target.empty()) op.log().Fatal().Msg("Target ID missing. Add --target=<id> option.");
  auto c = o.conn.mustCreateMasterClient(op.log());
  auto r = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        CancelScope call(WithTimeout(op.Background(), kAbortOutgoingTimeout));
        VZ_TRY(c->SynchronizeMasterEndpoints(call.ctx()));
        return c->Master().CancelOutgoingSynchronization(call.ctx(), o.target, quorvex::v2::sorveldb::shared::ServerModeDefault.value);
      },
      [] { return std::string("Aborting outgoing sync"); }, op.console());
  if (!r && client::IsStatusErrorWithCode(r.error(), 412)) {
    op.Println("outgoing synchronization to this target was not configured.");
    return Ok();
  }
  if (!r) op.log().Fatal().Err(r.error()).Msg("Cancellation request failed");
  op.Println("Outgoing synchronization stopped.");
  return Ok();
}

template <class Options>
void SetRun(cmd::cli::Command& cmd, const std::shared_ptr<const Operator>& op,
            const std::type_identity_t<std::shared_ptr<Options>>& o,
            Result<void> (*run)(const Operator&, const Options&)) {
  cmd.SetRun([op, o, run](cmd::cli::Command&, const std::vector<std::string>&) { return run(*op, *o); });
}

}  // namespace

void configureSyncOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  flags.StringList("source.endpoint", &sourceEndpoint, {},
                   "Endpoint of the Sync Masters in the remote cluster to synchronize from");
  flags.String("source.cacert", &sourceCACert, "",
               "File containing TLS CA certificate, used to verify the TLS connection from the remote Sync Master");
  flags.String("master.keyfile", &masterKeyfile, "", "File containing client authentication certificate & private key");
  flags.Bool("force", &force, true,
             "run synchronization forcefully avoiding some minor misconfiguration between source and target clusters");
  conn.ConfigureFlags(flags);
}

client::SynchronizationRequest mustMakeSynchronizationRequest(const configureSyncOptions& o, const Operator& op) {
  client::SynchronizationRequest request;
  request.Source = client::Endpoint(o.sourceEndpoint);
  request.Force = o.force;
  request.Authentication.CACertificate = cmd::cli::MustReadFile(op.log(), o.sourceCACert, "source.cacert");
  auto keyfile = certificates::LoadKeyFile(o.masterKeyfile);
  auto pem = keyfile ? certificates::EncodeToString(*keyfile)
                     : Result<certificates::CertificateAndKey>(Failure(keyfile.error()));
  if (!pem) op.log().Fatal().Err(pem.error()).Msg("Failed to read --master.keyfile");
  request.Authentication.Client.ClientCertificate = pem->Certificate;
  request.Authentication.Client.ClientKey = pem->Key;
  return request;
}

Result<client::SyncCompatibility> getCompatibility(const Context& ctx, client::API& c,
                                                   const client::SynchronizationRequest& request, const Operator& op) {
  client::SyncCompatibility answer;
  auto r = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        if (auto s = c.SynchronizeMasterEndpoints(ctx); !s) {
          return Failure(WithMessage(s.error(), "SynchronizeMasterEndpoints failed"));
        }
        auto compatibility = c.Master().CheckCompatibility(ctx, request);
        if (!compatibility) return Failure(WithMessage(compatibility.error(), "CheckCompatibility failed"));
        answer = std::move(*compatibility);
        return Ok();
      },
      [] { return std::string("Checking synchronization compatibility"); }, op.console());
  if (!r) return Failure(r.error());
  return answer;
}

void printCompatibility(const client::SyncCompatibility& compatibility, const Operator& op) {
  op.Println("");
  if (!compatibility.Errors.empty()) {
    op.Println("Synchronization can not be started because:");
    for (const std::string& e : compatibility.Errors) op.Println(e);
  }
  if (!compatibility.Warnings.empty()) {
    op.Println("Synchronization should not be started because (use --force flag to avoid warnings):");
    for (const std::string& w : compatibility.Warnings) op.Println(w);
  }
  op.Println("");
}

void AddSynchronizationCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  auto configure_opts = std::make_shared<configureSyncOptions>();
  cmd::cli::Command& configure = root.AddCommand("configure", "Configure synchronization");
  cmd::cli::Command& configure_sync = configure.AddCommand("sync", "Configure synchronization");
  SetRun(configure_sync, op, configure_opts, cmdConfigureSyncRun);
  configure_opts->ConfigureFlags(configure_sync.Flags());

  const char* stop_long = "Stop synchronization in a controlled manner.";
  auto stop_opts = std::make_shared<stopSyncOptions>();
  cmd::cli::Command& stop = root.AddCommand("stop", "Stop synchronization", stop_long);
  cmd::cli::Command& stop_sync = stop.AddCommand("sync", "Stop synchronization", stop_long);
  SetRun(stop_sync, op, stop_opts, cmdStopSyncRun);
  cmd::cli::FlagSet& sf = stop_sync.Flags();
  sf.Bool("ensure-in-sync", &stop_opts->ensureInSync, true,
          "If set, the source cluster will be switch to read-only to ensure all collections are in sync, before "
          "executing the stop command");
  sf.Bool("target-server-readonly", &stop_opts->targetServerReadonly, false,
          "If set, the target server will be read-only when synchronization stops");
  sf.Bool("source-server-readonly", &stop_opts->sourceServerReadonly, false,
          "If set, the source server will be read-only when synchronization stops");
  sf.Duration("timeout", &stop_opts->timeout, Duration::zero(),
              "Time to wait for the synchronization to stop in a controlled manner.");
  stop_opts->conn.ConfigureFlags(sf);

  const char* abort_long = "Stop synchronization as soon as possible.";
  auto abort_opts = std::make_shared<abortSyncOptions>();
  cmd::cli::Command& abort = root.AddCommand("abort", "Abort synchronization", abort_long);
  cmd::cli::Command& abort_sync = abort.AddCommand("sync", "Abort synchronization", abort_long);
  SetRun(abort_sync, op, abort_opts, cmdAbortSyncRun);
  cmd::cli::FlagSet& af = abort_sync.Flags();
  af.Duration("timeout", &abort_opts->timeout, seconds(60),
              "Time to wait for the synchronization to stop in a controlled manner.");
  af.Bool("target-server-readonly", &abort_opts->targetServerReadonly, false,
          "If set, the target server will be read-only when synchronization aborts");
  af.Bool("source-server-readonly", &abort_opts->sourceServerReadonly, false,
          "If set, the source server will be read-only when synchronization aborts");
  abort_opts->conn.ConfigureFlags(af);

  auto outgoing_opts = std::make_shared<abortOutgoingSyncOptions>();
  cmd::cli::Command& outgoing =
      abort.AddCommand("outgoing", "Abort outgoing synchronization", "Cleanup outgoing synchronization.");
  cmd::cli::Command& outgoing_sync = outgoing.AddCommand(
      "sync", "Abort outgoing synchronization",
      "Cleanup outgoing synchronization. Use this command only when prompted after the `abort sync` command.");
  SetRun(outgoing_sync, op, outgoing_opts, cmdAbortOutgoingSyncRun);
  outgoing_sync.Flags().String("target", &outgoing_opts->target, "",
                               "Cluster ID of the remote cluster that this cluster is synchronizing to.");
  outgoing_opts->conn.ConfigureFlags(outgoing_sync.Flags());
}

}  // namespace vivodareze::cmd::vivodareze

// The synchronization operations of the master interface: the running leader
// hands each to the synchronization service, another master repeats it on
// the leader.
#include "client/client_master_api.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {
namespace {

using ShardEntries = std::vector<client::SynchronizationShardStatusRequestEntry>;

}  // namespace

// The two branches differ in their inputs: the service answers from the details alone, while the
// repeated call on the leader also carries ctx.
Result<client::SyncInfo> SyncMaster::Status(const Context& ctx, const client::GetSyncStatusDetails& details) {
  return forward<client::SyncInfo>(
      ctx, "Status", [&]() -> Result<client::SyncInfo> { return deps_.Services.synchronization->Status(details); },
      [&](client::MasterAPI& m) { return m.Status(ctx, details); });
}

// Works the gate by hand because the repeated call goes to the leader's client itself, not to the
// Master() part of it that UpdateIncomingSynchronizationStatus uses. There are three outcomes: no
// gate error means this master answers from its own service, an error without a leader client ends
// the call, and an error with one passes the question on.
Result<void> SyncMaster::Health(const Context& ctx) {
  Gate gate = assertRunning(ctx, true);
  if (!gate.err) return deps_.Services.synchronization->Health(ctx);
  // Must stay ahead of the lines below, which dereference gate.leader. With no client to ask, the
  // gate's own error is the answer.
  if (!gate.leader) return Failure(gate.err);
  // The leader's own health, not that of its master interface.
  auto answer = gate.leader->Health(ctx);
  // Runs after success as well, with an empty Error standing for "no failure". The leader's answer
  // then goes back to the caller unchanged.
  logForwardError(answer ? Error() : answer.error(), *gate.leader, "Health");
  return answer;
}

Result<client::SyncCompatibility> SyncMaster::CheckCompatibility(const Context& ctx,
                                                                 const client::SynchronizationRequest& input) {
  // The service needs a master client for this check, so the local branch makes one for the length
  // of the call. The forwarding branch needs none, since the leader makes its own when the request
  // reaches it.
  return forward<client::SyncCompatibility>(
      ctx, "CheckCompatibility",
      [&]() -> Result<client::SyncCompatibility> {
        // Fetched inside the local branch, so a forwarded call doesn't look it up. Both failures
        // below go to this logger and not to masterLog_, which the other operations here use.
        const log::Logger syncLog = deps_.LogService->MustGetLogger("master.sync");
        auto own = CreateMasterClient();
        if (!own) {
          syncLog.Error().Err(own.error()).Msg("CreateMasterClient failed");
          return Failure(own.error());
        }
        // Declared after own has been checked, so there is a client to close, and destroyed before
        // own, so the client still exists when Close runs. The result of Close is dropped, so it
        // can't replace the answer.
        Defer close([&] { (void)(*own)->Close(); });
        // The service borrows the client by reference. It is closed when this lambda returns, so
        // the service must be done with it by then.
        auto answer = deps_.Services.synchronization->CheckCompatibility(ctx, input, **own);
        if (!answer) syncLog.Error().Err(answer.error()).Msg("CheckCompatibility failed");
        return answer;
      },
      [&](client::MasterAPI& m) { return m.CheckCompatibility(ctx, input); });
}

// Follows the same steps as CheckCompatibility on the leader: make a client, lend it to the
// service, close it on the way out. Failing to make the client is logged as an error, a failed
// query only as a warning, and in both cases the caller still gets the error itself.
Result<client::ClusterConfiguration> SyncMaster::GetClusterConfiguration(const Context& ctx) {
  return forward<client::ClusterConfiguration>(
      ctx, "GetClusterConfiguration",
      [&]() -> Result<client::ClusterConfiguration> {
        auto own = CreateMasterClient();
        if (!own) {
          masterLog_.Error().Err(own.error()).Msg("failed to create target VivodaReze master client");
          return Failure(own.error());
        }
        Defer close([&] { (void)(*own)->Close(); });
        auto answer = deps_.Services.synchronization->GetClusterConfiguration(ctx, **own);
        if (!answer) masterLog_.Warn().Err(answer.error()).Msg("failed to get configuration");
        return answer;
      },
      [&](client::MasterAPI& m) { return m.GetClusterConfiguration(ctx); });
}

Result<void> SyncMaster::Synchronize(const Context& ctx, const client::SynchronizationRequest& input) {
  return forward<void>(
      ctx, "Synchronize",
      [&]() -> Result<void> {
        auto own = CreateMasterClient();
        if (!own) {
          // Logged here because only this failure arises in the lambda itself. An error from the
          // service below is returned without a log line of its own.
          masterLog_.Warn().Err(own.error()).Msg("failed to get target VivodaReze master");
          return Failure(own.error());
        }
        // Closes the client as soon as Synchronize returns, whatever its result, so work that the
        // service carries on afterwards can't rely on this client.
        Defer close([&] { (void)(*own)->Close(); });
        return deps_.Services.synchronization->Synchronize(ctx, input, **own);
      },
      [&](client::MasterAPI& m) { return m.Synchronize(ctx, input); });
}

Result<client::CancelSynchronizationResponse> SyncMaster::CancelSynchronization(
    const Context& ctx, const client::CancelSynchronizationRequest& input) {
  return forward<client::CancelSynchronizationResponse>(
      ctx, "CancelSynchronization", [&] { return deps_.Services.synchronization->CancelSynchronization(ctx, input); },
      [&](client::MasterAPI& m) { return m.CancelSynchronization(ctx, input); });
}

Result<void> SyncMaster::CreateSynchronizationBarrier(const Context& ctx) {
  return forward<void>(
      ctx, "CreateSynchronizationBarrier",
      [&] { return deps_.Services.synchronization->CreateSynchronizationBarrier(ctx); },
      [&](client::MasterAPI& m) { return m.CreateSynchronizationBarrier(ctx); });
}

Result<void> SyncMaster::CancelSynchronizationBarrier(const Context& ctx) {
  return forward<void>(
      ctx, "CancelSynchronizationBarrier",
      [&] { return deps_.Services.synchronization->CancelSynchronizationBarrier(ctx); },
      [&](client::MasterAPI& m) { return m.CancelSynchronizationBarrier(ctx); });
}

Result<client::SynchronizationBarrierStatus> SyncMaster::GetSynchronizationBarrierStatus(const Context& ctx) {
  // The local lambda spells out its return type because its two return statements yield different
  // types, a Failure and a plain status, from which none could be deduced.
  return forward<client::SynchronizationBarrierStatus>(
      ctx, "GetSynchronizationBarrierStatus",
      [&]() -> Result<client::SynchronizationBarrierStatus> {
        // The service answers with an error and a status side by side. The error is looked at
        // first, so a status that came with an error is never passed on as a result.
        auto got = deps_.Services.synchronization->GetSynchronizationBarrierStatus(ctx);
        if (got.err) return Failure(got.err);
        return got.status;
      },
      [&](client::MasterAPI& m) { return m.GetSynchronizationBarrierStatus(ctx); });
}

Result<void> SyncMaster::ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                   const std::string& colName, int64_t shardIndex) {
  return forward<void>(
      ctx, "ResetShardSynchronization",
      [&] { return deps_.Services.synchronization->ResetShardSynchronization(ctx, dbName, colName, shardIndex); },
      [&](client::MasterAPI& m) {
        return m.ResetShardSynchronization(ctx, dbName, colName, static_cast<int>(shardIndex));
      });
}

Result<void> SyncMaster::SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                          int64_t shardIndex) {
  return forward<void>(
      ctx, "SynchronizeShard",
      [&] { return deps_.Services.synchronization->SynchronizeShard(ctx, dbName, colName, shardIndex); },
      [&](client::MasterAPI& m) { return m.SynchronizeShard(ctx, dbName, colName, static_cast<int>(shardIndex)); });
}

Result<void> SyncMaster::CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                const std::string& colName, int64_t shardIndex) {
  return forward<void>(
      ctx, "CancelSynchronizeShard",
      [&] { return deps_.Services.synchronization->CancelSynchronizeShard(ctx, dbName, colName, shardIndex); },
      [&](client::MasterAPI& m) {
        return m.CancelSynchronizeShard(ctx, dbName, colName, static_cast<int>(shardIndex));
      });
}

// The entries travel as one batch in a single call, on the leader as well as when forwarded.
Result<void> SyncMaster::SynchronizeShardStatus(const Context& ctx, const ShardEntries& entries) {
  return forward<void>(
      ctx, "SynchronizeShardStatus",
      [&] { return deps_.Services.synchronization->SynchronizeShardStatus(ctx, entries); },
      [&](client::MasterAPI& m) { return m.SynchronizeShardStatus(ctx, entries); });
}

// Uses the gate directly, not forward, so that each way of failing gets its own prefix. The text
// tells the caller whether the update failed in the local service, for want of a leader client, or
// on the way through the leader.
Result<void> SyncMaster::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const client::UpdateIncomingSynchronizationStatusRequest& updateReq) {
  Gate gate = assertRunning(ctx, true);
  if (!gate.err) {
    auto r = deps_.Services.synchronization->UpdateIncomingSynchronizationStatus(ctx, updateReq);
    if (!r) return Failure(Wrap(r.error(), "UpdateIncomingSynchronizationStatus failed"));
    return Ok();
  }
  if (!gate.leader) return Failure(Wrap(gate.err, "could not get leader client"));
  auto r = gate.leader->Master().UpdateIncomingSynchronizationStatus(ctx, updateReq);
  // Logs the error as the leader's client gave it, before the next line wraps it for the caller.
  logForwardError(r ? Error() : r.error(), *gate.leader, "UpdateIncomingSynchronizationStatus");
  if (!r) return Failure(Wrap(r.error(), "failed to forward UpdateIncomingSynchronizationStatus to leader"));
  return Ok();
}

// Common path for operations on the outgoing service. The service is fetched inside the lambda, so
// outgoingService() is called when the local branch runs and not when the call is forwarded. The
// remote callable is handed to forward as it is.
Result<void> SyncMaster::answerOutgoing(const Context& ctx, const char* action, const Local& local,
                                        const Remote& remote) {
  return forward<void>(ctx, action, [&] { return local(outgoingService()); }, remote);
}

// Same path as the overload above, for operations that answer with an
// OutgoingSynchronizationResponse instead of bare success or failure.
Result<client::OutgoingSynchronizationResponse> SyncMaster::answerOutgoing(const Context& ctx, const char* action,
                                                                           const LocalRegistration& local,
                                                                           const RemoteRegistration& remote) {
  return forward<client::OutgoingSynchronizationResponse>(ctx, action, [&] { return local(outgoingService()); },
                                                          remote);
}

}  // namespace vivodareze::services::syncmaster

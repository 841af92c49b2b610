// The checksum operations of the master interface: on a target the local
// checksum and the source's, computed at the same time; elsewhere the
// local one.
#include "client/client_master_api.h"
#include "platform/runtime/task_group.h"
#include "services/syncmaster/checksum.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {

// What sets the three checksum operations apart in the shared `checksums`: the name used when
// logging a forwarded call, the renames, and the texts and fields of the failure log.
struct SyncMaster::checksumKind {
  const char* action;
  // Source names the target keeps under other names.
  const std::map<std::string, std::string>& renames;
  // Serves both as the log message and as the context wrapped around the returned error.
  const char* failure;
  const char* nameField;  // "col" or "view"
  // Empty for index and view checksums; the log then has no "shard" field.
  std::optional<int64_t> shard;
};

using ChecksumAnswer = client::ChecksumSynchronizationResponse;

// Runs one checksum operation. A master that may not answer itself forwards to the leader if it
// knows one; otherwise `local` runs, on a target side by side with `remote` against the source.
// `remote` therefore serves two receivers, the leader and the source's master, and both are asked
// with the caller's original name.
Result<ChecksumAnswer> SyncMaster::checksums(
    const Context& ctx, const checksumKind& kind, const std::string& dbName, const std::string& name,
    const client::ChecksumSynchronizationRequestOptions& options,
    const std::function<Result<ChecksumAnswer>(client::MasterAPI&, const Context&)>& remote,
    const std::function<Result<void>(const Context&, const std::string&, ChecksumAnswer&)>& local) {
  // Zero or a negative Timeout means no limit of its own.
  const bool limited = options.Timeout > Duration(0);
  Gate gate = assertRunning(ctx, true);
  if (gate.err) {
    // Without a known leader there is nobody to forward to, and the gate's error is the answer.
    if (!gate.leader) return Failure(gate.err);
    // Without a limit of its own the call runs apart from the request, under
    // the REST client's default limit.
    CancelScope call(limited ? WithTimeout(ctx, options.Timeout) : WithCancel(Context::Background(ctx.clock())));
    // The leader's answer is returned as it came; nothing is computed or merged on this side.
    auto answer = remote(gate.leader->Master(), call.ctx());
    logForwardError(answer ? Error() : answer.error(), *gate.leader, kind.action);
    return answer;
  }

  const bool target = deps_.Services.synchronization->IncomingShardCount() > 0;
  // Both tasks run under this one scope, so a Timeout of 30 s covers the source's and the local
  // checksum together, not 30 s for each.
  CancelScope run(limited ? WithTimeout(ctx, options.Timeout) : WithCancel(ctx));
  // Each task writes only its own answer and they are merged after Wait, so no lock is needed.
  // Both must be declared before the group, whose tasks hold references to them.
  ChecksumAnswer localAnswer, remoteAnswer;
  TaskGroup group(run.ctx());
  if (target) {
    group.Go([&](const Context& c) -> Result<void> {
      const Time start = c.clock().Now();
      auto source = deps_.Services.synchronization->CreateIncomingMasterClient();
      if (!source) return Failure(Wrap(source.error(), "failed to create remote master client"));
      Defer close([&] { (void)(*source)->Close(); });
      // The endpoints are brought up to date before the checksum is asked, and a failure here ends
      // the task without asking.
      if (auto r = (*source)->SynchronizeMasterEndpoints(c); !r) {
        return Failure(Wrap(r.error(), "failed to synchronize remote (source) master endpoints"));
      }
      auto got = remote((*source)->Master(), c);
      if (!got) {
        return Failure(Wrap(got.error(), fmt::format("failed to get remote checksums in {}",
                                                     FormatDuration(c.clock().Now() - start))));
      }
      remoteAnswer = std::move(*got);
      return Ok();
    });
  }
  group.Go([&](const Context& c) -> Result<void> {
    // Only a target keeps renamed copies. There a request for the source's "_jobs" reads the local
    // "_jobsbackup", while the source is still asked for "_jobs". A name not in the map is used
    // unchanged.
    std::string localName = name;
    if (target) {
      if (auto it = kind.renames.find(name); it != kind.renames.end()) localName = it->second;
    }
    return local(c, localName, localAnswer);
  });
  // Wait must come before either answer is read. A failure of one side fails the whole call: a
  // single checksum would leave nothing to compare with.
  if (auto r = group.Wait(); !r) {
    auto entry = masterLog_.Error();
    entry.Err(r.error()).Str("db", dbName).Str(kind.nameField, name).Str("timeout", FormatDuration(options.Timeout));
    if (kind.shard) entry.Int("shard", *kind.shard);
    entry.Msg(kind.failure);
    return Failure(Wrap(r.error(), kind.failure));
  }
  // Outside a target no remote task ran, and the local answer is returned alone.
  if (target) localAnswer.Merge(remoteAnswer);
  return localAnswer;
}

namespace {

// Built anew for each request; it holds a plain pointer to the cluster, which must outlive it.
checksumService LocalChecksums(cluster::Cluster& cluster, bool excludeRootUser) {
  return checksumService(cluster.Client(), &cluster, excludeRootUser);
}

// `start` must come from the clock of the same context, or the difference means nothing.
std::string Took(const Context& ctx, Time start) { return FormatDuration(ctx.clock().Now() - start); }

}  // namespace

Result<ChecksumAnswer> SyncMaster::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
    const client::ChecksumSynchronizationRequestOptions& options) {
  return checksums(
      ctx,
      checksumKind{"GetChecksumShardSynchronization", sorveldb::SystemCollectionsThatRequireRename(),
                   "failed to get checksums", "col", shardIndex},
      dbName, colName, options,
      [&](client::MasterAPI& m, const Context& c) {
        return m.GetChecksumShardSynchronization(c, dbName, colName, static_cast<int>(shardIndex), options);
      },
      [&](const Context& c, const std::string& localName, ChecksumAnswer& answer) -> Result<void> {
        const Time start = c.clock().Now();
        auto sum = LocalChecksums(*deps_.Cluster, config_.Cluster.ExcludeRootUser)
                       .GetChecksumShardSynchronization(c, dbName, localName, shardIndex);
        if (!sum) return Failure(Wrap(sum.error(), "failed to get local checksums in " + Took(c, start)));
        // Filed under colName, the requested name, not localName, so that the local entry and the
        // source's stand under the same name after the merge.
        answer.AddShardsChecksums(dbName, colName, static_cast<int>(shardIndex), {client::ShardChecksum{*sum}});
        return Ok();
      });
}

Result<ChecksumAnswer> SyncMaster::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName,
    const client::ChecksumSynchronizationRequestOptions& options) {
  return checksums(
      ctx,
      checksumKind{"GetChecksumIndexesSynchronization", sorveldb::SystemCollectionsThatRequireRename(),
                   "failed to get checksums for indexes", "col", std::nullopt},
      dbName, colName, options,
      [&](client::MasterAPI& m, const Context& c) {
        return m.GetChecksumIndexesSynchronization(c, dbName, colName, options);
      },
      [&](const Context& c, const std::string& localName, ChecksumAnswer& answer) -> Result<void> {
        const Time start = c.clock().Now();
        // localName is what is read. GetChecksumIndexSynchronization turns the index IDs back to
        // the source's name before hashing, so a renamed collection can still match.
        auto sum = LocalChecksums(*deps_.Cluster, config_.Cluster.ExcludeRootUser)
                       .GetChecksumIndexSynchronization(c, dbName, localName);
        if (!sum) {
          return Failure(Wrap(sum.error(), "failed to get local checksums for indexes in " + Took(c, start)));
        }
        answer.AddIndexesChecksums(dbName, colName, {*sum});
        return Ok();
      });
}

Result<ChecksumAnswer> SyncMaster::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& viewName,
    const client::ChecksumSynchronizationRequestOptions& options) {
  // Views have their own rename map, and their failures are logged under "view" instead of "col".
  return checksums(
      ctx,
      checksumKind{"GetChecksumViewSynchronization", sorveldb::SystemViewsThatRequireRename(),
                   "failed to get checksums for a view", "view", std::nullopt},
      dbName, viewName, options,
      [&](client::MasterAPI& m, const Context& c) {
        return m.GetChecksumViewSynchronization(c, dbName, viewName, options);
      },
      [&](const Context& c, const std::string& localName, ChecksumAnswer& answer) -> Result<void> {
        const Time start = c.clock().Now();
        // The database client computes this checksum itself; neither checksumService nor the
        // exclusion of the root user is involved.
        auto sum = deps_.Cluster->Client()->GetChecksumViewSynchronization(c, dbName, localName);
        if (!sum) return Failure(Wrap(sum.error(), "in " + Took(c, start)));
        answer.AddViewChecksums(dbName, viewName, {*sum});
        return Ok();
      });
}

}  // namespace vivodareze::services::syncmaster

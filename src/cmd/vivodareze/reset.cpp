// `reset failed shard`: restarts the synchronization of one shard, or of every
// shard whose status is "failed".
#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "cmd/vivodareze/master_connection.h"
#include "cmd/vivodareze/operator.h"
#include "pkg/spinner/run.h"

namespace vivodareze::cmd::vivodareze {

namespace {

constexpr Duration kFetchStatusTimeout = seconds(60);
constexpr Duration kResetTimeout = minutes(6);

struct resetFailedShardOptions {
  std::string database;
  std::string collection;
  int shard = 0;
  bool all = false;
  masterConnectionOptions conn;
};

// The full synchronization status, or the fatal line.
client::SyncInfo tryFetchSyncInfo(const Context& ctx, client::API& c, const Operator& op) {
  client::SyncInfo info;
  auto r = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        CancelScope call(WithTimeout(ctx, kFetchStatusTimeout));
        if (auto s = c.SynchronizeMasterEndpoints(call.ctx()); !s) {
          return Failure(WithMessage(s.error(), "SynchronizeMasterEndpoints failed"));
        }
        auto status = c.Master().Status(call.ctx(), client::GetSyncStatusDetailsFull);
        if (!status) return Failure(WithMessage(status.error(), "Status failed"));
        info = std::move(*status);
        return Ok();
      },
      [] { return std::string("Fetching sync status"); }, op.console());
  if (!r) op.log().Fatal().Err(r.error()).Msg("Could not fetch sync status");
  return info;
}

void resetShard(const Context& ctx, client::API& c, const Operator& op, const std::string& database,
                const std::string& collection, int64_t index) {
  auto r = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        CancelScope call(WithTimeout(ctx, kResetTimeout));
        if (auto s = c.SynchronizeMasterEndpoints(call.ctx()); !s) {
          return Failure(WithMessage(s.error(), "SynchronizeMasterEndpoints failed"));
        }
        if (auto s = c.Master().ResetShardSynchronization(call.ctx(), database, collection, static_cast<int>(index));
            !s) {
          return Failure(WithMessage(s.error(), "ResetShardSynchronization failed"));
        }
        return Ok();
      },
      [&] { return fmt::format("Resetting failed shard db: {} col: {} index: {}", database, collection, index); },
      op.console());
  if (!r && client::IsStatusErrorWithCode(r.error(), 412)) {
    op.Println("synchronization for this shard was not configured. Skipping");
    return;
  }
  if (!r) op.log().Fatal().Err(r.error()).Msg("Reset request failed");
  op.Println("Shard synchronization has been reset.");
}

Result<void> cmdResetFailedShardRun(const Operator& op, const resetFailedShardOptions& o) {
  if (!o.all) {
    if (o.database.empty()) op.log().Fatal().Msg("Database missing. Add --database=<dbname> option.");
    if (o.collection.empty()) op.log().Fatal().Msg("Collection missing. Add --collection=<colname> option.");
  }
  auto c = o.conn.mustCreateMasterClient(op.log());
  Context ctx = op.Background();
  if (!o.all) {
    resetShard(ctx, *c, op, o.database, o.collection, o.shard);
    return Ok();
  }
  client::SyncInfo info = tryFetchSyncInfo(ctx, *c, op);
  std::vector<const client::ShardSyncInfo*> failed;
  for (const auto& s : info.Shards) {
    if (s.Status.value == client::SyncStatusFailed.value) failed.push_back(&s);
  }
  op.Println(fmt::format("Shards to reset: {}", failed.size()));
  for (const client::ShardSyncInfo* s : failed) resetShard(ctx, *c, op, s->Database, s->Collection, s->ShardIndex);
  return Ok();
}

}  // namespace

void AddResetCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  auto o = std::make_shared<resetFailedShardOptions>();
  cmd::cli::Command& reset = root.AddCommand("reset", "Reset synchronization tasks");
  cmd::cli::Command& failed = reset.AddCommand("failed", "Reset failed synchronization tasks");
  cmd::cli::Command& shard = failed.AddCommand("shard", "Reset failed synchronization shard");
  shard.SetRun([op, o](cmd::cli::Command&, const std::vector<std::string>&) { return cmdResetFailedShardRun(*op, *o); });
  cmd::cli::FlagSet& flags = shard.Flags();
  flags.String("database", &o->database, "", "Database of the failed shard.").SetShorthand("d");
  flags.String("collection", &o->collection, "", "Collection of the failed shard.").SetShorthand("c");
  flags.Int("shard", &o->shard, 0, "Shard index of the failed shard.").SetShorthand("s");
  flags.Bool("all", &o->all, false, "Reset all failed shards.").SetShorthand("a");
  o->conn.ConfigureFlags(flags);
}

}  // namespace vivodareze::cmd::vivodareze

// Collection, view and index changes on the target, and the shard requests
// to the worker's masters that go with them.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/system_collections.h"
#include "pkg/throttle/throttle.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/index.h"
#include "quorvex/v2/sorveldb/view.h"
#include "tasks/inventory/collection_names.h"
#include "tasks/inventory/collection_properties.h"
#include "tasks/inventory/computed_values.h"
#include "tasks/inventory/metrics.h"
#include "tasks/inventory/receive_inventory.h"

namespace vivodareze::tasks::inventory {
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

namespace {

// For log lines only. Parameters that cannot be written give an empty text, so a logging problem
// does not stop a change.
std::string ParametersText(const sorveldb::CollectionParameters& p) {
  auto text = json::Write(p);
  return text ? *text : std::string();
}

}  // namespace

// Limits a factor to the configured range: with bounds 2 and 3, a factor of 1 becomes 2 and a
// factor of 5 becomes 3. The value -1 would be treated like any other number, so callers must sort
// it out first.
int64_t receiveInventory::GetAllowedReplicationFactor(int64_t replication_factor) const {
  if (replication_factor < minReplicationFactor_) replication_factor = minReplicationFactor_;
  if (replication_factor > maxReplicationFactor_) replication_factor = maxReplicationFactor_;
  return replication_factor;
}

Result<void> receiveInventory::addCollection(const Context& ctx, v2::Database& db,
                                             const sorveldb::InventoryCollection& source) {
  // A copy, because the factors are adjusted below while the source's own description is still
  // needed for the indexes and shards.
  sorveldb::CollectionParameters p = source.Parameters;
  log::Logger log =
      log_.With().Str("db", db.Name()).Str("col", p.Name).Str("parameters", ParametersText(p)).Logger();
  // Leaves before the shard requests as well, so such a collection is neither created nor
  // synchronized.
  if (IsBackupName(p.Name)) {
    log.Debug().Msg("collection is prevented from being added");
    return Ok();
  }
  // The value -1 is not a number of copies: updateCollection reports it as belonging to "outrider"
  // collections. It bypasses the limits and reaches the creation properties unchanged.
  if (int64_t rf = p.ReplicationFactor(); rf != -1) {
    if (int64_t allowed = GetAllowedReplicationFactor(rf); allowed != rf) {
      rf = allowed;
      log.Info().Int("replicationFactor", rf).Msg("Adjusted replication factor to allowed value");
    }
    // If the maximum cannot be read, the collection is not created at all. A maximum that is
    // merely too low only leads to a warning.
    auto max = cluster_->MaxReplicationFactor(ctx);
    if (!max) return Failure(Wrap(max.error(), "MaxReplicationFactor failed"));
    if (*max < rf) {
      // The target accepts it (the factor is not enforced) and places the
      // missing copies when servers are added.
      log.Warn().Int("supported-max", *max).Msg("Replication factor is higher than the number of DB servers in a cluster");
      ReplicationFactorTooHigh().Inc();
    }
    if (rf == 1) {
      log.Warn().Msg("Replication factor of 1 is considered unsafe in cluster environments.");
      ReplicationFactorOne().Inc();
    }
    // Lowering the factor can leave it below the minimum. A source with factor 4 and minimum 3,
    // limited to 2, would ask for at least 3 of 2 copies, so the minimum becomes 2 as well.
    if (rf < p.MinReplicationFactor) {
      p.MinReplicationFactor = rf;
      log.Info().Msg("Adjusted minimum replication factor to less-than-or-equal to replication factor");
    }
    p.SetReplicationFactor(rf);
  }
  // Automatic collections skip creation and indexes only; their shards are still handled below.
  if (IsAutomatic(p)) {
    log.Info().Msg("adding automatic collection is not possible");
  } else {
    log.Info().Msg("adding collection");
    auto props = CreationProperties(p);
    if (!props) return Failure(track(log, props.error(), "CreateCollection failed"));
    v2::CreateCollectionOptions options{.EnforceReplicationFactor = false};
    // The target may use another name than the source. The database calls here need the target's
    // name, while the shard requests further down use the source's.
    std::string target = TargetCollectionName(p.Name);
    auto created = db.CreateCollectionWithOptions(ctx, target, &*props, &options);
    if (!created) return Failure(track(log, created.error(), "CreateCollection failed"));
    // Indexes come before the shard requests, and a failure here means the masters are not asked.
    // The collection just created is not taken back.
    if (auto r = ensureIndexes(ctx, db, target, source.Indexes); !r) {
      return Failure(Wrap(r.error(), "ensureIndexes failed"));
    }
  }
  // Judged by the source's own description, not by the adjusted copy.
  if (sorveldb::MustSynchronizeShards(source)) {
    if (auto r = ensureSynchronizingShards(ctx, db.Name(), source); !r) {
      return Failure(Wrap(r.error(), "ensureSynchronizingShards failed"));
    }
  }
  return Ok();
}

// Errors are only wrapped here; updateCollection passes them to track with a text that names the
// property.
Result<void> receiveInventory::updateProperties(const Context& ctx, v2::Database& db, const std::string& target_name,
                                                const v2::SetCollectionPropertiesOptions& options) {
  auto col = db.Collection(ctx, target_name);
  if (!col) return Failure(Wrap(col.error(), "failed to get a collection"));
  if (auto r = (*col)->SetProperties(ctx, options); !r) return Failure(Wrap(r.error(), "SetProperties failed"));
  return Ok();
}

// Brings one collection in line with the source: diff.remote describes the source's side and
// diff.local the target's. Properties go first, then indexes, then the shard requests. Each
// property step is a request of its own and the first failure ends the update, leaving the steps
// already done in place.
Result<void> receiveInventory::updateCollection(const Context& ctx, v2::Database& db, const diffCollection& diff) {
  const sorveldb::CollectionParameters& src = diff.remote.Parameters;
  const sorveldb::CollectionParameters& dst = diff.local.Parameters;
  log::Logger log = log_.With().Str("db", db.Name()).Str("col", src.Name).Bool("isSystem", src.IsSystem).Logger();
  if (IsBackupName(src.Name)) {
    log.Debug().Msg("collection is prevented from being updated");
    return Ok();
  }
  const std::string target = TargetCollectionName(src.Name);
  // As when adding, an automatic collection is left as it is, but its shards are still looked at
  // in the end.
  if (IsAutomatic(src)) {
    log.Warn().Strs("changes", diff.changes).Msg("automatic collection can not be updated");
  } else {
    log.Info().Msg("updating collection");
    if (!diff.changes.empty()) {
      // Counts the changes still to be dealt with; every step that succeeds takes off what it
      // covered. With a changed factor, a changed waitForSync and a third property not handled
      // here, n goes from 3 to 2 to 1, and the remaining 1 causes the warning at the end.
      auto n = static_cast<int64_t>(diff.changes.size());
      // Runs from 0 to 2, since the factor and its minimum are written by the same request and
      // must be counted off together.
      int k = (src.MinReplicationFactor != dst.MinReplicationFactor ? 1 : 0) +
              (src.ReplicationFactor() != dst.ReplicationFactor() ? 1 : 0);
      if (k > 0) {
        // The first two cases send nothing and leave n as it is, so the closing warning lists
        // these changes as not applied.
        if (src.ReplicationFactor() == -1) {
          log.Warn().Msg("It is not possible to change replication factor for \"outrider\" collections");
        } else if (!dst.DistributeShardsLike.empty()) {
          log.Info().Msg("replicationFactor of collection with non-empty distributeShardsLike changes automatically");
        } else {
          int64_t rf = GetAllowedReplicationFactor(src.ReplicationFactor());
          if (rf != src.ReplicationFactor()) {
            log.Info().Int("replicationFactor", rf).Msg("Adjusted replication factor to configured minimum");
          }
          int64_t min_rf = src.MinReplicationFactor;
          // The same rule as in addCollection: the minimum may not exceed the limited factor. A
          // source with 4 and 3 under an upper bound of 2 is written as 2 and 2.
          if (min_rf > rf) {
            min_rf = rf;
            log.Info().Msg("Adjusted minimum replication maximum possible value");
          }
          v2::SetCollectionPropertiesOptions o;
          // Both values are sent even if only one of them differs, so the target receives exactly
          // the pair that was matched above.
          o.ReplicationFactor = v2::ReplicationFactorJSON(rf);
          o.MinReplicationFactor = min_rf;
          if (auto r = updateProperties(ctx, db, target, o); !r) {
            return Failure(track(log, r.error(), "failed to change replicationFactor"));
          }
          log.Info().Int("replicationFactor", rf).Int("minReplicationFactor", min_rf)
              .Msg("replication factor has been updated");
          n -= k;
        }
      }
      if (src.WaitForSync != dst.WaitForSync) {
        v2::SetCollectionPropertiesOptions o;
        o.WaitForSync = src.WaitForSync;
        if (auto r = updateProperties(ctx, db, target, o); !r) {
          return Failure(track(log, r.error(), "failed to change waitForSync"));
        }
        log.Info().Bool("waitForSync", src.WaitForSync).Msg("waitForSync has been updated");
        --n;
      }
      if (src.WriteConcern != dst.WriteConcern) {
        v2::SetCollectionPropertiesOptions o;
        o.WriteConcern = src.WriteConcern;
        if (auto r = updateProperties(ctx, db, target, o); !r) {
          return Failure(track(log, r.error(), "failed to change writeConcern"));
        }
        log.Info().Int("writeConcern", src.WriteConcern).Msg("writeConcern has been updated");
        --n;
      }
      if (!ComputedValuesEqual(src.ComputedValues, dst.ComputedValues)) {
        v2::SetCollectionPropertiesOptions o;
        // Values that cannot be read end the update before a request is made, so the target keeps
        // its present ones.
        auto values = ReadComputedValues(src.ComputedValues);
        if (!values) return Failure(track(log, values.error(), "failed to change ComputedValues"));
        o.ComputedValues = std::move(*values);
        if (auto r = updateProperties(ctx, db, target, o); !r) {
          return Failure(track(log, r.error(), "failed to change ComputedValues"));
        }
        log.Info().Str("computedValues", ComputedValuesText(src.ComputedValues)).Msg("computedValues has been updated");
        --n;
      }
      if (n > 0) log.Warn().Strs("changes", diff.changes).Msg("not all properties were applied locally");
    }
    if (!diff.idxAdded.empty() || !diff.idxRemoved.empty()) {
      auto col = db.Collection(ctx, target);
      if (!col) return Failure(track(log, col.error(), "failed to get collection"));
      // New indexes are created before old ones are removed. If a creation fails, the removals are
      // not reached and the old indexes remain.
      VZ_TRY(ensureIndexes(ctx, db, target, diff.idxAdded));
      for (const auto& index : diff.idxRemoved) {
        const std::string text = index.object().ToJSON();
        // The entry says which index has to go; looking it up in the target's own list gives the
        // ID that the target knows it by. An entry without a match there needs no removal.
        auto found = diff.local.FindIndex(index);
        if (!found) return Failure(track(log, found.error(), fmt::format("FindIndex failed for {}", text)));
        if (!found->second) continue;
        log.Info().Str("index", text).Msg("removing index");
        // An ID such as "77/12" is cut to "12" below, while an ID without a slash is used whole.
        auto id = found->first.GetID();
        if (!id) return Failure(track(log, id.error(), fmt::format("GetID failed for {}", text)));
        // An index ID may be the handle "<collection ID>/<index ID>"; the
        // collection is asked for the part that names the index in it.
        std::string own_id = id->substr(id->rfind('/') == std::string::npos ? 0 : id->rfind('/') + 1);
        auto existing = (*col)->Index(ctx, own_id);
        if (!existing) {
          // An index that has already gone is the wanted result, so the loop moves on to the next
          // one.
          if (sorveldb::IsNotFound(existing.error())) continue;
          return Failure(track(log, existing.error(), "getting index failed"));
        }
        // The lookup by ID was needed for this: the index is deleted by the name the target
        // returned.
        if (auto r = (*col)->DeleteIndex(ctx, existing->Name); !r) {
          return Failure(track(log, r.error(), "index removal failed"));
        }
      }
      log.Info().Msg("updated collection");
    }
  }
  // Taken from the target's side, so its shard count applies, but under the source's name, which
  // the shard requests expect. This point is reached even when no property or index changed, so an
  // update also repeats the requests for shards already asked for.
  sorveldb::InventoryCollection shards_of = diff.local;
  shards_of.Parameters.Name = SourceCollectionName(dst.Name);
  if (sorveldb::MustSynchronizeShards(shards_of)) {
    if (auto r = ensureSynchronizingShards(ctx, db.Name(), shards_of); !r) {
      return Failure(Wrap(r.error(), "ensureSynchronizingShards failed"));
    }
  } else {
    log.Debug().Msg("no need to synchronize shards of collection");
  }
  return Ok();
}

// Asks the masters to stop synchronizing the given shards, several at a time, and succeeds only if
// no shard failed. The jobs refer to the locals of this function, so group.Run has to gather them
// before it returns.
Result<void> receiveInventory::cancelShards(const Context& ctx, const log::Logger& log, const std::string& database,
                                            const std::vector<ShardRef>& shards) {
  // After the first failure the shards not yet asked for are left alone: the
  // collection stays in place anyway, and a collection of thousands of shards
  // must not keep the update busy for a minute per shard.
  std::mutex mu;
  Error first;
  throttle::Throttle group(kShardCancellationsInFlight);
  for (const ShardRef& shard : shards) {
    // Captured by value, so each job keeps its own shard while the loop goes on to the next.
    const ShardRef* ref = &shard;
    group.Add([&, ref]() -> Result<void> {
      const std::string& collection = ref->collection;
      const int index = ref->index;
      {
        // The lock covers only this check. Held during the request, it would let the jobs run only
        // one after another.
        std::lock_guard lock(mu);
        if (first) return Failure(first);
      }
      auto r = retry::Retry(
          ctx,
          [&]() -> Result<void> {
            // A stopped task stops asking; the collection then stays.
            if (ctx.Done().Fired()) return Failure(retry::Permanent(ctx.Err()));
            auto cancelled = masterClient_->Master().CancelSynchronizeShard(ctx, database, collection, index);
            if (cancelled) return Ok();
            // A shard the masters do not know needs no cancelling, so this counts as success, and
            // cancelling the same shards a second time does not fail.
            if (client::IsStatusErrorWithCode(cancelled.error(), 404)) {
              log.Debug().Int("shardIndex", index).Msg("shard is not configured for synchronization");
              return Ok();
            }
            return Failure(Wrapf(cancelled.error(), "failed to cancel shard for {}+{}+{}", database, collection, index));
          },
          kShardRequestTimeout);
      if (r) return Ok();
      log.Error().Err(r.error()).Int("shard", index).Msg("CancelSynchronizeShard failed");
      Error err = Wrapf(r.error(), "cancellation timeout {} exceeded", FormatDuration(kShardRequestTimeout));
      std::lock_guard lock(mu);
      // Later failures are logged but do not replace the first, which is the one jobs still
      // waiting will return and the caller will see.
      if (!first) first = err;
      return Failure(err);
    });
  }
  std::vector<Error> errors = group.Run();
  // Read without the lock, as the jobs are finished by now. It comes before the list because it
  // holds the failure that happened first, whatever order the list has.
  if (first) return Failure(first);
  if (!errors.empty()) return Failure(errors.front());
  return Ok();
}

// Stops the synchronization of a collection and then drops it from the target. The order matters:
// the collection is dropped only after the masters have given up all its shards, and if cancelling
// fails it stays in place.
Result<void> receiveInventory::removeCollection(const Context& ctx, v2::Database& db, const std::string& reason,
                                                const sorveldb::CollectionParameters& p) {
  log::Logger log = log_.With()
                        .Str("db", db.Name())
                        .Str("col", p.Name)
                        .Int("numberOfShards", p.NumberOfShards)
                        .Bool("isSystem", p.IsSystem)
                        .Str("reason", reason)
                        .Logger();
  log.Info().Msg("calling master to stop synchronizing shards");
  std::vector<ShardRef> shards;
  // Shards are addressed by the source's name and an index from 0: three shards give 0, 1 and 2.
  // With no shards the list is empty and nothing is cancelled.
  for (int64_t i = 0; i < p.NumberOfShards; ++i) shards.push_back({p.Name, static_cast<int>(i)});
  VZ_TRY(cancelShards(ctx, log, db.Name(), shards));
  // Tested only after the cancelling, so a protected collection also stops being synchronized but
  // keeps its data. The same goes for automatic ones below.
  if (IsProtectedFromRemoval(p.Name)) {
    log.Debug().Msg("collection is prevented from being removed");
    return Ok();
  }
  if (IsAutomatic(p)) return Ok();
  log.Info().Msg("removing collection");
  auto col = db.Collection(ctx, TargetCollectionName(p.Name));
  if (!col) {
    // Already gone counts as removed, so a removal can be repeated after a partial failure.
    if (sorveldb::IsNotFound(col.error())) return Ok();
    return Failure(track(log, col.error(), fmt::format("failed to fetch collection {}+{}", db.Name(), p.Name)));
  }
  v2::RemoveCollectionOptions options;
  // Set only for system collections; for others the option stays unset rather than being false.
  if (p.IsSystem) options.IsSystem = true;
  if (auto r = (*col)->RemoveWithOptions(ctx, &options); !r) {
    return Failure(track(log, r.error(), fmt::format("failed to remove collection {}+{}", db.Name(), p.Name)));
  }
  return Ok();
}

// Creates the listed indexes one after another and stops at the first failure, leaving those
// already created. Both addCollection and updateCollection rely on it, the latter with only the
// indexes that are new.
Result<void> receiveInventory::ensureIndexes(const Context& ctx, v2::Database& db, const std::string& target_name,
                                             const std::vector<sorveldb::InventoryIndex>& indexes) {
  for (const auto& original : indexes) {
    const std::string text = original.object().ToJSON();
    log::Logger log = log_.With().Str("index", text).Logger();
    auto type = original.GetType();
    if (!type) return Failure(track(log, type.error(), fmt::format("GetType for index {} failed", text)));
    // Primary indexes are passed over and never requested from the target.
    if (*type == "primary") continue;
    // The background flag is set on a copy, so the caller's list stays as the source described it.
    // The log and error texts also show the index without the flag.
    sorveldb::InventoryIndex index = original;
    json::FreeObject object = index.object();
    (void)object.SetRaw("inBackground", "true");
    index = sorveldb::InventoryIndex(std::move(object));
    log.Debug().Msg("ensure index");
    auto created = cluster_->Client()->EnsureIndex(ctx, db, target_name, index);
    if (!created) return Failure(track(log, created.error(), fmt::format("failed to create index {}", text)));
    // A successful call that created nothing is not an error; it is just not reported as a
    // creation.
    if (*created) log.Info().Msg("index created");
  }
  return Ok();
}

// Creating and updating a view differ only in the call and its texts.
Result<void> receiveInventory::writeView(const Context& ctx, v2::Database& db, sorveldb::InventoryView view, bool create) {
  auto name = view.GetName();
  if (!name) return Failure(name.error());
  log::Logger log = log_.With().Str("db", db.Name()).Str("viewName", *name).Logger();
  log.Info().Str("view", view.object().ToJSON()).Msg(create ? "adding view" : "updating view");
  // Renamed only after the log lines were prepared, so they show the source's name while the
  // database call uses the target's. The view was passed by value, so the caller's one keeps its
  // name.
  view.SetName(TargetViewName(*name));
  auto client = cluster_->Client();
  Error err;
  if (create) {
    if (auto r = client->CreateView(ctx, db, view); !r) err = r.error();
  } else if (auto r = client->SetViewProperties(ctx, db, view); !r) {
    err = r.error();
  }
  if (err) return Failure(track(log, err, create ? "CreateView failed" : "SetViewProperties failed"));
  return Ok();
}

Result<void> receiveInventory::addView(const Context& ctx, v2::Database& db, sorveldb::InventoryView view) {
  return writeView(ctx, db, std::move(view), true);
}

Result<void> receiveInventory::updateView(const Context& ctx, v2::Database& db, sorveldb::InventoryView view) {
  return writeView(ctx, db, std::move(view), false);
}

// Name and system flag are both read before the target is contacted, so a description lacking
// either fails without side effects.
Result<void> receiveInventory::removeView(const Context& ctx, v2::Database& db, const sorveldb::InventoryView& view) {
  auto name = view.GetName();
  if (!name) return Failure(name.error());
  auto is_system = view.GetIsSystem();
  if (!is_system) return Failure(is_system.error());
  log::Logger log =
      log_.With().Str("db", db.Name()).Str("viewName", *name).Bool("isSystem", *is_system).Logger();
  log.Info().Msg("removing view");
  auto existing = db.View(ctx, TargetViewName(*name));
  if (!existing) {
    // As with collections, a view that does not exist counts as removed.
    if (sorveldb::IsNotFound(existing.error())) return Ok();
    log.Debug().Err(existing.error()).Msg("db.View failed");
    return Failure(track(log, existing.error(), "db.View failed"));
  }
  v2::RemoveViewOptions options;
  if (*is_system) options.IsSystem = true;
  if (auto r = (*existing)->RemoveWithOptions(ctx, &options); !r) {
    log.Debug().Err(r.error()).Msg("view.Remove failed");
    return Failure(track(log, r.error(), "view.Remove failed"));
  }
  return Ok();
}

// Asks the masters to synchronize every shard of the collection, several at a time. The collection
// must carry the source's name, which is why updateCollection renames its copy first. Unlike
// cancelShards, the jobs do not look at each other's failures, so one bad shard does not hold back
// the others.
Result<void> receiveInventory::ensureSynchronizingShards(const Context& ctx, const std::string& database,
                                                         const sorveldb::InventoryCollection& collection) {
  const std::string& name = collection.Parameters.Name;
  log_.Debug().Str("db", database).Str("col", name).Msg("calling master to start synchronization shards");
  throttle::Throttle group(kShardSyncsInFlight);
  for (int64_t i = 0; i < collection.Parameters.NumberOfShards; ++i) {
    const int index = static_cast<int>(i);
    // The index is copied because it changes with each turn; the name and database are the same
    // for all jobs and outlive them.
    group.Add([&, index] { return ensureShardSync(ctx, database, name, index); });
  }
  std::vector<Error> errors = group.Run();
  if (errors.empty()) return Ok();
  // Every failure is logged here, since the caller gets only the first of them.
  for (const auto& err : errors) log_.Warn().Err(err).Msgf("failed to ensureShardSync for col {}", name);
  return Failure(errors.front());
}

Result<void> receiveInventory::ensureShardSync(const Context& ctx, const std::string& database,
                                               const std::string& collection, int shard_index) {
  // The request uses the context of the attempt, not the outer one, so that limits set on a single
  // attempt apply to it.
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto synced = masterClient_->Master().SynchronizeShard(attempt, database, collection, shard_index);
        if (!synced) return Failure(Wrapf(synced.error(), "SynchronizeShard failed for shard '{}'", shard_index));
        return Ok();
      },
      kShardRequestTimeout, {1});
  // The outer text names the time limit and the wrapped error tells what the request itself ran
  // into, including the shard index.
  if (!r) return Failure(Wrapf(r.error(), "retry failed (timeout {})", FormatDuration(kShardRequestTimeout)));
  return Ok();
}

}  // namespace vivodareze::tasks::inventory

/*
 * Builds creation properties by copying the source's parameters field by field, then handling
 * those that depend on others or arrive as raw JSON. Schema and computed values are parsed here,
 * and the first parse error is returned instead of partly filled properties.
 */
#include "tasks/inventory/collection_properties.h"

#include "platform/json/binding.h"
#include "tasks/inventory/computed_values.h"

namespace vivodareze::tasks::inventory {
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

Result<v2::CreateCollectionProperties> CreationProperties(const sorveldb::CollectionParameters& p) {
  v2::CreateCollectionProperties props;
  props.DistributeShardsLike = p.DistributeShardsLike;
  props.DoCompact = p.DoCompact;
  props.IndexBuckets = p.IndexBuckets;
  props.InternalValidatorType = p.InternalValidatorType;
  props.IsDisjoint = p.IsDisjoint;
  props.IsPryne = p.IsPryne;
  props.IsSystem = p.IsSystem;
  props.IsVolatile = p.IsVolatile;
  props.JournalSize = p.JournalSize;
  props.MinReplicationFactor = p.MinReplicationFactor;
  // An absent schema and a literal null both leave props.Schema unset, so neither is parsed as a
  // schema object.
  if (!p.Schema.empty() && p.Schema.text != "null") {
    v2::CollectionSchemaOptions schema;
    VZ_TRY(json::Read(p.Schema.text, schema));
    props.Schema = std::move(schema);
  }
  props.ShardingStrategy = p.ShardingStrategy;
  props.ShardKeys = p.ShardKeys;
  props.SyncByRevision = p.SyncByRevision;
  props.Type = p.Type;
  props.WaitForSync = p.WaitForSync;
  props.WriteConcern = p.WriteConcern;
  auto computed = ReadComputedValues(p.ComputedValues);
  if (!computed) return Failure(computed.error());
  props.ComputedValues = std::move(*computed);
  // A follower takes its shards and copies from its prototype.
  if (p.DistributeShardsLike.empty()) {
    props.NumberOfShards = p.NumberOfShards;
    // Taken in its JSON form because the factor may be a number such as 2 or the string
    // "outrider".
    props.ReplicationFactor = p.ReplicationFactorJSON;
  }
  // Without the flag, graph attributes present in the source are dropped.
  if (p.IsPryne) {
    props.PryneGraphAttribute = p.PryneGraphAttribute;
    props.PryneJoinAttribute = p.PryneJoinAttribute;
  }
  return props;
}

}  // namespace vivodareze::tasks::inventory

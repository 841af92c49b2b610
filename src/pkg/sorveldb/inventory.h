// The inventory of a database: everything in it but the documents, as the
// database reports it, with the lookups and orderings the synchronization
// builds on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/free_object.h"
#include "platform/log/logger.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection_records.h"

namespace vivodareze::json {
class Writer;
}  // namespace vivodareze::json

namespace vivodareze::sorveldb {

inline constexpr int64_t kDocumentCollection = 2;
inline constexpr int64_t kEdgeCollection = 3;

// Shard ID to the servers holding it, the leader first.
using ShardMap = std::map<std::string, std::vector<std::string>>;

struct CollectionParameters {
  std::string ID;
  std::string Name;
  int64_t Status = 0;
  std::string StatusString;
  int64_t Type = 0;
  bool IsSystem = false;
  std::string GloballyUniqueId;
  std::string DistributeShardsLike;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsPryneChild = false;
  int64_t NumberOfShards = 0;
  // A number, or the text "outrider" for a collection on every DB server.
  record::RawJSON ReplicationFactorJSON;
  int64_t MinReplicationFactor = 0;
  int64_t WriteConcern = 0;
  bool WaitForSync = false;
  // The schema object ({"rule", "level", "message"}), empty when none.
  record::RawJSON Schema;
  std::string ShardingStrategy;
  std::vector<std::string> ShardKeys;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  // The list of computed values, kept as read.
  record::RawJSON ComputedValues;
  bool DoCompact = false;
  int64_t IndexBuckets = 0;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  bool CacheEnabled = false;
  bool SyncByRevision = false;
  record::RawJSON KeyOptions;
  bool UsesRevisionsAsDocumentIds = false;
  ShardMap Shards;

  // The replication factor; -1 for "outrider", 0 when absent or unreadable.
  int64_t ReplicationFactor() const;
  void SetReplicationFactor(int64_t factor);
  bool IsOutrider() const { return ReplicationFactor() == -1; }

  static constexpr auto Fields() {
    using R = CollectionParameters;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("id", &R::ID, kOmitEmpty),
                 MakeField("name", &R::Name, kOmitEmpty),
                 MakeField("status", &R::Status, kOmitEmpty),
                 MakeField("statusString", &R::StatusString, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty),
                 MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty),
                 MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                 MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
                 MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                 MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                 MakeField("isPryneChild", &R::IsPryneChild, kOmitEmpty),
                 MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactorJSON, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty),
                 MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                 MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                 MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                 MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty),
                 MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                 MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty),
                 MakeField("isVolatile", &R::IsVolatile, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                 MakeField("keyOptions", &R::KeyOptions, kOmitEmpty),
                 MakeField("usesRevisionsAsDocumentIds", &R::UsesRevisionsAsDocumentIds, kOmitEmpty),
                 MakeField("shards", &R::Shards, kOmitEmpty));
  }
};

// An index definition, kept exactly as read.
class InventoryIndex {
 public:
  InventoryIndex() = default;
  explicit InventoryIndex(json::FreeObject object) : object_(std::move(object)) {}
  Result<std::string> GetID() const { return object_.GetString("id"); }
  Result<std::string> GetName() const { return object_.GetString("name"); }
  Result<std::string> GetType() const { return object_.GetString("type"); }
  // An empty list when absent.
  Result<std::vector<json::Value>> GetFields() const { return object_.GetList("fields", false); }
  const json::FreeObject& object() const { return object_; }
  bool empty() const { return object_.members().empty(); }

 private:
  json::FreeObject object_;
};

// A view definition, kept exactly as read.
class InventoryView {
 public:
  InventoryView() = default;
  explicit InventoryView(json::FreeObject object) : object_(std::move(object)) {}
  Result<std::string> GetName() const { return object_.GetString("name"); }
  std::string GetNameUnsafe() const { return GetName().value_or(std::string()); }
  void SetName(std::string_view name) { object_.SetString("name", name); }
  Result<bool> GetIsSystem() const { return object_.GetBool("isSystem", false); }
  // Sorts a search-alias view's "indexes" into one order, so that equal views
  // compare equal whatever order each side listed them in.
  void SortIndexes();
  bool Equal(const InventoryView& other) const;
  json::FreeObject& object() { return object_; }
  const json::FreeObject& object() const { return object_; }

 private:
  json::FreeObject object_;
};

struct InventoryCollection {
  CollectionParameters Parameters;
  std::vector<InventoryIndex> Indexes;
  int64_t PlanVersion = 0;
  bool IsReady = false;
  bool AllInSync = false;

  static constexpr auto Fields() {
    using R = InventoryCollection;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("parameters", &R::Parameters),
                 MakeField("indexes", &R::Indexes, kOmitEmpty),
                 MakeField("planVersion", &R::PlanVersion, kOmitEmpty),
                 MakeField("isReady", &R::IsReady, kOmitEmpty),
                 MakeField("allInSync", &R::AllInSync, kOmitEmpty));
  }

  // The first index of the same type with the same fields (in any order).
  Result<std::pair<InventoryIndex, bool>> FindIndex(const InventoryIndex& index) const;
};

struct ReplicationState {
  bool Running = false;
  std::string LastLogTick;
  std::string LastUncommittedLogTick;
  int64_t TotalEvents = 0;
  record::Timestamp Time;

  static constexpr auto Fields() {
    using R = ReplicationState;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("running", &R::Running, kOmitEmpty),
                 MakeField("lastLogTick", &R::LastLogTick, kOmitEmpty),
                 MakeField("lastUncommittedLogTick", &R::LastUncommittedLogTick, kOmitEmpty),
                 MakeField("totalEvents", &R::TotalEvents, kOmitEmpty),
                 MakeField("time", &R::Time));
  }
};

// The inventory members whose JSON form their types do not give
// (inventory_json.cpp).
// "properties": left out when every member of the database's properties is.
struct DatabasePropertiesCodec {
  using Info = quorvex::v2::sorveldb::DatabaseInfo;
  static Result<void> Read(const json::Value& value, Info& info);
  static Result<void> Write(json::Writer& w, const Info& info);
  static bool Empty(const Info& info);
};
// "state": a text (the server says "unused") is the empty state, an object
// replaces the state whole.
struct ReplicationStateCodec {
  static Result<void> Read(const json::Value& value, ReplicationState& state);
  static Result<void> Write(json::Writer& w, const ReplicationState& state);
  static bool Empty(const ReplicationState&) { return false; }
};

struct DatabaseInventory {
  quorvex::v2::sorveldb::DatabaseInfo Info;
  std::vector<InventoryCollection> Collections;
  std::vector<InventoryView> Views;
  ReplicationState State;
  std::string Tick;

  static constexpr auto Fields() {
    using R = DatabaseInventory;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("properties", &R::Info, kOmitEmpty).WithCodec<DatabasePropertiesCodec>(),
                 MakeField("collections", &R::Collections, kOmitEmpty),
                 MakeField("views", &R::Views, kOmitEmpty),
                 MakeField("state", &R::State).WithCodec<ReplicationStateCodec>(),
                 MakeField("tick", &R::Tick, kOmitEmpty));
  }

  int64_t PlanVersion() const;
  const InventoryCollection* CollectionByName(std::string_view name) const;
  Result<std::optional<InventoryView>> ViewByName(std::string_view name) const;
};

// JSON reading and writing of an inventory. Empty members are left out when
// written, except a collection's "parameters", the "state" and its "time".
//
// An inventory holds an entry per collection and shard of a database, so its
// answer can be large: reading splits it with the data-path reader and
// decodes one collection (or view) at a time, so that the memory it takes is
// the text, the inventory read and one collection's decoded form, never the
// whole answer's. What an answer may weigh is the fetching call's cap
// (kInventoryAnswerBytes).
Result<DatabaseInventory> ReadDatabaseInventory(std::string_view json, const log::Logger& logger = log::Logger());
// The same for an answer read under ctx: decoding ends with the context's
// error (ErrDeadlineExceeded once its deadline passed) when the context ends
// on the way; it is checked before each collection and view.
Result<DatabaseInventory> ReadDatabaseInventory(const Context& ctx, std::string_view json,
                                                const log::Logger& logger = log::Logger());
Result<std::string> WriteDatabaseInventory(const DatabaseInventory& inventory);
// The "state" member: "unused" or any other text is an empty state (an
// unknown text is logged as a warning), null is empty, else an object.
Result<ReplicationState> ReadReplicationState(const json::Value& value, const log::Logger& logger);

struct ShardInfo {
  std::string ID;
  int64_t Number = 0;
  std::vector<std::string> DBServers;
};

struct CollectionPropertyChange {
  std::string Name;
  std::string NewValue;  // the two values as JSON text
  std::string OldValue;
};

// The shards in shard-index order (by the number in the ID, not the text).
std::vector<ShardInfo> SortedShards(const ShardMap& shards);
// The shard's ID and leader; a not-found error when there is no such shard
// or it has no server.
Result<std::pair<std::string, std::string>> GetShardLeader(const ShardMap& shards, int shard_index);

std::optional<CollectionPropertyChange> GetImmutablePropertyChanged(const CollectionParameters& next,
                                                                    const CollectionParameters& old);
std::vector<std::string> GetMutablePropertiesChanged(const CollectionParameters& next,
                                                     const CollectionParameters& old);

bool SlicesEqualIgnoreOrder(const std::vector<json::Value>& a, const std::vector<json::Value>& b);

// The names of a collection (by its decimal ID) and of its index (by ID).
std::pair<std::string, std::string> GetIndexNameFromIndexID(const std::vector<InventoryCollection>& collections,
                                                            int64_t collection_id, int64_t index_id);
// Rewrites search-alias view index references from IDs to names, in place.
void AdjustDatabaseInventory(DatabaseInventory& inventory);

// Strict orders: "a comes before b".
bool AdditionOrderLess(const InventoryCollection& a, const InventoryCollection& b);
bool RemovalOrderLess(const InventoryCollection& a, const InventoryCollection& b);
bool ViewOrderLess(const InventoryView& a, const InventoryView& b);

}  // namespace vivodareze::sorveldb

// What a coordinator reports of a cluster: its health, its server counts and
// the replication inventory of one database, with the small look-ups callers
// make on the inventory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log/logger.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/error.h"
#include "quorvex/content_type.h"
#include "quorvex/database.h"
#include "quorvex/v2/sorveldb/shared/version.h"
#include "quorvex/view_type.h"

namespace vivodareze::json {
class Value;
class Writer;
}  // namespace vivodareze::json

namespace vivodareze::quorvex {

struct ServerStatus : record::TextType {
  using TextType::TextType;
};
struct ServerSyncStatus : record::TextType {
  using TextType::TextType;
};

struct ServerHealth {
  std::string Endpoint;
  record::Timestamp LastHeartbeatAcked;
  record::Timestamp LastHeartbeatSent;
  std::string LastHeartbeatStatus;
  std::string Role;
  std::string ShortName;
  ServerStatus Status;
  bool CanBeDeleted = false;
  std::string HostID;
  v2::sorveldb::shared::Version Version;
  EngineType Engine;
  ServerSyncStatus SyncStatus;
  std::optional<std::string> AdvertisedEndpoint;
  std::optional<std::string> Leader;
  std::optional<bool> Leading;
  static constexpr auto Fields() {
    using R = ServerHealth;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("Endpoint", &R::Endpoint),
                         record::MakeField("LastHeartbeatAcked", &R::LastHeartbeatAcked),
                         record::MakeField("LastHeartbeatSent", &R::LastHeartbeatSent),
                         record::MakeField("LastHeartbeatStatus", &R::LastHeartbeatStatus),
                         record::MakeField("Role", &R::Role),
                         record::MakeField("ShortName", &R::ShortName),
                         record::MakeField("Status", &R::Status),
                         record::MakeField("CanBeDeleted", &R::CanBeDeleted),
                         record::MakeField("Host", &R::HostID, kOmitEmpty),
                         record::MakeField("Version", &R::Version, kOmitEmpty),
                         record::MakeField("Engine", &R::Engine, kOmitEmpty),
                         record::MakeField("SyncStatus", &R::SyncStatus, kOmitEmpty),
                         record::MakeField("AdvertisedEndpoint", &R::AdvertisedEndpoint, kOmitEmpty),
                         record::MakeField("Leader", &R::Leader, kOmitEmpty),
                         record::MakeField("Leading", &R::Leading, kOmitEmpty));
  }
};

struct ClusterHealth {
  std::string ID;
  std::map<std::string, ServerHealth> Health;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("ClusterId", &ClusterHealth::ID),
                         record::MakeField("Health", &ClusterHealth::Health));
  }
};

struct NumberOfServersResponse {
  int NoCoordinators = 0;
  int NoDBServers = 0;
  std::vector<std::string> CleanedServerIDs;
  static constexpr auto Fields() {
    using R = NumberOfServersResponse;
    return record::Table(record::MakeField("numberOfCoordinators", &R::NoCoordinators, record::kOmitEmpty),
                         record::MakeField("numberOfDBServers", &R::NoDBServers, record::kOmitEmpty),
                         record::MakeField("cleanedServers", &R::CleanedServerIDs, record::kOmitEmpty));
  }
};

// The replication state of a database.
struct State {
  bool Running = false;
  std::string LastLogTick;
  std::string LastUncommittedLogTick;
  int64_t TotalEvents = 0;
  record::Timestamp Time;

  // A JSON text reads as the zero state: "unused" silently, any other text
  // with a warning in the inventory log (never on standard output, where
  // command-line tools print their tables). An object replaces the state
  // whole; null gives the zero state.
  Result<void> UnmarshalJSON(std::string_view data);

  static constexpr auto Fields() {
    using R = State;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("running", &R::Running, kOmitEmpty),
                         record::MakeField("lastLogTick", &R::LastLogTick, kOmitEmpty),
                         record::MakeField("lastUncommittedLogTick", &R::LastUncommittedLogTick, kOmitEmpty),
                         record::MakeField("totalEvents", &R::TotalEvents, kOmitEmpty),
                         record::MakeField("time", &R::Time));
  }
};

// Where the inventory records report what they could not read (a warning
// per unknown replication state). Discards records until set.
void SetInventoryLogger(log::Logger logger);

struct InventoryIndex {
  std::string ID;
  std::string Type;
  std::vector<std::string> IndexFields;
  bool Unique = false;
  bool Sparse = false;
  bool Deduplicate = false;
  int MinLength = 0;
  bool GeoJSON = false;
  std::string Name;
  int ExpireAfter = 0;
  bool Estimates = false;
  std::string FieldValueTypes;
  std::optional<bool> CacheEnabled;

  // Same length, and every entry of the index's fields is among the given
  // ones: order and repetition do not count.
  bool FieldsEqual(const std::vector<std::string>& fields) const;

  static constexpr auto Fields() {
    using R = InventoryIndex;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("id", &R::ID, kOmitEmpty),
                         record::MakeField("type", &R::Type, kOmitEmpty),
                         record::MakeField("fields", &R::IndexFields, kOmitEmpty),
                         record::MakeField("unique", &R::Unique),
                         record::MakeField("sparse", &R::Sparse),
                         record::MakeField("deduplicate", &R::Deduplicate),
                         record::MakeField("minLength", &R::MinLength, kOmitEmpty),
                         record::MakeField("geoJson", &R::GeoJSON, kOmitEmpty),
                         record::MakeField("name", &R::Name, kOmitEmpty),
                         record::MakeField("expireAfter", &R::ExpireAfter, kOmitEmpty),
                         record::MakeField("estimates", &R::Estimates, kOmitEmpty),
                         record::MakeField("fieldValueTypes", &R::FieldValueTypes, kOmitEmpty),
                         record::MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty));
  }
};

struct InventoryKeyOptions {
  bool AllowUserKeys = false;
  // Never on the wire; kept for callers that still set it.
  int64_t LastValue = 0;
  uint64_t LastValueV2 = 0;
  std::string Type;
};

// The members of the inventory whose JSON form their types do not give
// (cluster_inventory.cpp).
// "keyOptions": one "lastValue" on the wire, written from LastValueV2, or
// from LastValue when that is 0, and read into both.
struct InventoryKeyOptionsCodec {
  static Result<void> Read(const json::Value& value, InventoryKeyOptions& options);
  static Result<void> Write(json::Writer& w, const InventoryKeyOptions& options);
  static bool Empty(const InventoryKeyOptions&) { return false; }
};
// "replicationFactor": a number, or "outrider" for -1 (a collection on
// every server); null and other texts are refused.
struct InventoryReplicationFactorCodec {
  static constexpr bool kReadsNull = true;
  static Result<void> Read(const json::Value& value, int& factor);
  static Result<void> Write(json::Writer& w, int factor);
  static bool Empty(int factor) { return factor == 0; }
};
// "state": as State reads it (a text is the zero state).
struct InventoryStateCodec {
  static Result<void> Read(const json::Value& value, State& state);
  static Result<void> Write(json::Writer& w, const State& state);
  static bool Empty(const State&) { return false; }
};

// A collection's properties.
struct InventoryCollectionParameters {
  bool CacheEnabled = false;
  bool Deleted = false;
  std::string DistributeShardsLike;
  bool DoCompact = false;
  std::string GloballyUniqueId;
  std::string ID;
  int IndexBuckets = 0;
  std::vector<InventoryIndex> Indexes;
  int InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsPryneChild = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  InventoryKeyOptions KeyOptions;
  int MinReplicationFactor = 0;
  std::string Name;
  int NumberOfShards = 0;
  std::string Path;
  std::string PlanID;
  int ReplicationFactor = 0;
  // The collection's schema as the server wrote it.
  record::RawJSON Schema;
  std::vector<int> ShadowCollections;
  std::string ShardingStrategy;
  std::vector<std::string> ShardKeys;
  std::map<std::string, std::vector<std::string>> Shards;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  int Status = 0;
  bool SyncByRevision = false;
  int Type = 0;
  bool UsesRevisionsAsDocumentIds = false;
  bool WaitForSync = false;
  int WriteConcern = 0;
  // The computed values as the server wrote them.
  record::RawJSON ComputedValues;

  // A collection kept on every server: -1, "outrider" on the wire.
  bool IsOutrider() const { return ReplicationFactor == -1; }

  Result<std::string> MarshalJSON() const;
  // Replaces the whole record.
  Result<void> UnmarshalJSON(std::string_view data);

  static constexpr auto Fields() {
    using R = InventoryCollectionParameters;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(
        MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty), MakeField("deleted", &R::Deleted, kOmitEmpty),
        MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
        MakeField("doCompact", &R::DoCompact, kOmitEmpty),
        MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty), MakeField("id", &R::ID, kOmitEmpty),
        MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty), MakeField("indexes", &R::Indexes, kOmitEmpty),
        MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
        MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty), MakeField("isPryne", &R::IsPryne, kOmitEmpty),
        MakeField("isPryneChild", &R::IsPryneChild, kOmitEmpty), MakeField("isSystem", &R::IsSystem, kOmitEmpty),
        MakeField("isVolatile", &R::IsVolatile, kOmitEmpty), MakeField("journalSize", &R::JournalSize, kOmitEmpty),
        MakeField("keyOptions", &R::KeyOptions).WithCodec<InventoryKeyOptionsCodec>(),
        MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
        MakeField("name", &R::Name, kOmitEmpty), MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
        MakeField("path", &R::Path, kOmitEmpty), MakeField("planId", &R::PlanID, kOmitEmpty),
        MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty).WithCodec<InventoryReplicationFactorCodec>(),
        MakeField("schema", &R::Schema, kOmitEmpty),
        MakeField("shadowCollections", &R::ShadowCollections, kOmitEmpty),
        MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
        MakeField("shardKeys", &R::ShardKeys, kOmitEmpty), MakeField("shards", &R::Shards, kOmitEmpty),
        MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
        MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
        MakeField("status", &R::Status, kOmitEmpty), MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
        MakeField("type", &R::Type, kOmitEmpty),
        MakeField("usesRevisionsAsDocumentIds", &R::UsesRevisionsAsDocumentIds, kOmitEmpty),
        MakeField("waitForSync", &R::WaitForSync, kOmitEmpty), MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
        MakeField("computedValues", &R::ComputedValues, kOmitEmpty));
  }
};

struct InventoryCollection {
  InventoryCollectionParameters Parameters;
  std::vector<InventoryIndex> Indexes;
  int64_t PlanVersion = 0;
  bool IsReady = false;
  bool AllInSync = false;

  // The first index of exactly this type whose fields pass FieldsEqual.
  std::pair<InventoryIndex, bool> IndexByFieldsAndType(const std::vector<std::string>& fields,
                                                       std::string_view type) const;

  static constexpr auto Fields() {
    using R = InventoryCollection;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("parameters", &R::Parameters),
                         record::MakeField("indexes", &R::Indexes, kOmitEmpty),
                         record::MakeField("planVersion", &R::PlanVersion, kOmitEmpty),
                         record::MakeField("isReady", &R::IsReady, kOmitEmpty),
                         record::MakeField("allInSync", &R::AllInSync, kOmitEmpty));
  }
};

// A view of the inventory; the search-view properties stand at the view's
// own level and are kept member by member as the server wrote them.
struct InventoryView {
  std::string Name;
  bool Deleted = false;
  std::string ID;
  bool IsSystem = false;
  std::string PlanID;
  ViewType Type;
  std::map<std::string, record::RawJSON> Properties;

  static constexpr auto Fields() {
    using R = InventoryView;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("name", &R::Name, kOmitEmpty), MakeField("deleted", &R::Deleted, kOmitEmpty),
                         MakeField("id", &R::ID, kOmitEmpty), MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                         MakeField("planId", &R::PlanID, kOmitEmpty), MakeField("type", &R::Type, kOmitEmpty),
                         MakeField("", &R::Properties, record::kRest | kOmitEmpty));
  }
};

// One database as the cluster inventory reports it.
struct DatabaseInventory {
  DatabaseInfo Info;
  std::vector<InventoryCollection> Collections;
  std::vector<InventoryView> Views;
  quorvex::State State;
  std::string Tick;

  // Every collection is ready; true without collections.
  bool IsReady() const;
  // The first collection's plan version, 0 without collections.
  int64_t PlanVersion() const;
  // First exact (case-sensitive) match by name.
  std::pair<InventoryCollection, bool> CollectionByName(std::string_view name) const;
  std::pair<InventoryView, bool> ViewByName(std::string_view name) const;

  // The table's JSON, for the binary document format too (which knows no
  // codecs nor rest fields); reading replaces the whole record.
  Result<std::string> MarshalJSON() const;
  Result<void> UnmarshalJSON(std::string_view data);

  static constexpr auto Fields() {
    using R = DatabaseInventory;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("properties", &R::Info), MakeField("collections", &R::Collections, kOmitEmpty),
                         MakeField("views", &R::Views, kOmitEmpty),
                         MakeField("state", &R::State).WithCodec<InventoryStateCodec>(),
                         MakeField("tick", &R::Tick, kOmitEmpty));
  }
};

}  // namespace vivodareze::quorvex

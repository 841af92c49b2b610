// Records of databases and collections: descriptions, creation properties,
// property changes. A replication factor travels as a number, or as the text
// "outrider" for -1 (a shard on every server); records keep it as its JSON
// text and offer it as an integer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"
#include "platform/record/fields.h"

namespace vivodareze::quorvex::v2::sorveldb {

// The JSON text of a replication factor: "outrider" for -1, else the number;
// empty (left out) for 0.
record::RawJSON ReplicationFactorJSON(int64_t factor);
// The factor of its JSON text: a number cut toward zero, "outrider" for -1,
// 0 for an absent one; anything else is a type mismatch naming the value.
Result<int64_t> ParseReplicationFactor(const record::RawJSON& raw);

// The basic description of a collection, also embedded inline in CollectionExtendedInfo. A member
// the reply leaves out keeps its default, so a Status of 0 or a false IsSystem can also mean that
// nothing was reported.
struct CollectionInfo {
  std::string ID;
  std::string Name;
  int64_t Status = 0;
  std::string StatusString;
  int64_t Type = 0;
  bool IsSystem = false;
  std::string GloballyUniqueId;

  // Binds JSON names to members for both reading and writing. A member added to the struct without
  // an entry here is neither read nor sent.
  static constexpr auto Fields() {
    using R = CollectionInfo;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("id", &R::ID, kOmitEmpty),           MakeField("name", &R::Name, kOmitEmpty),
                 MakeField("status", &R::Status, kOmitEmpty),   MakeField("statusString", &R::StatusString, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty),       MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty));
  }
};

// The form used when creating a collection. Replies use CollectionKeyOptionsInfo, where a plain
// bool is enough because there is no unset state to send.
struct CollectionKeyOptions {
  // The convenient form of AllowUserKeysPtr; never written itself.
  bool AllowUserKeys = false;
  // The member that travels as "allowUserKeys". Optional, so that unset, false and true stay three
  // different requests.
  std::optional<bool> AllowUserKeysPtr;
  std::string Type;
  // A zero Increment or Offset is left out of the request, which is the same as not giving one.
  int64_t Increment = 0;
  int64_t Offset = 0;

  // A true AllowUserKeys sets an absent AllowUserKeysPtr.
  void Init() {
    // An explicit pointer-form value wins: with AllowUserKeys true and AllowUserKeysPtr false,
    // false is kept. With AllowUserKeys false and nothing else set, the member stays absent, so
    // refusing user keys takes an explicit false in AllowUserKeysPtr. Running it twice changes
    // nothing more.
    if (!AllowUserKeysPtr && AllowUserKeys) AllowUserKeysPtr = true;
  }

  static constexpr auto Fields() {
    using R = CollectionKeyOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("allowUserKeys", &R::AllowUserKeysPtr, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty), MakeField("increment", &R::Increment, kOmitEmpty),
                 MakeField("offset", &R::Offset, kOmitEmpty));
  }
};

// Used in both directions: sent when a collection is created or changed, and read back in
// CollectionExtendedInfo.
struct ComputedValue {
  std::string Name;
  std::string Expression;
  std::vector<std::string> ComputeOn;
  // Written even when false, as its table entry has no kOmitEmpty; the two optional flags after it
  // are left out while unset.
  bool Overwrite = false;
  std::optional<bool> FailOnWarning;
  std::optional<bool> KeepNull;

  static constexpr auto Fields() {
    using R = ComputedValue;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("name", &R::Name), MakeField("expression", &R::Expression),
                 MakeField("computeOn", &R::ComputeOn, kOmitEmpty), MakeField("overwrite", &R::Overwrite),
                 MakeField("failOnWarning", &R::FailOnWarning, kOmitEmpty),
                 MakeField("keepNull", &R::KeepNull, kOmitEmpty));
  }
};

// Shared by creation, property changes and the properties reply. Each of them holds it as an
// optional, so a collection without a schema is told apart from one whose schema has empty
// members.
struct CollectionSchemaOptions {
  // The schema rule, a JSON object kept as its text.
  record::RawJSON Rule;
  std::string Level;
  std::string Message;

  // Parses the text as one JSON value and keeps it as the rule; a text that
  // does not parse leaves the rule as it was.
  Result<void> LoadRule(std::string_view text);

  static constexpr auto Fields() {
    using R = CollectionSchemaOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("rule", &R::Rule, kOmitEmpty), MakeField("level", &R::Level, kOmitEmpty),
                 MakeField("message", &R::Message, kOmitEmpty));
  }
};

// The body for creating a collection. Each entry of its table has kOmitEmpty, so a
// default-constructed record adds no members and the request names only what the caller filled in.
struct CreateCollectionProperties {
  // Optional, like DoCompact, so that false can be sent. The plain bools further down are left out
  // when false and can therefore only switch something on.
  std::optional<bool> CacheEnabled;
  std::string DistributeShardsLike;
  std::optional<bool> DoCompact;
  int64_t IndexBuckets = 0;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  std::optional<CollectionKeyOptions> KeyOptions;
  // Sent independently of WriteConcern; neither is filled in from the other here.
  int64_t MinReplicationFactor = 0;
  int64_t NumberOfShards = 0;
  // See ReplicationFactorJSON.
  record::RawJSON ReplicationFactor;
  std::optional<CollectionSchemaOptions> Schema;
  std::string ShardingStrategy;
  // An empty list is left out rather than sent as [].
  std::vector<std::string> ShardKeys;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  bool SyncByRevision = false;
  int64_t Type = 0;
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  std::vector<ComputedValue> ComputedValues;

  // Has to run before the record is encoded: a true AllowUserKeys is not in the key options' table
  // and would be lost without this step. Absent key options stay absent, so no empty "keyOptions"
  // object appears.
  void Init() {
    if (KeyOptions) KeyOptions->Init();
  }

  static constexpr auto Fields() {
    using R = CreateCollectionProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                 MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                 MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty),
                 MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
                 MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                 MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                 MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("isVolatile", &R::IsVolatile, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("keyOptions", &R::KeyOptions, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty),
                 MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                 MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                 MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                 MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                 MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty));
  }
};

// Has no field table, unlike the properties above, so it is not a record that can be encoded as a
// body.
struct CreateCollectionOptions {
  std::optional<bool> EnforceReplicationFactor;
};

// The description of one database. As in CollectionInfo, members missing from the reply keep their
// defaults.
struct DatabaseInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  bool IsSystem = false;
  // Kept as raw text and not checked by this record; ParseReplicationFactor turns it into an
  // integer and can fail, for instance on the text "many".
  record::RawJSON ReplicationFactor;
  int64_t WriteConcern = 0;
  std::string Sharding;
  std::string ReplicationVersion;

  static constexpr auto Fields() {
    using R = DatabaseInfo;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("id", &R::ID, kOmitEmpty),
                 MakeField("name", &R::Name, kOmitEmpty),
                 MakeField("path", &R::Path, kOmitEmpty),
                 MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("sharding", &R::Sharding, kOmitEmpty),
                 MakeField("replicationVersion", &R::ReplicationVersion, kOmitEmpty));
  }
};

// Collection names grouped by the access a transaction declares. An empty group is left out, so a
// transaction that only writes sends just "write".
struct TransactionCollections {
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  std::vector<std::string> Exclusive;

  static constexpr auto Fields() {
    using R = TransactionCollections;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("read", &R::Read, kOmitEmpty), MakeField("write", &R::Write, kOmitEmpty),
                 MakeField("exclusive", &R::Exclusive, kOmitEmpty));
  }
};

// Optional members tell "not given" from a real zero or false: a LockTimeout of 0 is a value to
// send, an unset one is not.
struct TransactionJSOptions {
  std::string Action;
  std::optional<bool> WaitForSync;
  std::optional<bool> AllowImplicit;
  std::optional<int64_t> LockTimeout;
  std::vector<std::string> Params;
  std::optional<int64_t> MaxTransactionSize;
  // Its table entry has no kOmitEmpty, so "collections" is written even when its three lists are
  // empty, as is an empty "action".
  TransactionCollections Collections;

  static constexpr auto Fields() {
    using R = TransactionJSOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("action", &R::Action),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("allowImplicit", &R::AllowImplicit, kOmitEmpty),
                 MakeField("lockTimeout", &R::LockTimeout, kOmitEmpty),
                 MakeField("params", &R::Params, kOmitEmpty),
                 MakeField("maxTransactionSize", &R::MaxTransactionSize, kOmitEmpty),
                 MakeField("collections", &R::Collections));
  }
};

// The key options as a reply reports them. Increment and Offset are not in this table, so they are
// not available from here.
struct CollectionKeyOptionsInfo {
  std::string Type;
  bool AllowUserKeys = false;
  static constexpr auto Fields() {
    using R = CollectionKeyOptionsInfo;
    return record::Table(record::MakeField("type", &R::Type, record::kOmitEmpty),
                         record::MakeField("allowUserKeys", &R::AllowUserKeys, record::kOmitEmpty));
  }
};

// The part common to CollectionProperties and CollectionShards, which both embed it inline under
// the name Extended. CheckReplicationFactor in collection.cpp reaches the factor through that
// name, so a reply record passed to it needs the same member.
struct CollectionExtendedInfo {
  CollectionInfo Info;
  bool CacheEnabled = false;
  CollectionKeyOptionsInfo KeyOptions;
  int64_t MinReplicationFactor = 0;
  int64_t NumberOfShards = 0;
  std::string ShardingStrategy;
  std::vector<std::string> ShardKeys;
  // The text exactly as the reply gave it, a number or "outrider" in quotes; empty when the reply
  // had none.
  record::RawJSON ReplicationFactor;
  bool WaitForSync = false;
  int64_t WriteConcern = 0;
  int64_t InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryneChild = false;
  bool IsPryne = false;
  std::vector<ComputedValue> ComputedValues;

  static constexpr auto Fields() {
    using R = CollectionExtendedInfo;
    using record::kOmitEmpty;
    using record::MakeField;
    // The empty name goes with kInline: Info's members sit beside the others in one JSON object
    // instead of under a key of their own.
    return Table(MakeField("", &R::Info, record::kInline),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("keyOptions", &R::KeyOptions),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                 MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                 MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
                 MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                 MakeField("isPryneChild", &R::IsPryneChild, kOmitEmpty),
                 MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty));
  }
};

// Inlining goes two levels deep here. A flat reply {"id":"7","numberOfShards":3,"indexBuckets":8}
// fills Extended.Info.ID, Extended.NumberOfShards and IndexBuckets.
struct CollectionProperties {
  CollectionExtendedInfo Extended;
  int64_t IndexBuckets = 0;
  bool DoCompact = false;
  int64_t JournalSize = 0;
  bool IsVolatile = false;
  std::string PryneJoinAttribute;
  std::string PryneGraphAttribute;
  std::string DistributeShardsLike;
  bool UsesRevisionsAsDocumentIds = false;
  bool SyncByRevision = false;
  // Unset when the reply has no schema, so test it before reading the rule.
  std::optional<CollectionSchemaOptions> Schema;

  // The replication factor as read (validated when the reply was read).
  int64_t ReplicationFactor() const { return ParseReplicationFactor(Extended.ReplicationFactor).value_or(0); }
  // True for the text "outrider" and also for the number -1, as both parse to -1. An absent factor
  // reads as 0 and gives false. The text is parsed anew on each call.
  bool IsOutrider() const { return ReplicationFactor() == -1; }

  static constexpr auto Fields() {
    using R = CollectionProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("", &R::Extended, record::kInline),
                 MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty),
                 MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("isVolatile", &R::IsVolatile, kOmitEmpty),
                 MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                 MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                 MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                 MakeField("usesRevisionsAsDocumentIds", &R::UsesRevisionsAsDocumentIds, kOmitEmpty),
                 MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty));
  }
};

// The reply of Collection::Shards: the common description with the shard map beside it in the same
// object.
struct CollectionShards {
  CollectionExtendedInfo Extended;
  // Ordered by key, so walking it gives the same order whatever order the reply used.
  std::map<std::string, std::vector<std::string>> Shards;

  static constexpr auto Fields() {
    using R = CollectionShards;
    return record::Table(record::MakeField("", &R::Extended, record::kInline),
                         record::MakeField("shards", &R::Shards, record::kOmitEmpty));
  }
};

// A partial change: each table entry has kOmitEmpty, so members left alone are not mentioned in
// the request. WaitForSync is optional here, though plain in CreateCollectionProperties, because a
// change must also be able to turn it off.
struct SetCollectionPropertiesOptions {
  std::optional<bool> WaitForSync;
  int64_t JournalSize = 0;
  // Best filled with ReplicationFactorJSON: 3 gives the text 3, -1 gives "outrider" in quotes, and
  // 0 gives empty text, which leaves the factor out of the change.
  record::RawJSON ReplicationFactor;
  int64_t MinReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::optional<bool> CacheEnabled;
  std::optional<CollectionSchemaOptions> Schema;
  // An empty list is left out, so it reads as "no change" and not as a request to remove the
  // existing values.
  std::vector<ComputedValue> ComputedValues;

  static constexpr auto Fields() {
    using R = SetCollectionPropertiesOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty));
  }
};

// Has no field table because it travels in the query: Collection::RemoveWithOptions turns a set
// IsSystem into the isSystem parameter.
struct RemoveCollectionOptions {
  std::optional<bool> IsSystem;
};

}  // namespace vivodareze::quorvex::v2::sorveldb

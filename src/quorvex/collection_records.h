// Records of collections: descriptions, properties, statistics, shard maps,
// and the options of creation and of property changes.
//
// A replication factor travels as a JSON number, or as the text "outrider"
// for -1 (a collection kept on every server). The record codec knows no such
// type, so the wire forms keep the factor as its JSON text and convert it
// with ReplicationFactorJSON / ParseReplicationFactor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/error.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

// The server's numeric codes, passed through unchanged.
using CollectionStatus = int;
using CollectionType = int;

// Being its own type over record::TextType, a key generator's text stays distinct from the other
// text types below, although each of them is stored and written as plain text. The inherited
// constructors let it be built straight from a string, as in KeyGeneratorType("traditional").
struct KeyGeneratorType : record::TextType {
  using TextType::TextType;
};
// In records that have a member of this same name, the type has to be written as
// quorvex::ShardingStrategy, because the member hides the type inside the struct.
struct ShardingStrategy : record::TextType {
  using TextType::TextType;
};
struct CollectionSchemaLevel : record::TextType {
  using TextType::TextType;
};
struct ComputeOn : record::TextType {
  using TextType::TextType;
};

// A collection with a shard on every server.
inline constexpr int ReplicationFactorOutrider = -1;

// The JSON text of a replication factor: "outrider" for -1, else the number;
// empty (so left out where omitted when empty) for 0.
record::RawJSON ReplicationFactorJSON(int factor);
// The factor of its JSON text: a number cut toward zero, the text
// "outrider" for -1, 0 when absent. Anything else is a type mismatch naming
// the raw text and the type "replicationFactor"; bad JSON fails unchanged.
Result<int> ParseReplicationFactor(const record::RawJSON& raw);

// The larger records inline this one, so its keys sit at the top level of their JSON and not in a
// nested object. A key added here therefore also joins the key space of CollectionProperties and
// CollectionChecksum.
struct CollectionInfo {
  std::string ID;
  std::string Name;
  // Zero doubles as "not in the answer", since an absent key leaves the default in place.
  CollectionStatus Status = 0;
  std::string StatusString;
  CollectionType Type = 0;
  bool IsSystem = false;
  std::string GloballyUniqueId;
  std::string Checksum;
  // The table pairs each JSON key with a member pointer, and the record codec reads and writes by
  // it. A member without an entry neither travels nor is filled. Table has no using-declaration,
  // unlike MakeField; it is found by argument-dependent lookup through the field types.
  static constexpr auto Fields() {
    using R = CollectionInfo;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("id", &R::ID, kOmitEmpty),
                 MakeField("name", &R::Name, kOmitEmpty),
                 MakeField("status", &R::Status, kOmitEmpty),
                 MakeField("statusString", &R::StatusString, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty),
                 MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty),
                 MakeField("checksum", &R::Checksum, kOmitEmpty));
  }
};

// Field order matters to callers that build this as an aggregate: ComputedValue{"v", "RETURN 1",
// {}, true, std::nullopt, std::nullopt} fills the members by position, so a new member belongs at
// the end.
struct ComputedValue {
  std::string Name;
  std::string Expression;
  // The element type is qualified because the member takes the same name and would hide it inside
  // the struct.
  std::vector<quorvex::ComputeOn> ComputeOn;
  bool Overwrite = false;
  // An optional keeps three states apart: absent leaves the key out, while true and false are both
  // sent. A plain bool marked kOmitEmpty could not send false.
  std::optional<bool> FailOnWarning;
  std::optional<bool> KeepNull;
  static constexpr auto Fields() {
    using R = ComputedValue;
    using record::kOmitEmpty;
    using record::MakeField;
    // Name, expression and overwrite carry no kOmitEmpty, so they are written even when empty or
    // false. A value with only name "v", expression "RETURN 1" and overwrite true becomes
    // {"name":"v","expression":"RETURN 1","overwrite":true}; the empty list and the unset
    // optionals vanish.
    return Table(MakeField("name", &R::Name),
                 MakeField("expression", &R::Expression),
                 MakeField("computeOn", &R::ComputeOn, kOmitEmpty),
                 MakeField("overwrite", &R::Overwrite),
                 MakeField("failOnWarning", &R::FailOnWarning, kOmitEmpty),
                 MakeField("keepNull", &R::KeepNull, kOmitEmpty));
  }
};

struct CollectionSchemaOptions {
  // Held as JSON text and not decoded, so the rule goes out as it was loaded. LoadRule checks the
  // text first; assigning this member directly skips that check.
  record::RawJSON Rule;  // any JSON value
  CollectionSchemaLevel Level;
  std::string Message;
  std::string Type;
  // Stores the JSON text as the rule; bad JSON is returned and the rule kept.
  Result<void> LoadRule(std::string_view json_text);
  static constexpr auto Fields() {
    using R = CollectionSchemaOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("rule", &R::Rule, kOmitEmpty), MakeField("level", &R::Level, kOmitEmpty),
                 MakeField("message", &R::Message, kOmitEmpty), MakeField("type", &R::Type, kOmitEmpty));
  }
};

// The read side of the key options. CollectionKeyOptions is the separate form for creating a
// collection, with increment and offset in place of the last value.
struct CollectionPropertiesKeyOptions {
  KeyGeneratorType Type;
  // A plain bool suffices for reading, but an absent key and false look the same here.
  bool AllowUserKeys = false;
  uint64_t LastValue = 0;
  static constexpr auto Fields() {
    using R = CollectionPropertiesKeyOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("type", &R::Type, kOmitEmpty), MakeField("allowUserKeys", &R::AllowUserKeys, kOmitEmpty),
                 MakeField("lastValue", &R::LastValue, kOmitEmpty));
  }
};

// Describes a collection as the server reports it. Except for the replication factor, the members
// are filled through Fields(), and numbers, flags and texts keep their zero or empty default when
// the answer lacks the key.
struct CollectionProperties {
  CollectionInfo Info;
  SorvelError Error;
  bool WaitForSync = false;
  bool DoCompact = false;
  int64_t JournalSize = 0;
  bool CacheEnabled = false;
  std::vector<ComputedValue> ComputedValues;
  CollectionPropertiesKeyOptions KeyOptions;
  int NumberOfShards = 0;
  std::vector<std::string> ShardKeys;
  // -1 for a collection on every server. It has no key here: Properties and
  // Shards fill it from the answer's "replicationFactor".
  int ReplicationFactor = 0;
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  std::string PryneJoinAttribute;
  // Qualified because the member of the same name hides the type within this struct.
  quorvex::ShardingStrategy ShardingStrategy;
  std::string DistributeShardsLike;
  bool UsesRevisionsAsDocumentIds = false;
  bool SyncByRevision = false;
  std::string Revision;
  // Absent means the answer had no schema, which differs from a schema whose members are all
  // empty.
  std::optional<CollectionSchemaOptions> Schema;
  bool IsDisjoint = false;
  bool IsPryneChild = false;
  std::optional<int> InternalValidatorType;
  bool IsPryne = false;
  std::string StatusString;
  std::string TempObjectId;
  std::string ObjectId;

  // Depends on ReplicationFactor having been filled in. A record decoded through Fields() alone
  // still holds 0 and answers false, even if the JSON said "outrider".
  bool IsOutrider() const { return ReplicationFactor == ReplicationFactorOutrider; }

  static constexpr auto Fields() {
    using R = CollectionProperties;
    using record::kInline;
    using record::kOmitEmpty;
    using record::MakeField;
    // The empty key with kInline merges the members of Info and Error into this object, so a
    // top-level "name":"c" lands in Info.Name. There is deliberately no entry for
    // "replicationFactor": its value may be a number or a text, which an int member cannot take.
    return Table(MakeField("", &R::Info, kInline),
                 MakeField("", &R::Error, kInline),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty),
                 MakeField("keyOptions", &R::KeyOptions),
                 MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                 MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                 MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                 MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                 MakeField("usesRevisionsAsDocumentIds", &R::UsesRevisionsAsDocumentIds, kOmitEmpty),
                 MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                 MakeField("revision", &R::Revision, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty),
                 MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                 MakeField("isPryneChild", &R::IsPryneChild, kOmitEmpty),
                 MakeField("internalValidatorType", &R::InternalValidatorType),
                 MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                 MakeField("statusString", &R::StatusString, kOmitEmpty),
                 MakeField("tempObjectId", &R::TempObjectId, kOmitEmpty),
                 MakeField("objectId", &R::ObjectId, kOmitEmpty));
  }
};

// Differs from CountFileSize only in the key of its second number, "size" against "fileSize". The
// two cannot be merged, because the figures use both spellings.
struct CountSize {
  int64_t Count = 0;
  int64_t Size = 0;
  static constexpr auto Fields() {
    using record::kOmitEmpty;
    return record::Table(record::MakeField("count", &CountSize::Count, kOmitEmpty),
                         record::MakeField("size", &CountSize::Size, kOmitEmpty));
  }
};
struct CountFileSize {
  int64_t Count = 0;
  int64_t FileSize = 0;
  static constexpr auto Fields() {
    using record::kOmitEmpty;
    return record::Table(record::MakeField("count", &CountFileSize::Count, kOmitEmpty),
                         record::MakeField("fileSize", &CountFileSize::FileSize, kOmitEmpty));
  }
};

// Groups the counters of one collection. The nested groups are plain values, so a group missing
// from the answer reads as zeros and not as absent.
struct CollectionFigures {
  CountFileSize DataFiles;
  int64_t UncollectedLogfileEntries = 0;
  int64_t DocumentReferences = 0;
  // Declared in place because only CompactionStatus uses it. Both members are left out of the JSON
  // when empty.
  struct Compaction {
    std::string Message;
    record::Timestamp Time;
    static constexpr auto Fields() {
      return record::Table(record::MakeField("message", &Compaction::Message, record::kOmitEmpty),
                           record::MakeField("time", &Compaction::Time, record::kOmitEmpty));
    }
  } CompactionStatus;
  CountFileSize Compactors;
  struct DeadFigures {
    int64_t Count = 0;
    int64_t Deletion = 0;
    int64_t Size = 0;
    static constexpr auto Fields() {
      using record::kOmitEmpty;
      return record::Table(record::MakeField("count", &DeadFigures::Count, kOmitEmpty),
                           record::MakeField("deletion", &DeadFigures::Deletion, kOmitEmpty),
                           record::MakeField("size", &DeadFigures::Size, kOmitEmpty));
    }
  } Dead;
  CountSize Indexes;
  CountSize ReadCache;
  std::string WaitingFor;
  CountSize Alive;
  int64_t LastTick = 0;
  CountFileSize Journals;
  CountSize Revisions;
  // From here on the figures are optional, so a caller can tell a size of 0 from an answer that
  // did not report one.
  std::optional<int64_t> DocumentsSize;
  std::optional<bool> CacheInUse;
  std::optional<int64_t> CacheSize;
  std::optional<int64_t> CacheUsage;
  static constexpr auto Fields() {
    using R = CollectionFigures;
    using record::kOmitEmpty;
    using record::MakeField;
    // Keys must match the server's spelling, which is not uniform: "datafiles" and "readcache" are
    // all lower case, while "waitingFor" is not. The group entries lack kOmitEmpty, so they are
    // written even when their counters are zero.
    return Table(MakeField("datafiles", &R::DataFiles),
                 MakeField("uncollectedLogfileEntries", &R::UncollectedLogfileEntries, kOmitEmpty),
                 MakeField("documentReferences", &R::DocumentReferences, kOmitEmpty),
                 MakeField("compactionStatus", &R::CompactionStatus),
                 MakeField("compactors", &R::Compactors),
                 MakeField("dead", &R::Dead),
                 MakeField("indexes", &R::Indexes),
                 MakeField("readcache", &R::ReadCache),
                 MakeField("waitingFor", &R::WaitingFor, kOmitEmpty),
                 MakeField("alive", &R::Alive),
                 MakeField("lastTick", &R::LastTick, kOmitEmpty),
                 MakeField("journals", &R::Journals),
                 MakeField("revisions", &R::Revisions),
                 MakeField("documentsSize", &R::DocumentsSize, kOmitEmpty),
                 MakeField("cacheInUse", &R::CacheInUse, kOmitEmpty),
                 MakeField("cacheSize", &R::CacheSize, kOmitEmpty),
                 MakeField("cacheUsage", &R::CacheUsage, kOmitEmpty));
  }
};

// The error, the properties and these counters share one flat JSON object; only "figures" is
// nested. Properties.ReplicationFactor is not filled by this table, for the reason given at
// CollectionProperties.
struct CollectionStatistics {
  SorvelError Error;
  CollectionProperties Properties;
  int64_t Count = 0;
  int64_t JournalSize = 0;
  CollectionFigures Figures;
  static constexpr auto Fields() {
    using R = CollectionStatistics;
    using record::MakeField;
    return Table(MakeField("", &R::Error, record::kInline), MakeField("", &R::Properties, record::kInline),
                 MakeField("count", &R::Count, record::kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, record::kOmitEmpty),
                 MakeField("figures", &R::Figures));
  }
};

struct CollectionChecksum {
  SorvelError Error;
  CollectionInfo Info;  // "checksum" carries the checksum
  // A text, not a number. An answer such as {"checksum":"abc","revision":17} fails on this member,
  // and the checksum decoded before it is still there beside the error.
  std::string Revision;
  static constexpr auto Fields() {
    using R = CollectionChecksum;
    using record::MakeField;
    return Table(MakeField("", &R::Error, record::kInline), MakeField("", &R::Info, record::kInline),
                 MakeField("revision", &R::Revision, record::kOmitEmpty));
  }
};

// Combines the flat properties with the shard map. The map orders shards by ID whatever the order
// in the answer, while each server list keeps its own order, so ["B","A"] stays that way.
struct CollectionShards {
  CollectionProperties Properties;
  // The servers holding each shard, in the order of the answer.
  std::map<std::string, std::vector<std::string>> Shards;  // shard ID -> server IDs
  static constexpr auto Fields() {
    using R = CollectionShards;
    return record::Table(record::MakeField("", &R::Properties, record::kInline),
                         record::MakeField("shards", &R::Shards, record::kOmitEmpty));
  }
};

// The key generator of a new collection.
struct CollectionKeyOptions {
  // Reaches the server only through Init (when true) or AllowUserKeysPtr.
  bool AllowUserKeys = false;
  // This is the member that is written. Set it to false to forbid user keys explicitly, since a
  // false AllowUserKeys sends nothing.
  std::optional<bool> AllowUserKeysPtr;
  KeyGeneratorType Type;
  int Increment = 0;
  int Offset = 0;
  // A true AllowUserKeys is carried into an absent AllowUserKeysPtr.
  void Init() {
    // An explicit choice wins: with AllowUserKeys true and the pointer set to false, false is
    // sent. With both unset nothing changes and the key is left out. Running it again has no
    // further effect.
    if (!AllowUserKeysPtr && AllowUserKeys) AllowUserKeysPtr = AllowUserKeys;
  }
  static constexpr auto Fields() {
    using R = CollectionKeyOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    // "allowUserKeys" is bound to the optional and not to the plain bool, so a true AllowUserKeys
    // is lost unless Init ran before encoding.
    return Table(MakeField("allowUserKeys", &R::AllowUserKeysPtr, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty), MakeField("increment", &R::Increment, kOmitEmpty),
                 MakeField("offset", &R::Offset, kOmitEmpty));
  }
};

// Has no Fields() of its own, because the request body also needs the collection's name and the
// text form of the replication factor. Members left at their defaults are not sent: a default
// record yields {"name":"c"}, the same body as passing no options.
struct CreateCollectionOptions {
  // Unset leaves the server's default in force, while false is an explicit request.
  std::optional<bool> CacheEnabled;
  std::vector<ComputedValue> ComputedValues;
  std::string DistributeShardsLike;
  std::optional<bool> DoCompact;
  int IndexBuckets = 0;
  // Zero counts as unset here, whereas CollectionProperties uses an optional for the same setting.
  int InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int JournalSize = 0;
  std::optional<CollectionKeyOptions> KeyOptions;
  int MinReplicationFactor = 0;
  int NumberOfShards = 0;
  // -1 for a collection on every server.
  int ReplicationFactor = 0;
  std::optional<CollectionSchemaOptions> Schema;
  quorvex::ShardingStrategy ShardingStrategy;
  std::vector<std::string> ShardKeys;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  bool SyncByRevision = false;
  CollectionType Type = 0;
  bool WaitForSync = false;
  int WriteConcern = 0;

  // Completes the nested key options in place, so it needs a mutable record, and the caller sees
  // the change afterwards.
  void Init() {
    // Without key options there is nothing to complete, and none are created.
    if (KeyOptions) KeyOptions->Init();
  }
};

// The changes SetProperties asks for. Its JSON form writes -1 as "outrider"
// and reading it replaces the whole record.
struct SetCollectionPropertiesOptions {
  std::optional<bool> WaitForSync;
  // Zero means "leave unchanged" for the numbers here, as they are dropped from the JSON when
  // zero. A request to set one of them to 0 cannot be expressed.
  int64_t JournalSize = 0;
  int ReplicationFactor = 0;
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  // Optional so that switching the cache off can be sent: false is written, unset is not.
  std::optional<bool> CacheEnabled;
  std::optional<CollectionSchemaOptions> Schema;
  // An empty list is left out as well, so it means no change and does not ask to remove the
  // computed values.
  std::vector<ComputedValue> ComputedValues;

  // With only WriteConcern set to 2 the result is {"writeConcern":2}. It fails through the Result
  // rather than returning partial text.
  Result<std::string> MarshalJSON() const;
  // Members the text does not mention go back to their defaults, so this cannot be used to merge
  // changes into a filled record. Broken JSON or an unknown factor text such as "all" is returned
  // as an error.
  Result<void> UnmarshalJSON(std::string_view text);
};

}  // namespace vivodareze::quorvex

// Records of the masters' REST interface as operators, the other data
// center's masters and the operator commands see it.
//
// Each record is a plain value; its field table fixes the JSON keys for the
// whole system. Records that carry secrets offer String(), which masks them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/endpoint.h"
#include "client/role.h"
#include "client/sync_status.h"
#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"
#include "quorvex/v2/sorveldb/shared/version_info.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::client {

using record::kInline;
using record::kOmitEmpty;
using record::kSecret;
using record::MakeField;
using record::Timestamp;

// ---- Small answers --------------------------------------------------------

struct VersionInfo {
  std::string Version;
  std::string Build;

  // A member reaches JSON only through its row here, while the defaulted operator== compares all
  // members. A member added without a row would make two records differ that encode alike. The
  // same holds for the other records in this header.
  static constexpr auto Fields() {
    using R = VersionInfo;
    return Table(MakeField("version", &R::Version), MakeField("build", &R::Build));
  }
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// The role is kept as text. A value other than "master" or "worker" can be held, and both
// IsMaster() and IsWorker() are then false.
struct RoleInfo {
  // The type is qualified because the member has the same name; an unqualified Role would change
  // its meaning within the class.
  client::Role Role;

  static constexpr auto Fields() {
    using R = RoleInfo;
    return Table(MakeField("role", &R::Role));
  }
  friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
};

// Used both in MastersResponse and in ClusterConfiguration, so a changed key alters both answers.
struct MasterInfo {
  std::string ID;
  // A single address as plain text, not the client::Endpoint type that the synchronization records
  // use.
  std::string Endpoint;
  // Nothing in the record limits a list to one leader; whoever fills the list has to see to that.
  // The row lacks kOmitEmpty, so false is written out too.
  bool Leader = false;
  std::string Version;

  static constexpr auto Fields() {
    using R = MasterInfo;
    return Table(MakeField("id", &R::ID), MakeField("endpoint", &R::Endpoint), MakeField("leader", &R::Leader),
                 MakeField("version", &R::Version));
  }
  friend bool operator==(const MasterInfo&, const MasterInfo&) = default;
};

struct MastersResponse {
  std::vector<MasterInfo> Masters;

  static constexpr auto Fields() {
    using R = MastersResponse;
    // Without kOmitEmpty the key is written even when there are no masters.
    return Table(MakeField("masters", &R::Masters));
  }
  friend bool operator==(const MastersResponse&, const MastersResponse&) = default;
};

struct EndpointsResponse {
  // One Endpoint value under a plural key: the type can stand for several addresses, which is why
  // IsSame can intersect two of them.
  client::Endpoint Endpoints;

  static constexpr auto Fields() {
    using R = EndpointsResponse;
    return Table(MakeField("endpoints", &R::Endpoints));
  }
  friend bool operator==(const EndpointsResponse&, const EndpointsResponse&) = default;
};

// ---- Synchronization status -----------------------------------------------

struct ShardSyncInfo {
  std::string Database;
  std::string Collection;
  // Held as int64_t here, while the checksum and inventory maps use int for their shard index;
  // moving a value from here to there narrows it.
  int64_t ShardIndex = 0;
  // Kept as received. Code that compares it should normalise first, as SyncInfo does for its own
  // status.
  SyncStatus Status;
  std::string StatusMessage;
  // A zero delay is left out of the JSON, so a reader cannot tell "no delay" from "not reported".
  Duration Delay{};
  Timestamp LastMessage;
  Timestamp LastDataChange;
  Timestamp LastShardMasterChange;
  bool ShardMasterKnown = false;
  // Left out when false, unlike ShardMasterKnown, which is written either way. A reader that
  // starts from a fresh record gets false from the missing key.
  bool InSync = false;

  static constexpr auto Fields() {
    using R = ShardSyncInfo;
    // The keys mix two styles, "shardIndex" beside "status_message". They are the wire format, so
    // renaming one for consistency would break peers that use the present name.
    return Table(MakeField("database", &R::Database),
                 MakeField("collection", &R::Collection),
                 MakeField("shardIndex", &R::ShardIndex),
                 MakeField("status", &R::Status),
                 MakeField("status_message", &R::StatusMessage, kOmitEmpty),
                 MakeField("delay", &R::Delay, kOmitEmpty),
                 MakeField("last_message", &R::LastMessage),
                 MakeField("last_data_change", &R::LastDataChange),
                 MakeField("last_shard_master_change", &R::LastShardMasterChange),
                 MakeField("shard_master_known", &R::ShardMasterKnown),
                 MakeField("in_sync", &R::InSync, kOmitEmpty));
  }
  friend bool operator==(const ShardSyncInfo&, const ShardSyncInfo&) = default;
};

struct OutgoingSyncInfo {
  // The key that GetOutgoingStatus searches for. Duplicates are not prevented; the first entry
  // wins.
  std::string ID;
  // Qualified for the same reason as RoleInfo::Role: the member takes the name of its type.
  client::Endpoint Endpoint;
  // May hold a form that is not normalised; GetOutgoingStatus normalises it on the way out.
  SyncStatus Status;
  std::vector<ShardSyncInfo> Shards;
  // Carried beside Shards and not computed from it, so a record can report 12 shards with an empty
  // list. Code that fills Shards has to set this as well.
  int64_t ShardsCount = 0;
  bool ActiveBarrier = false;

  static constexpr auto Fields() {
    using R = OutgoingSyncInfo;
    return Table(MakeField("id", &R::ID),
                 MakeField("endpoint", &R::Endpoint),
                 MakeField("status", &R::Status),
                 MakeField("shards", &R::Shards, kOmitEmpty),
                 MakeField("shardsCount", &R::ShardsCount, kOmitEmpty),
                 MakeField("active_barrier", &R::ActiveBarrier, kOmitEmpty));
  }
  friend bool operator==(const OutgoingSyncInfo&, const OutgoingSyncInfo&) = default;
};

struct SyncInfo {
  Endpoint Source;
  // Stored without normalising; IsInactive() normalises its own copy, so comparing this member
  // directly can give a different answer.
  SyncStatus Status;
  std::vector<ShardSyncInfo> Shards;
  // IsInactive() reads this count, not the Shards list. A record filled with Shards alone would
  // keep 0 here and could pass for inactive. Negative values count as none.
  int64_t ShardsCount = 0;
  // Separate from ShardsCount and not consulted by IsInactive(); nothing here checks that it is
  // the larger of the two.
  int64_t TotalShardsCount = 0;
  // A single entry makes IsInactive() false, whatever status that entry has.
  std::vector<OutgoingSyncInfo> Outgoing;
  bool CancellationAborted = false;

  static constexpr auto Fields() {
    using R = SyncInfo;
    // "source" and "status" are written even when empty; the other keys appear only when they have
    // something to say, so their absence means the member's default.
    return Table(MakeField("source", &R::Source),
                 MakeField("status", &R::Status),
                 MakeField("shards", &R::Shards, kOmitEmpty),
                 MakeField("shardsCount", &R::ShardsCount, kOmitEmpty),
                 MakeField("totalShardsCount", &R::TotalShardsCount, kOmitEmpty),
                 MakeField("outgoing", &R::Outgoing, kOmitEmpty),
                 MakeField("cancellationAborted", &R::CancellationAborted, kOmitEmpty));
  }

  // No outgoing synchronization, no incoming shard, and an inactive status.
  bool IsInactive() const;
  // The normalised status of the first outgoing entry with this ID, and true;
  // the empty status and false when there is none.
  std::pair<SyncStatus, bool> GetOutgoingStatus(std::string_view target_id) const;

  friend bool operator==(const SyncInfo&, const SyncInfo&) = default;
};

// ---- Configuring a synchronization ------------------------------------------

struct SynchronizationRequest {
  // Must not be empty for Validate(), and IsSame() needs at least one endpoint in common with the
  // other request.
  Endpoint Source;
  // Holds the client key among other things. For logs use String(), which masks secrets; encoding
  // the record as plain JSON is meant for the peer.
  tasks::TLSAuthentication Authentication;
  // Absent means true (IsForce).
  std::optional<bool> Force;

  static constexpr auto Fields() {
    using R = SynchronizationRequest;
    // An unset Force is left out, and the receiver's IsForce() then gives true, the same answer as
    // on the sending side.
    return Table(MakeField("source", &R::Source), MakeField("authentication", &R::Authentication),
                 MakeField("force", &R::Force, kOmitEmpty));
  }

  // The optional keeps three states: unset and true give true, and only an explicit false gives
  // false. A plain bool with default false would turn a missing key into "not forced".
  bool IsForce() const { return Force.value_or(true); }
  // Relies on the copy constructor. A future member that held its data through a shared pointer
  // would tie the clone to the original.
  SynchronizationRequest Clone() const { return *this; }
  // The sources share an endpoint and the certificates and key are equal;
  // the client token and the force flag are not compared.
  bool IsSame(const SynchronizationRequest& other) const;
  // Source, its validity, client certificate, client key and CA certificate,
  // in this order; each failure wraps BadRequestError.
  Result<void> Validate() const;
  // The record with its secrets masked.
  std::string String() const;

  friend bool operator==(const SynchronizationRequest&, const SynchronizationRequest&) = default;
};

// Two grades of obstacle: an error blocks in any case, a warning only without force.
// IsCompatible() and ConvertToError() must follow the same rule, so that an incompatible record
// gives an error and a compatible one gives none.
struct SyncCompatibility {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;

  static constexpr auto Fields() {
    using R = SyncCompatibility;
    // Because empty lists are left out, the text built by ConvertToError() names only what is
    // present, such as {"errors":["e"]}.
    return Table(MakeField("errors", &R::Errors, kOmitEmpty), MakeField("warnings", &R::Warnings, kOmitEmpty));
  }

  // No errors, and no warnings unless forced.
  bool IsCompatible(bool force) const { return Errors.empty() && (Warnings.empty() || force); }
  // No error when compatible; otherwise an error whose text is the JSON of
  // the remaining errors and warnings (warnings dropped when forced).
  Error ConvertToError(bool force) const;

  friend bool operator==(const SyncCompatibility&, const SyncCompatibility&) = default;
};

struct CancelSynchronizationRequest {
  // Zero is left out of the JSON, so a zero timeout and an absent one look the same to the
  // receiver.
  Duration WaitTimeout{};
  // Here a missing key means false, the opposite of SynchronizationRequest::Force, where it means
  // true. Code that handles both requests must not share one default.
  bool Force = false;
  // Nothing in the record ties this to Force; it can be set while Force is false.
  Duration ForceTimeout{};
  quorvex::v2::sorveldb::shared::ServerMode TargetServerMode;
  quorvex::v2::sorveldb::shared::ServerMode SourceServerMode;

  static constexpr auto Fields() {
    using R = CancelSynchronizationRequest;
    // Each row has kOmitEmpty, so a default request carries no keys at all, and the receiver has
    // to take the defaults from a fresh record.
    return Table(MakeField("wait_timeout", &R::WaitTimeout, kOmitEmpty),
                 MakeField("force", &R::Force, kOmitEmpty),
                 MakeField("force_timeout", &R::ForceTimeout, kOmitEmpty),
                 MakeField("target_server_mode", &R::TargetServerMode, kOmitEmpty),
                 MakeField("source_server_mode", &R::SourceServerMode, kOmitEmpty));
  }
  friend bool operator==(const CancelSynchronizationRequest&, const CancelSynchronizationRequest&) = default;
};

// A response in which nothing is set encodes without any key. Readers therefore have to treat a
// missing "aborted" or "cancelling" as false rather than as a malformed answer.
struct CancelSynchronizationResponse {
  bool Aborted = false;
  Endpoint Source;
  // Sent as "cluster_id"; when empty, the key is dropped.
  std::string ClusterID;
  bool Cancelling = false;
  std::string Message;

  static constexpr auto Fields() {
    using R = CancelSynchronizationResponse;
    return Table(MakeField("aborted", &R::Aborted, kOmitEmpty), MakeField("source", &R::Source, kOmitEmpty),
                 MakeField("cluster_id", &R::ClusterID, kOmitEmpty),
                 MakeField("cancelling", &R::Cancelling, kOmitEmpty),
                 MakeField("message", &R::Message, kOmitEmpty));
  }
  friend bool operator==(const CancelSynchronizationResponse&, const CancelSynchronizationResponse&) = default;
};

struct SynchronizationBarrierStatus {
  int64_t InSyncShards = 0;
  // Zero here does not show by itself that shards are in sync: the counts {0, 0} have it as well
  // as {8, 0}. Read it together with InSyncShards.
  int64_t NotInSyncShards = 0;
  // Written even when false, so an answer states it explicitly while the zero counts beside it are
  // dropped.
  bool SourceServerReadonly = false;
  // A source's answer: its clock when it found itself read-only. The target
  // dates the evidence of its shards against it (see SynchronizationStatus).
  std::optional<Timestamp> SourceTime;

  static constexpr auto Fields() {
    using R = SynchronizationBarrierStatus;
    // "SourceServerReadonly" is spelled like the member, unlike its neighbours; peers match on
    // this exact key. SourceTime is optional, so an answer without a clock stays distinct from one
    // with a zero timestamp.
    return Table(MakeField("in_sync_shards", &R::InSyncShards, kOmitEmpty),
                 MakeField("not_in_sync_shards", &R::NotInSyncShards, kOmitEmpty),
                 MakeField("SourceServerReadonly", &R::SourceServerReadonly),
                 MakeField("source_time", &R::SourceTime, kOmitEmpty));
  }
  friend bool operator==(const SynchronizationBarrierStatus&, const SynchronizationBarrierStatus&) = default;
};

struct MessageTimeoutInfo {
  Duration MessageTimeout{};

  static constexpr auto Fields() {
    using R = MessageTimeoutInfo;
    // The key is present even for a zero duration.
    return Table(MakeField("messageTimeout", &R::MessageTimeout));
  }
  friend bool operator==(const MessageTimeoutInfo&, const MessageTimeoutInfo&) = default;
};

// ---- Checksums ------------------------------------------------------------

struct ChecksumSynchronizationRequestOptions {
  // Zero or below: no limit of the master's own.
  Duration Timeout{};

  static constexpr auto Fields() {
    using R = ChecksumSynchronizationRequestOptions;
    // Without kOmitEmpty a zero timeout is sent as such, so the receiver sees the "no limit" value
    // explicitly.
    return Table(MakeField("timeout", &R::Timeout));
  }
  friend bool operator==(const ChecksumSynchronizationRequestOptions&,
                         const ChecksumSynchronizationRequestOptions&) = default;
};

// An object around one string: shard lists hold records with a "checksum" key, while index and
// view lists hold bare strings. AreShardsTheSame() compares the Checksum member and not the whole
// record, so a further member would not affect its result.
struct ShardChecksum {
  std::string Checksum;

  static constexpr auto Fields() {
    using R = ShardChecksum;
    return Table(MakeField("checksum", &R::Checksum));
  }
  friend bool operator==(const ShardChecksum&, const ShardChecksum&) = default;
};

// The lists do not say which data center an entry came from. Their order is only the order of
// appending, so a mismatch shows that the centers differ but not which one is off.
struct CollectionChecksum {
  // One checksum per contributing data center, by shard index.
  std::map<int, std::vector<ShardChecksum>> Shards;
  // One checksum of the index definitions per contributing data center.
  std::vector<std::string> Indexes;

  static constexpr auto Fields() {
    using R = CollectionChecksum;
    // The Indexes member travels as "indexesChecksum" and disappears when empty, while "shards" is
    // written even without entries.
    return Table(MakeField("shards", &R::Shards), MakeField("indexesChecksum", &R::Indexes, kOmitEmpty));
  }
  friend bool operator==(const CollectionChecksum&, const CollectionChecksum&) = default;
};

// Filled and compared like CollectionChecksum::Indexes: entries are appended, and the first one is
// the yardstick for the rest.
struct ViewChecksum {
  std::vector<std::string> Checksums;

  static constexpr auto Fields() {
    using R = ViewChecksum;
    return Table(MakeField("checksums", &R::Checksums, kOmitEmpty));
  }
  friend bool operator==(const ViewChecksum&, const ViewChecksum&) = default;
};

// Collections and views have maps of their own, so a view and a collection of the same name do not
// collide.
struct DatabaseChecksum {
  std::map<std::string, CollectionChecksum> Collections;
  std::map<std::string, ViewChecksum> Views;

  static constexpr auto Fields() {
    using R = DatabaseChecksum;
    return Table(MakeField("collections", &R::Collections, kOmitEmpty), MakeField("views", &R::Views, kOmitEmpty));
  }
  friend bool operator==(const DatabaseChecksum&, const DatabaseChecksum&) = default;
};

// A tree of checksums to which each data center adds its own entries.
struct ChecksumSynchronizationResponse {
  // The Add methods create entries here on demand. Inserting an empty DatabaseChecksum by hand
  // changes equality and the JSON, but not the answer of a getter.
  std::map<std::string, DatabaseChecksum> Databases;

  static constexpr auto Fields() {
    using R = ChecksumSynchronizationResponse;
    return Table(MakeField("databases", &R::Databases));
  }

  // Appends and does not replace. Adding {a} and then {b} for shard 3 gives {a, b}, and
  // AreShardsTheSame() turns false; adding {a} twice leaves two entries that agree. An empty list
  // changes nothing.
  void AddShardsChecksums(const std::string& database, const std::string& collection, int shard_index,
                          const std::vector<ShardChecksum>& checksums);
  // Appends to the one index list of the collection, independently of its shards. An empty list
  // creates no entry.
  void AddIndexesChecksums(const std::string& database, const std::string& collection,
                           const std::vector<std::string>& checksums);
  // The same rule for views: append, and leave the tree untouched for an empty list.
  void AddViewChecksums(const std::string& database, const std::string& view,
                        const std::vector<std::string>& checksums);
  // Appends every list of other after the entries already here.
  void Merge(const ChecksumSynchronizationResponse& other);

  // Returns a copy, so changing it does not change the tree. The list is empty when the database,
  // the collection or the shard is missing; the caller cannot tell which.
  std::vector<ShardChecksum> GetChecksums(const std::string& database, const std::string& collection,
                                          int shard_index) const;
  // (all entries equal the first, the list); (true, empty) when missing or empty.
  std::pair<bool, std::vector<std::string>> GetIndexesChecksum(const std::string& database,
                                                               const std::string& collection) const;
  // Same contract as GetIndexesChecksum, over the view's own list.
  std::pair<bool, std::vector<std::string>> GetViewChecksum(const std::string& database,
                                                            const std::string& view) const;
  // Also true for a missing shard and for a single entry, so true does not prove that two data
  // centers were compared. Check the size of GetChecksums() when that matters.
  bool AreShardsTheSame(const std::string& database, const std::string& collection, int shard_index) const;

  friend bool operator==(const ChecksumSynchronizationResponse&, const ChecksumSynchronizationResponse&) = default;
};

// ---- Data-center inventories ----------------------------------------------

struct DataCenterShardResponse {
  std::string ID;

  static constexpr auto Fields() {
    using R = DataCenterShardResponse;
    // The key is upper-case "ID" here but lower-case "id" in DataCenterResponse; both are part of
    // the wire format.
    return Table(MakeField("ID", &R::ID));
  }
  friend bool operator==(const DataCenterShardResponse&, const DataCenterShardResponse&) = default;
};

struct DataCenterCollectionResponse {
  std::string CollectionID;
  // Keyed by shard index. The size of this map is what GetExcludedShardsCount() adds up for an
  // excluded collection.
  std::map<int, DataCenterShardResponse> Shards;

  static constexpr auto Fields() {
    using R = DataCenterCollectionResponse;
    return Table(MakeField("collection_id", &R::CollectionID), MakeField("shards", &R::Shards, kOmitEmpty));
  }
  friend bool operator==(const DataCenterCollectionResponse&, const DataCenterCollectionResponse&) = default;
};

struct DataCenterDatabaseResponse {
  std::string DatabaseID;
  std::map<std::string, DataCenterCollectionResponse> Collections;
  // Used as a set of names: the key carries the information and the record::Empty value only fills
  // the map's second slot.
  std::map<std::string, record::Empty> Views;
  // Has the same type as Collections, so mixing up the two compiles. Only this map enters
  // GetExcludedShardsCount().
  std::map<std::string, DataCenterCollectionResponse> ExcludedCollections;
  // Sent as "error" and dropped when empty. It belongs to one database, so the entries of the
  // others can stand beside it in the same answer.
  std::string Err;

  static constexpr auto Fields() {
    using R = DataCenterDatabaseResponse;
    return Table(MakeField("database_id", &R::DatabaseID), MakeField("collections", &R::Collections, kOmitEmpty),
                 MakeField("views", &R::Views, kOmitEmpty),
                 MakeField("excluded_collections", &R::ExcludedCollections, kOmitEmpty),
                 MakeField("error", &R::Err, kOmitEmpty));
  }
  friend bool operator==(const DataCenterDatabaseResponse&, const DataCenterDatabaseResponse&) = default;
};

struct DataCenterResponse {
  std::map<std::string, DataCenterDatabaseResponse> Databases;
  // "source", "target", or "proxy-" and the master's server ID.
  std::string ID;

  static constexpr auto Fields() {
    using R = DataCenterResponse;
    return Table(MakeField("databases", &R::Databases, kOmitEmpty), MakeField("id", &R::ID));
  }

  // The number of shards of all excluded collections of all databases.
  int64_t GetExcludedShardsCount() const;

  friend bool operator==(const DataCenterResponse&, const DataCenterResponse&) = default;
};

struct DataCentersResponse {
  // A list and not a map, so equal IDs are possible; ByID() settles them by taking the first.
  std::vector<DataCenterResponse> DataCenters;

  static constexpr auto Fields() {
    using R = DataCentersResponse;
    return Table(MakeField("datacenters", &R::DataCenters, kOmitEmpty));
  }

  // A copy of the first data center with this ID.
  std::optional<DataCenterResponse> ByID(std::string_view id) const;

  friend bool operator==(const DataCentersResponse&, const DataCentersResponse&) = default;
};

// ---- Cluster configuration ------------------------------------------------

struct ClusterConfiguration {
  // The full name matters: an unqualified VersionInfo would be the client's record with Version
  // and Build declared above, a different type.
  quorvex::v2::sorveldb::shared::VersionInfo Version;
  int64_t DBServersCount = 0;
  // This and DiskSpaceFree are written even when zero, so a reader cannot tell a measured 0 from a
  // value that was never filled in.
  int64_t DiskSpaceTotal = 0;
  int64_t DiskSpaceFree = 0;
  bool IsCluster = false;
  std::vector<MasterInfo> MastersInfo;
  int64_t MaxUsedReplicationFactor = 0;
  int64_t MaxUsedNumberOfShards = 0;
  // Easily confused with MaxUsedReplicationFactor. Both are int64_t, so swapping their rows in the
  // table compiles and only shows up in the data a peer receives.
  int64_t MaxReplicationFactor = 0;
  bool ForceUnipart = false;

  static constexpr auto Fields() {
    using R = ClusterConfiguration;
    // No row has kOmitEmpty, so the set of keys is the same for each configuration, filled or not.
    return Table(MakeField("versionInfo", &R::Version),
                 MakeField("dbServersCount", &R::DBServersCount),
                 MakeField("diskSpaceTotal", &R::DiskSpaceTotal),
                 MakeField("diskSpaceFree", &R::DiskSpaceFree),
                 MakeField("isCluster", &R::IsCluster),
                 MakeField("mastersInfo", &R::MastersInfo),
                 MakeField("maxUsedReplicationFactor", &R::MaxUsedReplicationFactor),
                 MakeField("maxUsedNumberOfShards", &R::MaxUsedNumberOfShards),
                 MakeField("maxReplicationFactor", &R::MaxReplicationFactor),
                 MakeField("forceUnipart", &R::ForceUnipart));
  }
  friend bool operator==(const ClusterConfiguration&, const ClusterConfiguration&) = default;
};

// Lists the records that get a JSON declaration of their own. Nested ones such as ShardChecksum or
// DataCenterShardResponse have none and are reached through the tables of the records that hold
// them. A record that is to be read or written by itself needs a line here; status_error.cpp shows
// the matching VZ_JSON_DEFINE for ErrorResponse.
VZ_JSON_DECLARE(VersionInfo)
VZ_JSON_DECLARE(RoleInfo)
VZ_JSON_DECLARE(MasterInfo)
VZ_JSON_DECLARE(MastersResponse)
VZ_JSON_DECLARE(EndpointsResponse)
VZ_JSON_DECLARE(ShardSyncInfo)
VZ_JSON_DECLARE(OutgoingSyncInfo)
VZ_JSON_DECLARE(SyncInfo)
VZ_JSON_DECLARE(SynchronizationRequest)
VZ_JSON_DECLARE(SyncCompatibility)
VZ_JSON_DECLARE(CancelSynchronizationRequest)
VZ_JSON_DECLARE(CancelSynchronizationResponse)
VZ_JSON_DECLARE(SynchronizationBarrierStatus)
VZ_JSON_DECLARE(MessageTimeoutInfo)
VZ_JSON_DECLARE(ChecksumSynchronizationRequestOptions)
VZ_JSON_DECLARE(ChecksumSynchronizationResponse)
VZ_JSON_DECLARE(DataCentersResponse)
VZ_JSON_DECLARE(DataCenterResponse)
VZ_JSON_DECLARE(ClusterConfiguration)

}  // namespace vivodareze::client

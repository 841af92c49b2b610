// The leader's one record of its synchronizations: this data center's
// cluster ID, the incoming synchronization (this data center as target of
// another) and the outgoing targets (this data center as source), each with
// its shards by shard key.
//
// The record is a plain value: copying it copies every list and map, so the
// copy an update works on shares nothing with the state the service holds.
// Its operations never lock, log or touch the agency. The JSON form is what
// the agency stores below "synchronizationState" (see sync_persistence.h);
// an absent shard or target map is written as null and kept apart from an
// empty one, and a token expiry that is unknown is written as the zero time.
// Client keys and tokens are kept in plain form and never logged or shown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_cache.h"
#include "client/client_rest.h"
#include "client/endpoint.h"
#include "client/internal_records.h"
#include "client/sync_records.h"
#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::services::syncmaster {

using record::kInline;
using record::kOmitEmpty;
using record::MakeField;
using record::Timestamp;
using ServerMode = quorvex::v2::sorveldb::shared::ServerMode;

// Database ":" collection ":" decimal shard index, names as the source calls
// them and unescaped.
using ShardKey = std::string;
ShardKey MakeShardKey(const std::string& database, const std::string& collection, int64_t shardIndex);

inline constexpr const char* kSynchronizationStateStructureVersion = "0.2";
inline constexpr const char* kSynchronizationStateStructureVersionV1 = "0.1";

// ---- Token expiry -----------------------------------------------------------

// Less than this left on a token asks for its renewal.
inline constexpr Duration kClientTokenRenewalMargin = std::chrono::hours(2);

struct ClientTokenExpiration {
  // The zero time: unknown.
  Timestamp ClientTokenExpiresAt;

  static constexpr auto Fields() {
    using R = ClientTokenExpiration;
    return Table(MakeField("client-token-expires-at", &R::ClientTokenExpiresAt));
  }

  // Unknown, or less than two hours away.
  bool ClientTokenRenewalNeeded(Time now) const;
  // Now or past; an unknown expiry counts as expired.
  bool IsExpired(Time now) const;

  friend bool operator==(const ClientTokenExpiration&, const ClientTokenExpiration&) = default;
};

ClientTokenExpiration NewClientTokenExpiration(Time now, Duration ttl);

// The other side's queue endpoints and the credentials (with the token's
// expiry) to read from it; one JSON object.
struct RemoteMessageQueueConfig {
  client::MessageQueueConfig Config;  // inline
  ClientTokenExpiration Expiration;   // inline

  static constexpr auto Fields() {
    using R = RemoteMessageQueueConfig;
    return Table(MakeField("", &R::Config, kInline), MakeField("", &R::Expiration, kInline));
  }

  // The queue configuration without the expiry.
  client::MessageQueueConfig Clone() const { return Config.Clone(); }
  // Identical expiry, all four credentials equal, endpoints equal in order.
  bool Equals(const RemoteMessageQueueConfig& other) const;
  // False without a client token; else the expiry's rule.
  bool ClientTokenRenewalNeeded(Time now) const;
  bool IsExpired(Time now) const { return Expiration.IsExpired(now); }

  friend bool operator==(const RemoteMessageQueueConfig&, const RemoteMessageQueueConfig&) = default;
};

// ---- Shards -----------------------------------------------------------------

// The last worker report of a shard; memory only.
struct ShardVolatileState {
  std::string StatusMessage;
  Duration Delay{};
  Timestamp LastMessage;
  Timestamp LastDataChange;
  Timestamp LastShardMasterChange;
  bool ShardMasterKnown = false;
  bool InSync = false;
  // The source's time from which InSync holds (see the report's InSyncAt).
  std::optional<Timestamp> InSyncAt;

  friend bool operator==(const ShardVolatileState&, const ShardVolatileState&) = default;
};

// What UpdateStatus changed.
struct [[nodiscard]] ShardStatusUpdate {
  bool statusChanged = false;
  bool otherChanged = false;
  bool Any() const { return statusChanged || otherChanged; }
};

struct ShardSynchronizationState {
  std::string Database;
  std::string Collection;  // as the source names it
  int64_t ShardIndex = 0;
  client::Channels Channels;
  client::SyncStatus Status;
  bool Reset = false;  // a reset of the shard's synchronization is pending
  ShardVolatileState Volatile;  // not stored

  static constexpr auto Fields() {
    using R = ShardSynchronizationState;
    return Table(MakeField("database", &R::Database), MakeField("collection", &R::Collection),
                 MakeField("shardIndex", &R::ShardIndex), MakeField("channels", &R::Channels),
                 MakeField("state", &R::Status, kOmitEmpty), MakeField("reset", &R::Reset));
  }

  ShardKey CreateShardKey() const { return MakeShardKey(Database, Collection, ShardIndex); }
  // Data channel, then control channel.
  bool IsTopicInUse(const std::string& topic) const;
  // Status, reset flag, either channel, index, collection or database differ.
  bool IsPersistentChanged(const ShardSynchronizationState& other) const;
  client::ShardSyncInfo ClientStatus() const;
  // Applies a worker's report by the status rules; see the definition.
  ShardStatusUpdate UpdateStatus(const client::SynchronizationStatus& report);

  friend bool operator==(const ShardSynchronizationState&, const ShardSynchronizationState&) = default;
};

using ShardMap = std::map<ShardKey, ShardSynchronizationState>;
// Absent (no map) is kept apart from an empty map: absent is stored as null.
using ShardsSynchronizationState = std::optional<ShardMap>;

using FuncUpdateShardState = std::function<void(ShardSynchronizationState& shard, const ShardKey& key)>;

// Deletes the shard's entry when it exists; the key is answered either way.
struct [[nodiscard]] ShardRemoval {
  ShardKey key;
  bool existed = false;
};
ShardRemoval RemoveShard(ShardsSynchronizationState& shards, const std::string& database,
                         const std::string& collection, int64_t shardIndex);
// False when the map is absent or lacks the shard; true otherwise, after
// calling update (when given) on a copy that is stored back under the key.
bool UpdateShardState(ShardsSynchronizationState& shards, const std::string& database,
                      const std::string& collection, int64_t shardIndex, const FuncUpdateShardState& update);
size_t ShardCount(const ShardsSynchronizationState& shards);

// ---- The incoming synchronization ---------------------------------------------

struct SynchronizationStateCancellation {
  Duration OutgoingSynchronizationTimeout{};
  ServerMode TargetServerMode;
  ServerMode SourceServerMode;
  bool Aborted = false;
  bool Force = false;

  static constexpr auto Fields() {
    using R = SynchronizationStateCancellation;
    return Table(MakeField("outgoing_sync_timeout", &R::OutgoingSynchronizationTimeout, kOmitEmpty),
                 MakeField("target_server_mode", &R::TargetServerMode, kOmitEmpty),
                 MakeField("source_server_mode", &R::SourceServerMode, kOmitEmpty),
                 MakeField("aborted", &R::Aborted), MakeField("force", &R::Force));
  }
  void Reset() { *this = SynchronizationStateCancellation{}; }

  friend bool operator==(const SynchronizationStateCancellation&, const SynchronizationStateCancellation&) = default;
};

struct IncomingSynchronizationState {
  client::SynchronizationRequest Request;  // inline
  client::SyncStatus Status;
  SynchronizationStateCancellation Cancellation;
  std::string SourceChannelPrefix;
  std::string TargetChannelPrefix;
  RemoteMessageQueueConfig RemoteMQConfig;
  ShardsSynchronizationState Shards;
  int64_t TotalShardsCount = 0;
  // Memory only: when this data center's own token, handed to the source,
  // stops being valid. Written only under the service's write lock.
  ClientTokenExpiration expiresAt;

  static constexpr auto Fields() {
    using R = IncomingSynchronizationState;
    return Table(MakeField("", &R::Request, kInline), MakeField("state", &R::Status),
                 MakeField("cancellation", &R::Cancellation),
                 MakeField("source-channel-prefix", &R::SourceChannelPrefix, kOmitEmpty),
                 MakeField("target-channel-prefix", &R::TargetChannelPrefix, kOmitEmpty),
                 MakeField("remote-mq-config", &R::RemoteMQConfig), MakeField("shards", &R::Shards),
                 MakeField("total-shards-count", &R::TotalShardsCount, kOmitEmpty));
  }

  void AddShardState(const ShardKey& key, const ShardSynchronizationState& shard);
  ShardRemoval RemoveShardState(const ShardSynchronizationState& shard);
  bool UpdateShardState(const std::string& database, const std::string& collection, int64_t shardIndex,
                        const FuncUpdateShardState& update);
  bool IsTopicInUse(const std::string& topic) const;
  // An unset force flag counts as set.
  bool IsForce() const { return Request.IsForce(); }
  bool IsSame(const client::SynchronizationRequest& request) const { return Request.IsSame(request); }
  Result<void> Validate() const { return Request.Validate(); }
  // With the status "initial-sync" or "running": "running" when every shard
  // runs and there are at least TotalShardsCount of them; else
  // "initial-sync" (also when there is no shard).
  void UpdateStatusFromShardStates();
  // Back to "inactive" with nothing configured; expiresAt is kept.
  void Reset();

  // A client to the source's masters / the source's queue.
  Result<std::shared_ptr<client::API>> CreateMasterClient(client::Cacher& cacher, bool fixed) const;
  Result<std::shared_ptr<client::API>> CreateDirectMQClient(client::Cacher& cacher, bool fixed) const;

  friend bool operator==(const IncomingSynchronizationState&, const IncomingSynchronizationState&) = default;
};

// ---- The outgoing targets ------------------------------------------------------

struct OutgoingSynchronizationState {
  client::OutgoingSynchronizationRequest Request;  // inline
  ClientTokenExpiration Expiration;                // inline
  client::SyncStatus Status;
  ServerMode SourceServerMode;
  ShardsSynchronizationState Shards;
  bool ActiveBarrier = false;

  static constexpr auto Fields() {
    using R = OutgoingSynchronizationState;
    return Table(MakeField("", &R::Request, kInline), MakeField("", &R::Expiration, kInline),
                 MakeField("state", &R::Status, kOmitEmpty),
                 MakeField("source_server_mode", &R::SourceServerMode, kOmitEmpty),
                 MakeField("shards", &R::Shards), MakeField("active_barrier", &R::ActiveBarrier));
  }

  void AddShardState(const ShardKey& key, const ShardSynchronizationState& shard);
  ShardRemoval RemoveShardState(const ShardSynchronizationState& shard);
  bool UpdateShardState(const std::string& database, const std::string& collection, int64_t shardIndex,
                        const FuncUpdateShardState& update);
  // The inventory channel, then the shards' channels.
  bool IsTopicInUse(const std::string& topic) const;
  // With the status "initial-sync" or "running": "initial-sync" while some
  // shard initializes or synchronizes initially, else "running" (also
  // without shards).
  void UpdateStatusFromShardStates();
  // False without a client token in "mq-config"; else the expiry's rule.
  bool ClientTokenRenewalNeeded(Time now) const;
  bool IsExpired(Time now) const { return Expiration.IsExpired(now); }
  Result<std::shared_ptr<client::API>> CreateDirectMQClient(client::Cacher& cacher) const;

  friend bool operator==(const OutgoingSynchronizationState&, const OutgoingSynchronizationState&) = default;
};

using OutgoingsSynchronizationState = std::optional<std::map<std::string, OutgoingSynchronizationState>>;

struct OutgoingSynchronizationTargets {
  OutgoingsSynchronizationState Targets;

  static constexpr auto Fields() {
    using R = OutgoingSynchronizationTargets;
    return Table(MakeField("targets", &R::Targets));
  }
  friend bool operator==(const OutgoingSynchronizationTargets&, const OutgoingSynchronizationTargets&) = default;
};

using FuncUpdateTarget = std::function<void(OutgoingSynchronizationState& target)>;

// ---- The whole record -----------------------------------------------------------

struct SynchronizationState {
  // In-memory change counter: 0 after a load, raised by one each time the
  // service swaps in a changed copy. Not stored.
  int64_t version = 0;
  std::string StructureVersion;
  std::string ClusterID;
  IncomingSynchronizationState Incoming;
  OutgoingSynchronizationTargets Outgoing;

  static constexpr auto Fields() {
    using R = SynchronizationState;
    return Table(MakeField("structureVersion", &R::StructureVersion), MakeField("cluster-id", &R::ClusterID),
                 MakeField("incoming", &R::Incoming), MakeField("outgoing", &R::Outgoing));
  }

  // An independent copy, version included (a plain copy shares nothing).
  SynchronizationState Clone() const { return *this; }

  // The stored target with the request's ID, unchanged, when there is one;
  // else a new one in "initializing" with unknown token expiry.
  OutgoingSynchronizationState AddTarget(const client::OutgoingSynchronizationRequest& request);
  bool RemoveTarget(const std::string& targetID);
  // False without such a target; true otherwise, after calling update (when
  // given) on a copy that is stored back under the ID.
  bool UpdateTarget(const std::string& targetID, const FuncUpdateTarget& update);
  const OutgoingSynchronizationState* FindTarget(const std::string& targetID) const;
  std::vector<std::string> TargetIDs() const;

  bool IsTopicInUse(const std::string& topic) const;
  bool HasActiveBarriers() const;

  friend bool operator==(const SynchronizationState&, const SynchronizationState&) = default;
};

// ---- The earlier structure ("0.1"), read only by the conversion ------------------

struct DeprecatedOutgoingTargets {
  client::OutgoingSynchronizationRequest Request;  // inline
  ClientTokenExpiration Expiration;                // inline
  client::SyncStatus Status;
  std::vector<ShardSynchronizationState> Shards;
  bool ActiveBarrier = false;

  static constexpr auto Fields() {
    using R = DeprecatedOutgoingTargets;
    return Table(MakeField("", &R::Request, kInline), MakeField("", &R::Expiration, kInline),
                 MakeField("state", &R::Status, kOmitEmpty), MakeField("shards", &R::Shards),
                 MakeField("active_barrier", &R::ActiveBarrier));
  }
  bool IsExpired(Time now) const { return Expiration.IsExpired(now); }
};

// Shards of an array by their keys, later records replacing earlier ones.
ShardMap ShardMapOf(const std::vector<ShardSynchronizationState>& shards);

VZ_JSON_DECLARE(ClientTokenExpiration)
VZ_JSON_DECLARE(RemoteMessageQueueConfig)
VZ_JSON_DECLARE(ShardSynchronizationState)
VZ_JSON_DECLARE(SynchronizationStateCancellation)
VZ_JSON_DECLARE(IncomingSynchronizationState)
VZ_JSON_DECLARE(OutgoingSynchronizationState)
VZ_JSON_DECLARE(SynchronizationState)
VZ_JSON_DECLARE(DeprecatedOutgoingTargets)

}  // namespace vivodareze::services::syncmaster

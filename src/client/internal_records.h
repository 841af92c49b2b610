// Records that pass between the system's own processes: message-queue
// configuration, worker configuration and registration, the outgoing
// synchronization handshake, shard status reports, task records and the
// direct message queue.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "client/endpoint.h"
#include "client/sync_status.h"
#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/task_data.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::client {

using record::kInline;
using record::kOmitEmpty;
using record::kSecret;
using record::MakeField;
using record::Timestamp;

// ---- Message-queue configuration ------------------------------------------

struct MessageQueueConfig {
  client::Endpoint Endpoints;
  tasks::TLSAuthentication Authentication;

  // Ties each JSON key to the member that holds its value, in the order in which the keys are
  // written. The other records here describe themselves in the same way. Renaming a key changes
  // the format that the processes exchange, while renaming a member does not.
  static constexpr auto Fields() {
    using R = MessageQueueConfig;
    return Table(MakeField("endpoints", &R::Endpoints), MakeField("authentication", &R::Authentication));
  }

  MessageQueueConfig Clone() const { return *this; }
  // All authentication texts equal, and the same endpoint texts in the same order.
  bool Equals(const MessageQueueConfig& other) const;
  std::string String() const;

  // Uses the members' own ==, whereas Equals goes through Authentication.Equals and
  // Endpoints.EqualsOrder.
  friend bool operator==(const MessageQueueConfig&, const MessageQueueConfig&) = default;
};

// A queue configuration together with how long its token is valid, written as one flat object:
// "endpoints", "authentication" and "token-ttl" stand side by side.
struct MessageQueueConfigExt {
  MessageQueueConfig Config;  // inline
  // Starts at zero, in which case kOmitEmpty leaves the key out.
  Duration TokenTTL{};

  static constexpr auto Fields() {
    using R = MessageQueueConfigExt;
    // The empty name goes with kInline: Config gets no key of its own and its fields join the
    // outer object.
    return Table(MakeField("", &R::Config, kInline), MakeField("token-ttl", &R::TokenTTL, kOmitEmpty));
  }

  // The configuration without the token's validity.
  MessageQueueConfig Clone() const { return Config.Clone(); }
  // The token's validity takes no part, so configurations that differ only in TokenTTL count as
  // equal.
  bool Equals(const MessageQueueConfig& other) const { return Config.Equals(other); }
  std::string String() const;

  friend bool operator==(const MessageQueueConfigExt&, const MessageQueueConfigExt&) = default;
};

struct UpdateMQConfigRequest {
  std::string ID;
  std::string Token;
  Duration TokenTTL{};

  static constexpr auto Fields() {
    using R = UpdateMQConfigRequest;
    // The token is marked secret for the masked text. Unlike in MessageQueueConfigExt, the
    // validity has no kOmitEmpty and is written even when zero.
    return Table(MakeField("id", &R::ID), MakeField("token", &R::Token, kSecret),
                 MakeField("token-ttl", &R::TokenTTL));
  }
  std::string String() const;
  friend bool operator==(const UpdateMQConfigRequest&, const UpdateMQConfigRequest&) = default;
};

// ---- Worker configuration -------------------------------------------------

struct WorkerClusterConfiguration {
  std::vector<std::string> Endpoints;
  // Optional: an empty secret is left out of the JSON.
  std::string JWTSecret;
  // Neither SetDefaults nor Validate looks at this value, so a zero stays zero and is left out of
  // the JSON.
  int64_t MaxDocumentSize = 0;
  // Zero means not set. SetDefaults turns it into 1, and Validate refuses it if that step was
  // skipped.
  int64_t MinReplicationFactor = 0;
  // Zero means not set and becomes kMaxReplicationFactorDefault. Once set, it must not be below
  // MinReplicationFactor.
  int64_t MaxReplicationFactor = 0;
  bool ExcludeRootUser = false;

  static constexpr auto Fields() {
    using R = WorkerClusterConfiguration;
    // The keys mix two spellings, "maxDocumentSize" beside "min-replication-factor". They are the
    // wire format, so they can't be made uniform on one side alone.
    return Table(MakeField("endpoints", &R::Endpoints),
                 MakeField("jwtSecret", &R::JWTSecret, kOmitEmpty | kSecret),
                 MakeField("maxDocumentSize", &R::MaxDocumentSize, kOmitEmpty),
                 MakeField("min-replication-factor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("max-replication-factor", &R::MaxReplicationFactor, kOmitEmpty),
                 MakeField("exclude-root-user", &R::ExcludeRootUser, kOmitEmpty));
  }
  friend bool operator==(const WorkerClusterConfiguration&, const WorkerClusterConfiguration&) = default;
};

// The certificate and private key that a worker's HTTP server uses. Only the key is marked secret
// in the table; WorkerConfiguration::AsMaskedString hides both.
struct WorkerHTTPServerConfiguration {
  std::string Certificate;  // PEM, issued by the master's worker CA
  std::string Key;          // PEM, secret

  static constexpr auto Fields() {
    using R = WorkerHTTPServerConfiguration;
    return Table(MakeField("certificate", &R::Certificate), MakeField("key", &R::Key, kSecret));
  }
  friend bool operator==(const WorkerHTTPServerConfiguration&, const WorkerHTTPServerConfiguration&) = default;
};

// The "mq" object: a message-queue configuration held inline.
struct WorkerMessageQueueConfiguration {
  MessageQueueConfig Config;

  static constexpr auto Fields() {
    using R = WorkerMessageQueueConfiguration;
    return Table(MakeField("", &R::Config, kInline));
  }
  MessageQueueConfig Clone() const { return Config.Clone(); }
  // Compares the held configuration directly with a plain one, so callers need not unwrap it.
  bool Equals(const MessageQueueConfig& other) const { return Config.Equals(other); }
  friend bool operator==(const WorkerMessageQueueConfiguration&, const WorkerMessageQueueConfiguration&) = default;
};

// The largest signed 32-bit number, 2^31 - 1, which as an upper bound in effect sets no limit. It
// is kept in 64 bits like the factors it is compared with.
inline constexpr int64_t kMaxReplicationFactorDefault = 2147483647;

// A worker's settings in three objects: "cluster", "httpServer" and "mq". Fill it first, then call
// SetDefaults, then Validate; the methods do not call one another.
struct WorkerConfiguration {
  WorkerClusterConfiguration Cluster;
  WorkerHTTPServerConfiguration HTTPServer;
  WorkerMessageQueueConfiguration MessageQueue;

  static constexpr auto Fields() {
    using R = WorkerConfiguration;
    return Table(MakeField("cluster", &R::Cluster), MakeField("httpServer", &R::HTTPServer),
                 MakeField("mq", &R::MessageQueue));
  }

  // Replication factors of zero or below become 1 and 2147483647.
  void SetDefaults();
  // Checks the replication factors alone and changes nothing. Endpoints, secrets, certificates and
  // the queue configuration are not looked at.
  Result<void> Validate() const;
  // The JSON with the JWT secret, the server certificate and key, and every
  // text of the queue's authentication masked.
  std::string AsMaskedString() const;
  // Unlike the String methods that use MaskedJSON, this one takes the field-by-field form, which
  // also hides the server certificate.
  std::string String() const { return AsMaskedString(); }

  friend bool operator==(const WorkerConfiguration&, const WorkerConfiguration&) = default;
};

struct ConfigureWorkerRequest {
  std::string Endpoint;

  static constexpr auto Fields() {
    using R = ConfigureWorkerRequest;
    return Table(MakeField("endpoint", &R::Endpoint));
  }
  friend bool operator==(const ConfigureWorkerRequest&, const ConfigureWorkerRequest&) = default;
};

struct ConfigurationRequest {
  std::string JWTSecret;

  static constexpr auto Fields() {
    using R = ConfigurationRequest;
    // The key is plain "secret", not the "jwtSecret" used in WorkerClusterConfiguration.
    return Table(MakeField("secret", &R::JWTSecret, kSecret));
  }
  std::string String() const;
  friend bool operator==(const ConfigurationRequest&, const ConfigurationRequest&) = default;
};

// ---- Worker registration --------------------------------------------------

struct WorkerRegistration {
  std::string ID;
  std::string Endpoint;
  // The registration still holds at this very instant and is expired only after it: with 12:00:00
  // here, IsExpired is false at 12:00:00 and true just past it.
  Timestamp ExpiresAt;
  // Zero means no ID was given, and Validate refuses it. It is still written to the JSON, having
  // no kOmitEmpty.
  int64_t ServerID = 0;
  // Optional, as is DBServerAffinity: both are left out when empty, and Validate does not ask for
  // them.
  std::string HostID;
  std::string DBServerAffinity;

  static constexpr auto Fields() {
    using R = WorkerRegistration;
    return Table(MakeField("id", &R::ID),
                 MakeField("endpoint", &R::Endpoint),
                 MakeField("expiresAt", &R::ExpiresAt),
                 MakeField("serverID", &R::ServerID),
                 MakeField("host", &R::HostID, kOmitEmpty),
                 MakeField("dbServerAffinity", &R::DBServerAffinity, kOmitEmpty));
  }

  // Needs an ID, an endpoint and a non-zero ServerID, and names the first one that is lacking. It
  // does not look at the expiry; that is left to IsExpired.
  Result<void> Validate() const;
  // now lies after ExpiresAt.
  bool IsExpired(Time now) const { return Timestamp::FromTime(now).After(ExpiresAt); }

  friend bool operator==(const WorkerRegistration&, const WorkerRegistration&) = default;
};

struct WorkerRegistrations {
  std::vector<WorkerRegistration> Workers;

  static constexpr auto Fields() {
    using R = WorkerRegistrations;
    // The list sits under a key instead of being the whole document, so further keys can be added
    // later without changing the outer shape.
    return Table(MakeField("workers", &R::Workers));
  }
  friend bool operator==(const WorkerRegistrations&, const WorkerRegistrations&) = default;
};

// What a worker says about itself when it registers. It holds no ID or ServerID; those belong to
// the WorkerRegistration in the response.
struct WorkerRegistrationRequest {
  std::string Endpoint;
  std::string Token;
  std::string HostID;
  std::string DBServerAffinity;

  static constexpr auto Fields() {
    using R = WorkerRegistrationRequest;
    // The host goes out as "HostID" here but as "host" in WorkerRegistration, so the two tables
    // can't share their keys.
    return Table(MakeField("endpoint", &R::Endpoint), MakeField("token", &R::Token, kOmitEmpty | kSecret),
                 MakeField("HostID", &R::HostID, kOmitEmpty),
                 MakeField("dbServerAffinity", &R::DBServerAffinity, kOmitEmpty));
  }
  std::string String() const;
  friend bool operator==(const WorkerRegistrationRequest&, const WorkerRegistrationRequest&) = default;
};

// The registration and two time spans in one flat object, so "id" and "endpoint" stand beside
// "messageTimeout".
struct WorkerRegistrationResponse {
  WorkerRegistration Registration;  // inline
  Duration MessageTimeout{};
  // A length of time, whereas ExpiresAt in the registration is a point in time.
  Duration ExpiresDuration{};

  static constexpr auto Fields() {
    using R = WorkerRegistrationResponse;
    return Table(MakeField("", &R::Registration, kInline),
                 MakeField("messageTimeout", &R::MessageTimeout, kOmitEmpty),
                 MakeField("expiresDuration", &R::ExpiresDuration, kOmitEmpty));
  }

  // Covers the registration only; the two durations may be zero, and are then left out of the
  // JSON.
  Result<void> Validate() const { return Registration.Validate(); }
  bool IsExpired(Time now) const { return Registration.IsExpired(now); }

  friend bool operator==(const WorkerRegistrationResponse&, const WorkerRegistrationResponse&) = default;
};

// ---- Outgoing synchronization handshake -----------------------------------

struct OutgoingChannels {
  // Holds only the inventory channel; the pair of channels for a shard travels in
  // OutgoingSynchronizeShardRequest.
  std::string Inventory;

  static constexpr auto Fields() {
    using R = OutgoingChannels;
    return Table(MakeField("inventory", &R::Inventory));
  }
  friend bool operator==(const OutgoingChannels&, const OutgoingChannels&) = default;
};

struct OutgoingSynchronizationRequest {
  std::string ID;
  Endpoint Target;
  OutgoingChannels Channels;
  // The member has the same name as its type, so the type is written with its namespace. Without
  // it the name would change its meaning inside the struct, which C++ does not allow. The same
  // holds for the other members here that are named like their types.
  client::MessageQueueConfig MessageQueueConfig;

  static constexpr auto Fields() {
    using R = OutgoingSynchronizationRequest;
    return Table(MakeField("id", &R::ID), MakeField("target", &R::Target), MakeField("channels", &R::Channels),
                 MakeField("mq-config", &R::MessageQueueConfig));
  }
  OutgoingSynchronizationRequest Clone() const { return *this; }
  std::string String() const;
  friend bool operator==(const OutgoingSynchronizationRequest&, const OutgoingSynchronizationRequest&) = default;
};

struct OutgoingSynchronizationResponse {
  client::MessageQueueConfig MessageQueueConfig;

  static constexpr auto Fields() {
    using R = OutgoingSynchronizationResponse;
    // Uses the same key as the request, so both directions of the handshake carry their queue
    // configuration alike.
    return Table(MakeField("mq-config", &R::MessageQueueConfig));
  }
  std::string String() const;
  friend bool operator==(const OutgoingSynchronizationResponse&, const OutgoingSynchronizationResponse&) = default;
};

// The two channels of one shard. On the wire control comes before data.
struct Channels {
  std::string Control;  // target to source
  std::string Data;     // source to target

  static constexpr auto Fields() {
    using R = Channels;
    return Table(MakeField("control", &R::Control), MakeField("data", &R::Data));
  }
  // Each direction is compared with its own counterpart: control "a" with data "b" is not equal to
  // control "b" with data "a".
  bool IsEqual(const Channels& other) const { return Data == other.Data && Control == other.Control; }
  friend bool operator==(const Channels&, const Channels&) = default;
};

struct OutgoingSynchronizeShardRequest {
  client::Channels Channels;

  static constexpr auto Fields() {
    using R = OutgoingSynchronizeShardRequest;
    return Table(MakeField("channels", &R::Channels));
  }
  friend bool operator==(const OutgoingSynchronizeShardRequest&, const OutgoingSynchronizeShardRequest&) = default;
};

// ---- Shard status reports -------------------------------------------------

// A change of at most 10 % either way, measured against base, is not
// significant; against a zero base every non-zero delay is.
bool IsSignificantDelayDiff(Duration delay, Duration base);

// One report on the state of a shard. Two reports can be compared exactly with == or, through
// IsSame, with some slack for the delay.
struct SynchronizationStatus {
  SyncStatus Status;
  std::string StatusMessage;
  // The one field that IsSame compares loosely. A small drift, such as from 100 to 105, does not
  // make a new report.
  Duration Delay{};
  Timestamp LastMessage;
  Timestamp LastDataChange;
  Timestamp LastShardMasterChange;
  bool ShardMasterKnown = false;
  // May be true while InSyncAt is absent, as in reports of older workers, so readers must not take
  // the flag as proof that a time is there.
  bool InSync = false;
  // When InSync: the start, on the source's clock, of the latest read of the
  // source's log that found nothing more for the shard while the source was
  // read-only. A barrier counts the shard only when this read began after
  // the barrier was in force; a flag set before the barrier proves nothing
  // about the writes made since. Absent from reports of older workers.
  std::optional<Timestamp> InSyncAt;

  static constexpr auto Fields() {
    using R = SynchronizationStatus;
    // An absent in_sync_at is left out altogether, which keeps "no such read" apart from a time
    // that happens to be zero. The other times and both flags are written in any case.
    return Table(MakeField("status", &R::Status),
                 MakeField("status_message", &R::StatusMessage, kOmitEmpty),
                 MakeField("delay", &R::Delay),
                 MakeField("last_message", &R::LastMessage),
                 MakeField("last_data_change", &R::LastDataChange),
                 MakeField("last_shard_master_change", &R::LastShardMasterChange),
                 MakeField("shard_master_known", &R::ShardMasterKnown),
                 MakeField("in_sync", &R::InSync),
                 MakeField("in_sync_at", &R::InSyncAt, kOmitEmpty));
  }

  // The same report apart from an insignificant change of the delay; time
  // stamps compare as stored (instant and zone).
  bool IsSame(const SynchronizationStatus& other) const;

  // Exact, the delay included: 100 against 101 differs here but is the same for IsSame. A fresh
  // InSyncAt makes both of them report a difference.
  friend bool operator==(const SynchronizationStatus&, const SynchronizationStatus&) = default;
};

// A status together with the shard it belongs to, which is named by remote ID, database,
// collection and shard index.
struct SynchronizationShardStatusRequestEntry {
  std::string RemoteID;
  std::string Database;
  std::string Collection;
  // Counts from zero, so the key is written for zero too and shard 0 can't be mistaken for a
  // missing index.
  int64_t ShardIndex = 0;
  SynchronizationStatus Status;
  // The task that reports and the worker that runs it. A task keeps its ID
  // when the masters give it to another worker, so only the two together
  // tell the masters whether the report still comes from the shard's task:
  // a worker that was paused beyond its registration reports for tasks that
  // run elsewhere by then. Absent from reports of older workers.
  std::string TaskID;
  std::string WorkerID;

  static constexpr auto Fields() {
    using R = SynchronizationShardStatusRequestEntry;
    // Either ID is left out when empty, so a reader has to cope with entries that do not name
    // their task or worker.
    return Table(MakeField("remoteID", &R::RemoteID), MakeField("database", &R::Database),
                 MakeField("collection", &R::Collection), MakeField("shardIndex", &R::ShardIndex),
                 MakeField("status", &R::Status), MakeField("taskID", &R::TaskID, kOmitEmpty),
                 MakeField("workerID", &R::WorkerID, kOmitEmpty));
  }
  friend bool operator==(const SynchronizationShardStatusRequestEntry&,
                         const SynchronizationShardStatusRequestEntry&) = default;
};

// Carries a list of entries in one request, whereas StatusAPI is handed one entry per call.
struct SynchronizationShardStatusRequest {
  std::vector<SynchronizationShardStatusRequestEntry> Entries;

  static constexpr auto Fields() {
    using R = SynchronizationShardStatusRequest;
    return Table(MakeField("entries", &R::Entries));
  }
  friend bool operator==(const SynchronizationShardStatusRequest&, const SynchronizationShardStatusRequest&) = default;
};

struct UpdateIncomingSynchronizationStatusRequest {
  int64_t TotalNumberOfShards = 0;

  static constexpr auto Fields() {
    using R = UpdateIncomingSynchronizationStatusRequest;
    // Written even when the number is zero, so a count of no shards is still stated.
    return Table(MakeField("totalNumberOfShards", &R::TotalNumberOfShards));
  }
  friend bool operator==(const UpdateIncomingSynchronizationStatusRequest&,
                         const UpdateIncomingSynchronizationStatusRequest&) = default;
};

// ---- Task records ---------------------------------------------------------

struct TaskAssignment {
  // Empty means that no worker has the task; TaskInfo::IsAssigned rests on this alone.
  std::string WorkerID;
  Timestamp CreatedAt;
  int64_t Counter = 0;

  static constexpr auto Fields() {
    using R = TaskAssignment;
    return Table(MakeField("worker_id", &R::WorkerID), MakeField("created_at", &R::CreatedAt),
                 MakeField("counter", &R::Counter, kOmitEmpty));
  }
  friend bool operator==(const TaskAssignment&, const TaskAssignment&) = default;
};

// A task with its ID and its assignment. The task data is nested under "task" here, whereas
// StartTaskRequest spreads it over the outer object.
struct TaskInfo {
  std::string ID;
  tasks::TaskData Task;
  TaskAssignment Assignment;

  static constexpr auto Fields() {
    using R = TaskInfo;
    return Table(MakeField("id", &R::ID), MakeField("task", &R::Task), MakeField("assignment", &R::Assignment));
  }
  // Looks only at the worker's ID, so a creation time or counter without a worker does not count
  // as an assignment.
  bool IsAssigned() const { return !Assignment.WorkerID.empty(); }
  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

struct TasksResponse {
  std::vector<TaskInfo> Tasks;

  static constexpr auto Fields() {
    using R = TasksResponse;
    // With no tasks the key is left out, so a reader must take a missing "tasks" as an empty list.
    return Table(MakeField("tasks", &R::Tasks, kOmitEmpty));
  }
  friend bool operator==(const TasksResponse&, const TasksResponse&) = default;
};

struct StartTaskRequest {
  std::string ID;
  tasks::TaskData Task;  // inline
  MessageQueueConfig RemoteMessageQueueConfig;

  static constexpr auto Fields() {
    using R = StartTaskRequest;
    // The task's own fields share the object with "id" and "remote-mq-config", so TaskData must
    // not use either key for a field of its own.
    return Table(MakeField("id", &R::ID), MakeField("", &R::Task, kInline),
                 MakeField("remote-mq-config", &R::RemoteMessageQueueConfig));
  }
  // Compares the task data only. A request with another ID or another remote queue configuration
  // still equals the same task.
  bool Equals(const tasks::TaskData& other) const { return Task.Equals(other); }
  bool IsShardSpecific() const { return Task.IsShardSpecific(); }
  std::string String() const;
  friend bool operator==(const StartTaskRequest&, const StartTaskRequest&) = default;
};

struct TaskCompletedRequest {
  // False is left out, so an empty object reports a task that completed without error.
  bool Error = false;

  static constexpr auto Fields() {
    using R = TaskCompletedRequest;
    return Table(MakeField("error", &R::Error, kOmitEmpty));
  }
  friend bool operator==(const TaskCompletedRequest&, const TaskCompletedRequest&) = default;
};

struct IsChannelRelevantResponse {
  bool IsRelevant = false;

  static constexpr auto Fields() {
    using R = IsChannelRelevantResponse;
    // Has no kOmitEmpty, so a negative answer is spelled out, unlike the error flag of
    // TaskCompletedRequest.
    return Table(MakeField("isRelevant", &R::IsRelevant));
  }
  friend bool operator==(const IsChannelRelevantResponse&, const IsChannelRelevantResponse&) = default;
};

struct ChannelPrefixInfo {
  std::string Prefix;

  static constexpr auto Fields() {
    using R = ChannelPrefixInfo;
    return Table(MakeField("prefix", &R::Prefix));
  }
  friend bool operator==(const ChannelPrefixInfo&, const ChannelPrefixInfo&) = default;
};

// ---- Direct message queue -------------------------------------------------

struct DirectMQTopicEndpoint {
  client::Endpoint Endpoint;
  std::string CACertificate;
  std::string Token;
  Duration TokenTTL{};

  static constexpr auto Fields() {
    using R = DirectMQTopicEndpoint;
    // Only the token is marked secret; the CA certificate has no such mark.
    return Table(MakeField("endpoint", &R::Endpoint), MakeField("caCertificate", &R::CACertificate),
                 MakeField("token", &R::Token, kSecret), MakeField("token-ttl", &R::TokenTTL));
  }
  std::string String() const;
  friend bool operator==(const DirectMQTopicEndpoint&, const DirectMQTopicEndpoint&) = default;
};

// A token and how long it stays valid. The validity is a span, so a receiver that needs the moment
// of expiry has to count from a time of its own.
struct DirectMQToken {
  std::string Token;
  Duration TokenTTL{};

  static constexpr auto Fields() {
    using R = DirectMQToken;
    return Table(MakeField("token", &R::Token, kSecret), MakeField("token-ttl", &R::TokenTTL));
  }
  std::string String() const;
  friend bool operator==(const DirectMQToken&, const DirectMQToken&) = default;
};

struct DirectMQTokenRequest {
  std::string Token;

  static constexpr auto Fields() {
    using R = DirectMQTokenRequest;
    // The mark keeps the token out of the text that String gives.
    return Table(MakeField("token", &R::Token, kSecret));
  }
  std::string String() const;
  friend bool operator==(const DirectMQTokenRequest&, const DirectMQTokenRequest&) = default;
};

// Has the same keys as DirectMQToken but is a type of its own, so the compiler keeps a token being
// set apart from one being handed out.
struct SetDirectMQTopicTokenRequest {
  std::string Token;
  Duration TokenTTL{};

  static constexpr auto Fields() {
    using R = SetDirectMQTopicTokenRequest;
    return Table(MakeField("token", &R::Token, kSecret), MakeField("token-ttl", &R::TokenTTL));
  }
  std::string String() const;
  friend bool operator==(const SetDirectMQTopicTokenRequest&, const SetDirectMQTopicTokenRequest&) = default;
};

struct DirectMQMessage {
  // The message's position in its topic, and the value that CommitDirectMQMessageRequest takes
  // back. Zero is a real offset.
  int64_t Offset = 0;
  // The message stays JSON text and is not decoded: a string c is held as three characters, its
  // quotes included. Whoever uses the message parses it.
  record::RawJSON Message;

  static constexpr auto Fields() {
    using R = DirectMQMessage;
    // The offset comes before the message. ArrivingMessages reads answers of this shape while they
    // come in; with the two swapped, the general reader has to take over, so keep the order.
    return Table(MakeField("offset", &R::Offset), MakeField("message", &R::Message));
  }
  friend bool operator==(const DirectMQMessage&, const DirectMQMessage&) = default;
};

struct GetDirectMQMessagesResponse {
  std::vector<DirectMQMessage> Messages;

  static constexpr auto Fields() {
    using R = GetDirectMQMessagesResponse;
    // With no messages the key is left out and the answer is an empty object, which has to read as
    // no messages and not as an error.
    return Table(MakeField("messages", &R::Messages, kOmitEmpty));
  }
  friend bool operator==(const GetDirectMQMessagesResponse&, const GetDirectMQMessagesResponse&) = default;
};

struct CommitDirectMQMessageRequest {
  int64_t Offset = 0;

  static constexpr auto Fields() {
    using R = CommitDirectMQMessageRequest;
    // Without kOmitEmpty, as a commit of offset 0 must name it.
    return Table(MakeField("offset", &R::Offset));
  }
  friend bool operator==(const CommitDirectMQMessageRequest&, const CommitDirectMQMessageRequest&) = default;
};

// ---- Interfaces -----------------------------------------------------------

// What the shard tasks use to report their status.
class StatusAPI {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~StatusAPI() = default;
  // Incoming and outgoing reports have the same entry type, so the choice of method alone tells
  // the direction. The Result lets the calling task learn that a report did not get through.
  virtual Result<void> SendIncomingStatus(const Context& ctx, const SynchronizationShardStatusRequestEntry& entry) = 0;
  virtual Result<void> SendOutgoingStatus(const Context& ctx, const SynchronizationShardStatusRequestEntry& entry) = 0;
  // Reports the total number of shards for the synchronization, apart from the entries on single
  // shards.
  virtual Result<void> UpdateSynchronizationStatus(const Context& ctx,
                                                   const UpdateIncomingSynchronizationStatusRequest& request) = 0;
};

// What the REST server's direct-queue routes need of a master or a worker.
class InternalDirectMQAPI {
 public:
  virtual ~InternalDirectMQAPI() = default;
  virtual Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) = 0;
  // Gives the bare list; GetDirectMQMessagesResponse is the form that wraps it for the wire.
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& topic) = 0;
};

// Declares the JSON functions of the records that are sent or read as a whole. Records that occur
// here only as parts of others, such as Channels or TaskAssignment, are not listed. A new record
// that travels on its own needs a line here as well as its Fields table.
VZ_JSON_DECLARE(MessageQueueConfig)
VZ_JSON_DECLARE(MessageQueueConfigExt)
VZ_JSON_DECLARE(UpdateMQConfigRequest)
VZ_JSON_DECLARE(WorkerConfiguration)
VZ_JSON_DECLARE(ConfigureWorkerRequest)
VZ_JSON_DECLARE(ConfigurationRequest)
VZ_JSON_DECLARE(WorkerRegistration)
VZ_JSON_DECLARE(WorkerRegistrations)
VZ_JSON_DECLARE(WorkerRegistrationRequest)
VZ_JSON_DECLARE(WorkerRegistrationResponse)
VZ_JSON_DECLARE(OutgoingSynchronizationRequest)
VZ_JSON_DECLARE(OutgoingSynchronizationResponse)
VZ_JSON_DECLARE(OutgoingSynchronizeShardRequest)
VZ_JSON_DECLARE(SynchronizationStatus)
VZ_JSON_DECLARE(SynchronizationShardStatusRequestEntry)
VZ_JSON_DECLARE(SynchronizationShardStatusRequest)
VZ_JSON_DECLARE(UpdateIncomingSynchronizationStatusRequest)
VZ_JSON_DECLARE(TaskInfo)
VZ_JSON_DECLARE(TasksResponse)
VZ_JSON_DECLARE(StartTaskRequest)
VZ_JSON_DECLARE(TaskCompletedRequest)
VZ_JSON_DECLARE(IsChannelRelevantResponse)
VZ_JSON_DECLARE(ChannelPrefixInfo)
VZ_JSON_DECLARE(DirectMQTopicEndpoint)
VZ_JSON_DECLARE(DirectMQToken)
VZ_JSON_DECLARE(DirectMQTokenRequest)
VZ_JSON_DECLARE(SetDirectMQTopicTokenRequest)
VZ_JSON_DECLARE(DirectMQMessage)
VZ_JSON_DECLARE(GetDirectMQMessagesResponse)
VZ_JSON_DECLARE(CommitDirectMQMessageRequest)

}  // namespace vivodareze::client

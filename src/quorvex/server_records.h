// Records of the server-level calls: logs, shutdown state, statistics,
// roles and modes, database creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

using record::kInline;
using record::kOmitEmpty;
using record::MakeField;

// "Single", "SingleActive", "SinglePassive", "DBServer", "Coordinator",
// "Agent", "Undefined".
struct ServerRole : record::TextType {
  using TextType::TextType;
};
// The texts are the client's own spelling, not the server's: the tests expect an answered role of
// "COORDINATOR" to come out as "Coordinator" and "PRIMARY" as "DBServer".
inline const ServerRole ServerRoleSingle("Single");
// SingleActive and SinglePassive both come from an answered role of "SINGLE" with mode
// "resilient"; a second request decides, 200 giving the active one and 503 with error number 1496
// the passive one.
inline const ServerRole ServerRoleSingleActive("SingleActive");
inline const ServerRole ServerRoleSinglePassive("SinglePassive");
inline const ServerRole ServerRoleDBServer("DBServer");
inline const ServerRole ServerRoleCoordinator("Coordinator");
inline const ServerRole ServerRoleAgent("Agent");
// Stands both for a role text the client does not know, without an error, and for a failed lookup,
// so callers must check the error as well.
inline const ServerRole ServerRoleUndefined("Undefined");

struct ServerMode : record::TextType {
  using TextType::TextType;
};

struct ServerLogMessage {
  int64_t ID = 0;
  std::string Topic, Level, Date, Message;
  static constexpr auto Fields() {
    using R = ServerLogMessage;
    // Each entry ties a JSON key to a member. The key is the wire format, so a member can be
    // renamed in C++ but a changed key no longer matches the server's. Keys are written in table
    // order.
    return Table(MakeField("id", &R::ID), MakeField("topic", &R::Topic), MakeField("level", &R::Level),
                 MakeField("date", &R::Date), MakeField("message", &R::Message));
  }
};

struct ServerLogs {
  int64_t Total = 0;
  std::vector<ServerLogMessage> Messages;
  static constexpr auto Fields() {
    using R = ServerLogs;
    // An empty message list drops its key when written, while a total of 0 is still written as
    // "total":0.
    return Table(MakeField("total", &R::Total), MakeField("messages", &R::Messages, kOmitEmpty));
  }
};

struct ShutdownInfo {
  int64_t SQORLCursors = 0, Transactions = 0, PendingJobs = 0, DoneJobs = 0, PregelConductors = 0,
          LowPrioOngoingRequests = 0, LowPrioQueuedRequests = 0;
  // AllClear is taken from the answer, not worked out from the counters above. It starts false, so
  // an answer without the key does not read as clear.
  bool AllClear = false, SoftShutdownOngoing = false;
  static constexpr auto Fields() {
    using R = ShutdownInfo;
    return Table(MakeField("SQORLcursors", &R::SQORLCursors), MakeField("transactions", &R::Transactions),
                 MakeField("pendingJobs", &R::PendingJobs), MakeField("doneJobs", &R::DoneJobs),
                 MakeField("pregelConductors", &R::PregelConductors),
                 MakeField("lowPrioOngoingRequests", &R::LowPrioOngoingRequests),
                 MakeField("lowPrioQueuedRequests", &R::LowPrioQueuedRequests),
                 MakeField("allClear", &R::AllClear), MakeField("softShutdownOngoing", &R::SoftShutdownOngoing));
  }
};

struct SystemStats {
  // Counts and sizes are 64-bit integers, since a size such as 8589934592 would not fit in 32
  // bits; times and the percentage are doubles to keep fractions.
  int64_t MinorPageFaults = 0, MajorPageFaults = 0;
  double UserTime = 0, SystemTime = 0;
  int64_t NumberOfThreads = 0, ResidentSize = 0;
  double ResidentSizePercent = 0;
  int64_t VirtualSize = 0;
  static constexpr auto Fields() {
    using R = SystemStats;
    return Table(MakeField("minorPageFaults", &R::MinorPageFaults), MakeField("majorPageFaults", &R::MajorPageFaults),
                 MakeField("userTime", &R::UserTime), MakeField("systemTime", &R::SystemTime),
                 MakeField("numberOfThreads", &R::NumberOfThreads), MakeField("residentSize", &R::ResidentSize),
                 MakeField("residentSizePercent", &R::ResidentSizePercent),
                 MakeField("virtualSize", &R::VirtualSize));
  }
};

struct Stats {
  double Sum = 0;
  // Zero in a default record, so code that divides Sum by Count must check it first; 1.5 over 3
  // gives 0.5.
  int64_t Count = 0;
  std::vector<int64_t> Counts;
  static constexpr auto Fields() {
    using R = Stats;
    return Table(MakeField("sum", &R::Sum), MakeField("count", &R::Count), MakeField("counts", &R::Counts));
  }
};

struct ClientStats {
  int64_t HTTPConnections = 0;
  // Held by value, so a group missing from the answer reads as zeros and cannot be told from one
  // that was sent with zeros.
  Stats ConnectionTime, TotalTime, RequestTime, QueueTime, IoTime, BytesSent, BytesReceived;
  static constexpr auto Fields() {
    using R = ClientStats;
    return Table(MakeField("httpConnections", &R::HTTPConnections), MakeField("connectionTime", &R::ConnectionTime),
                 MakeField("totalTime", &R::TotalTime), MakeField("requestTime", &R::RequestTime),
                 MakeField("queueTime", &R::QueueTime), MakeField("ioTime", &R::IoTime),
                 MakeField("bytesSent", &R::BytesSent), MakeField("bytesReceived", &R::BytesReceived));
  }
};

struct HTTPStats {
  int64_t RequestsTotal = 0, RequestsAsync = 0, RequestsGet = 0, RequestsHead = 0, RequestsPost = 0, RequestsPut = 0,
          RequestsPatch = 0, RequestsDelete = 0, RequestsOptions = 0, RequestsOther = 0, RequestsSuperuser = 0,
          RequestsUser = 0;
  static constexpr auto Fields() {
    using R = HTTPStats;
    // Only the last two counters drop out when zero; reading such output back gives 0 again.
    return Table(MakeField("requestsTotal", &R::RequestsTotal), MakeField("requestsAsync", &R::RequestsAsync),
                 MakeField("requestsGet", &R::RequestsGet), MakeField("requestsHead", &R::RequestsHead),
                 MakeField("requestsPost", &R::RequestsPost), MakeField("requestsPut", &R::RequestsPut),
                 MakeField("requestsPatch", &R::RequestsPatch), MakeField("requestsDelete", &R::RequestsDelete),
                 MakeField("requestsOptions", &R::RequestsOptions), MakeField("requestsOther", &R::RequestsOther),
                 MakeField("requestsSuperuser", &R::RequestsSuperuser, kOmitEmpty),
                 MakeField("requestsUser", &R::RequestsUser, kOmitEmpty));
  }
};

struct TransactionStats {
  int64_t Started = 0, Aborted = 0, Committed = 0, IntermediateCommits = 0, ReadOnly = 0, DirtyReadOnly = 0;
  static constexpr auto Fields() {
    using R = TransactionStats;
    return Table(MakeField("started", &R::Started), MakeField("aborted", &R::Aborted),
                 MakeField("committed", &R::Committed), MakeField("intermediateCommits", &R::IntermediateCommits),
                 MakeField("readOnly", &R::ReadOnly, kOmitEmpty),
                 MakeField("dirtyReadOnly", &R::DirtyReadOnly, kOmitEmpty));
  }
};

struct MemoryStats {
  int64_t ContextID = 0;
  double TMax = 0;
  int64_t CountOfTimes = 0, HeapMax = 0, HeapMin = 0, Invocations = 0;
  static constexpr auto Fields() {
    using R = MemoryStats;
    return Table(MakeField("contextId", &R::ContextID), MakeField("tMax", &R::TMax),
                 MakeField("countOfTimes", &R::CountOfTimes), MakeField("heapMax", &R::HeapMax),
                 MakeField("heapMin", &R::HeapMin), MakeField("invocations", &R::Invocations, kOmitEmpty));
  }
};

struct V8ContextStats {
  int64_t Available = 0, Busy = 0, Dirty = 0, Free = 0, Min = 0, Max = 0;
  std::vector<MemoryStats> Memory;
  static constexpr auto Fields() {
    using R = V8ContextStats;
    // "min" is left out when 0 but "max" is not: Min 0 with Max 16 writes "max":16 and no "min".
    return Table(MakeField("available", &R::Available), MakeField("busy", &R::Busy), MakeField("dirty", &R::Dirty),
                 MakeField("free", &R::Free), MakeField("min", &R::Min, kOmitEmpty), MakeField("max", &R::Max),
                 MakeField("memory", &R::Memory));
  }
};

struct ThreadStats {
  int64_t SchedulerThreads = 0, Blocked = 0, Queued = 0, InProgress = 0, DirectExec = 0;
  static constexpr auto Fields() {
    using R = ThreadStats;
    // Three keys contain hyphens, which C++ names cannot, so "in-progress" reaches InProgress only
    // through this table.
    return Table(MakeField("scheduler-threads", &R::SchedulerThreads), MakeField("blocked", &R::Blocked),
                 MakeField("queued", &R::Queued), MakeField("in-progress", &R::InProgress),
                 MakeField("direct-exec", &R::DirectExec));
  }
};

struct ServerStats {
  double Uptime = 0;
  int64_t PhysicalMemory = 0;
  TransactionStats Transactions;
  V8ContextStats V8Context;
  ThreadStats Threads;
  static constexpr auto Fields() {
    using R = ServerStats;
    return Table(MakeField("uptime", &R::Uptime), MakeField("physicalMemory", &R::PhysicalMemory),
                 MakeField("transactions", &R::Transactions), MakeField("v8Context", &R::V8Context),
                 MakeField("threads", &R::Threads));
  }
};

struct ServerStatistics {
  double Time = 0;
  bool Enabled = false;
  SystemStats System;
  ClientStats Client;
  // Optional so that an answer without "clientUser" stays apart from one with all zeros; check it
  // before use, unlike Client, which is present in every record.
  std::optional<ClientStats> ClientUser;
  HTTPStats HTTP;
  ServerStats Server;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = ServerStatistics;
    // The empty name with kInline spreads the error members into this object instead of nesting
    // them. Keeping that entry last keeps them after the record's own keys.
    return Table(MakeField("time", &R::Time), MakeField("enabled", &R::Enabled), MakeField("system", &R::System),
                 MakeField("client", &R::Client), MakeField("clientUser", &R::ClientUser, kOmitEmpty),
                 MakeField("http", &R::HTTP), MakeField("server", &R::Server), MakeField("", &R::Error, kInline));
  }
};

struct CreateDatabaseUserOptions {
  std::string UserName;
  std::string Password;
  // Optional because a plain bool could not tell "not set" from false; left unset, the key is
  // omitted and the request says nothing about it.
  std::optional<bool> Active;
  record::RawJSON Extra;
  static constexpr auto Fields() {
    using R = CreateDatabaseUserOptions;
    // kSecret does not keep the password out of the request: the tests expect "passwd":"pw" in the
    // body that CreateDatabase sends.
    return Table(MakeField("user", &R::UserName, kOmitEmpty),
                 MakeField("passwd", &R::Password, kOmitEmpty | record::kSecret),
                 MakeField("active", &R::Active, kOmitEmpty), MakeField("extra", &R::Extra, kOmitEmpty));
  }
};

struct CreateDatabaseDefaultOptions {
  // Zero means not set: the key is left out, so an explicit 0 cannot be sent. With only
  // ReplicationFactor set to 2 the object is {"replicationFactor":2}.
  int64_t ReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::string Sharding;
  std::string ReplicationVersion;
  static constexpr auto Fields() {
    using R = CreateDatabaseDefaultOptions;
    return Table(MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("sharding", &R::Sharding, kOmitEmpty),
                 MakeField("replicationVersion", &R::ReplicationVersion, kOmitEmpty));
  }
};

// Has no member for the database name; CreateDatabase takes it as an argument and the body carries
// it as "name" after these keys.
struct CreateDatabaseOptions {
  std::vector<CreateDatabaseUserOptions> Users;
  CreateDatabaseDefaultOptions Options;
  static constexpr auto Fields() {
    using R = CreateDatabaseOptions;
    // "options" lacks kOmitEmpty, so with nothing set it still goes out as an empty object:
    // creating "n" without options sends {"options":{},"name":"n"}.
    return Table(MakeField("users", &R::Users, kOmitEmpty), MakeField("options", &R::Options));
  }
};

}  // namespace vivodareze::quorvex

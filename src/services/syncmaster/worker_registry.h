// The leader's registry of its data center's sync workers.
//
// Each registration holds the worker's endpoint, its token (a secret, kept
// in the agency in plain form and never logged or shown), its server ID,
// host and DB-server affinity, and, in memory only, the end of its lease.
// The whole registry is one agency value under "workerRegistry", written
// whole on every change; a lease renewal writes nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "client/internal_records.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster {

inline constexpr const char* kWorkerRegistryStructureVersion = "0.2";
// A worker's lease from its registration or renewal.
inline constexpr Duration kWorkerLease = seconds(60);
// The lease every worker gets when a new leader loads the registry.
inline constexpr Duration kWorkerLeaseAfterLoad = seconds(70);

struct WorkerRegistration {
  std::string ID;
  std::string Endpoint;
  std::string Token;
  // Not stored: the end of the lease; zero means expired at once.
  record::Timestamp expiresAt;
  int64_t ServerIDDeprecated = 0;
  std::string ServerID;
  std::string HostID;
  std::string DBServerAffinity;

  static constexpr auto Fields() {
    using R = WorkerRegistration;
    return record::Table(record::MakeField("id", &R::ID), record::MakeField("endpoint", &R::Endpoint),
                         record::MakeField("token", &R::Token, record::kOmitEmpty | record::kSecret),
                         record::MakeField("serverID", &R::ServerIDDeprecated),
                         record::MakeField("serverNewID", &R::ServerID),
                         record::MakeField("host", &R::HostID, record::kOmitEmpty),
                         record::MakeField("dbServerAffinity", &R::DBServerAffinity, record::kOmitEmpty));
  }

  bool IsValid() const { return !ID.empty() && !Endpoint.empty() && !ServerID.empty(); }
  bool IsExpired(Time now) const { return record::Timestamp::FromTime(now).After(expiresAt); }
  // ServerID as a number; 0 when it does not parse.
  int64_t GetServerID() const;
  bool IsDBServerAffinity() const { return !DBServerAffinity.empty(); }
  // The same host ID, or else the endpoint's host name (without port).
  bool IsSameHost(const std::string& hostName, const std::string& hostID) const;
  // A REST client to the worker that presents the token and verifies the
  // worker's certificate against the worker CA.
  Result<std::shared_ptr<client::API>> CreateWorkerClient(const std::string& workerCACertificate) const;
  // What the REST interface shows: no token.
  client::WorkerRegistration AsClientWorkerRegistration() const;
};

struct WorkerRegistry {
  std::string StructureVersion;
  std::map<std::string, WorkerRegistration> Workers;

  static constexpr auto Fields() {
    using R = WorkerRegistry;
    return record::Table(record::MakeField("structureVersion", &R::StructureVersion),
                         record::MakeField("workers", &R::Workers, record::kOmitEmpty));
  }

  // The valid registrations only, with the current structure version.
  WorkerRegistry Clone() const;
  // One valid registration whose lease has passed; "" when none.
  std::string FirstExpiredWorker(Time now) const;

  struct Extended {
    bool found = false;
    std::vector<std::string> expired;
    std::optional<WorkerRegistration> registration;
  };
  // Renews (in place) the registration of the endpoint with the same token,
  // host and affinity; other registrations of that endpoint expire at once.
  Extended extendWorkerExpiration(const std::string& endpoint, const std::string& token, const std::string& hostID,
                                  const std::string& affinity, Time now);
  // Adds a new registration with a new ID and server ID.
  Result<WorkerRegistration> registerWorker(const std::string& endpoint, const std::string& token,
                                            const std::string& hostID, const std::string& affinity, Time now);
};

}  // namespace vivodareze::services::syncmaster

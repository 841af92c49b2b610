/*
 * Implements the registry's rules as operations on plain values: making, renewing, expiring and
 * copying registrations. Nothing here locks, writes to the agency or reads a clock; the caller
 * passes the time, guards the registry and saves it. A worker's request goes to
 * extendWorkerExpiration first, and registerWorker is for the case where that finds no match.
 */
#include "services/syncmaster/worker_registry.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "client/client_http.h"
#include "client/endpoint.h"
#include "platform/url/endpoint.h"
#include "platform/url/url.h"
#include "services/syncmaster/random_id.h"

namespace vivodareze::services::syncmaster {
namespace {

// 8 random bytes as a non-negative number. The most negative number has no
// positive counterpart, so it is drawn again.
Result<int64_t> NewServerID() {
  while (true) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return Failure(New("random source failed"));
    uint64_t u = 0;
    // The first byte ends up lowest: bytes 1, 2 and then six zeros give 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) u = (u << 8) | bytes[i];
    int64_t v;
    std::memcpy(&v, &u, sizeof(v));
    if (v == std::numeric_limits<int64_t>::min()) continue;
    return v < 0 ? -v : v;
  }
}

}  // namespace

int64_t WorkerRegistration::GetServerID() const {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(ServerID.data(), ServerID.data() + ServerID.size(), v);
  // The whole text must be a number: "12a" stops at the "a" and gives 0, as do an empty text and a
  // value too large for 64 bits.
  if (ec != std::errc() || end != ServerID.data() + ServerID.size()) return 0;
  return v;
}

bool WorkerRegistration::IsSameHost(const std::string& hostName, const std::string& hostID) const {
  // Two empty host IDs do not count as equal; otherwise all workers without one would seem to
  // share a host.
  if (!hostID.empty() && hostID == HostID) return true;
  auto u = url::Parse(Endpoint);
  if (!u) return false;
  return u->Hostname() == hostName;
}

Result<std::shared_ptr<client::API>> WorkerRegistration::CreateWorkerClient(
    const std::string& workerCACertificate) const {
  client::TLSConfig tls;
  tls.TLSAuth = tasks::TLSAuthentication{.CACertificate = workerCACertificate};
  std::vector<std::string> clientID;
  if (!HostID.empty()) clientID.push_back(HostID);
  return client::NewVivodaRezeClient({Endpoint}, false, true, {.BearerToken = Token}, &tls, clientID);
}

client::WorkerRegistration WorkerRegistration::AsClientWorkerRegistration() const {
  client::WorkerRegistration r;
  r.ID = ID;
  r.Endpoint = Endpoint;
  r.ExpiresAt = expiresAt;
  r.ServerID = GetServerID();
  r.HostID = HostID;
  r.DBServerAffinity = DBServerAffinity;
  return r;
}

WorkerRegistry WorkerRegistry::Clone() const {
  WorkerRegistry out;
  out.StructureVersion = kWorkerRegistryStructureVersion;
  for (const auto& [id, w] : Workers) {
    // Invalid entries are left out, so a caller that saves a clone also drops them from the stored
    // registry.
    if (w.IsValid()) out.Workers[id] = w;
  }
  return out;
}

std::string WorkerRegistry::FirstExpiredWorker(Time now) const {
  for (const auto& [id, w] : Workers) {
    // The map is ordered by ID, so this is the lowest expired ID and not the one that has been
    // expired longest.
    if (w.IsValid() && w.IsExpired(now)) return id;
  }
  return "";
}

WorkerRegistry::Extended WorkerRegistry::extendWorkerExpiration(const std::string& endpoint, const std::string& token,
                                                                const std::string& hostID,
                                                                const std::string& affinity, Time now) {
  Extended out;
  for (auto& [id, w] : Workers) {
    if (w.Endpoint != endpoint) continue;
    // If a worker restarts at the same endpoint with a new token, its old entry fails this test
    // and loses its lease, found stays false, and the caller makes a new registration.
    if (w.Token == token && w.HostID == hostID && w.DBServerAffinity == affinity) {
      w.expiresAt = record::Timestamp::FromTime(now + kWorkerLease);
      out.found = true;
      out.registration = w;
    } else if (!w.expiresAt.IsZero()) {
      // A lease that is already zero is passed over, so an ID is reported once and not again on
      // each renewal until it is removed.
      w.expiresAt = record::Timestamp();
      out.expired.push_back(id);
    }
  }
  return out;
}

Result<WorkerRegistration> WorkerRegistry::registerWorker(const std::string& endpoint, const std::string& token,
                                                          const std::string& hostID, const std::string& affinity,
                                                          Time now) {
  std::string normalizedAffinity;
  if (!affinity.empty()) {
    auto u = url::ParseEndpoint(affinity, true);
    if (!u) return Failure(Wrap(u.error(), "failed to parse DB server endpoint"));
    normalizedAffinity = u->String();
  }
  auto serverID = NewServerID();
  if (!serverID) return Failure(Wrap(serverID.error(), "can not create server ID"));
  // The steps that can fail are done by now, so an error leaves the registry unchanged. The server
  // ID is kept both as a number and as text.
  WorkerRegistration w{.ID = NewRandomID(20),
                       .Endpoint = endpoint,
                       .Token = token,
                       .expiresAt = record::Timestamp::FromTime(now + kWorkerLease),
                       .ServerIDDeprecated = *serverID,
                       .ServerID = std::to_string(*serverID),
                       .HostID = hostID,
                       .DBServerAffinity = normalizedAffinity};
  Workers[w.ID] = w;
  return w;
}

}  // namespace vivodareze::services::syncmaster

// Clients and logger monitors of single DB servers, made on demand and kept
// until the server leaves the list, reports an error or reboots.
#include "pkg/sorveldb/status_tracker.h"
#include "quorvex/v2/sorveldb/client.h"
#include "services/cluster/cluster.h"
#include "services/cluster/errors.h"
#include "services/cluster/transport.h"
#include "services/cluster/wal_source.h"

namespace vivodareze::services::cluster {

namespace {

constexpr Duration kLookupWait = seconds(2);

}  // namespace

// Returns the stored client for server_id or makes one. With a localURL set, a new client is made
// only for the server that answers there; other IDs fail. Errors are not stored, so the next call
// tries again from the start.
Result<std::shared_ptr<sorveldb::Client>> Cluster::GetDBServerClient(const Context& ctx,
                                                                         const std::string& server_id) {
  std::optional<url::URL> local_url;
  {
    std::shared_lock lock(dbservers_.mu);
    if (auto it = dbservers_.clients.find(server_id); it != dbservers_.clients.end()) return it->second;
    local_url = dbservers_.localURL;
  }

  // The slow parts come before the write lock; the lock is then taken and
  // the table looked at again, so concurrent first calls store one client.
  std::string local_id;
  // This client serves only to ask localURL which server it is. It is dropped afterwards, and the
  // one that gets stored is made further down.
  if (local_url) {
    auto transport = NewMeteredTransport("dbserver");
    if (!transport) return Failure(Wrap(transport.error(), "newClient failed"));
    auto probe = newClient({local_url->String()}, Duration(0), false, *transport);
    if (!probe) return Failure(Wrap(probe.error(), "newClient failed"));
    CancelScope call(WithTimeout(ctx, callTimeout_));
    auto id = (*probe)->ClientV2()->ServerID(call.ctx());
    if (!id) return Failure(Wrap(id.error(), "ServerID failed"));
    local_id = *id;
  }
  auto server = GetDBServer(ctx, server_id, kLookupWait);
  if (!server) return Failure(Wrap(server.error(), "GetDBServer failed"));

  std::unique_lock lock(dbservers_.mu);
  // If two callers both miss in the first lookup, the second to get the write lock finds the first
  // one's client here and returns it, dropping its own lookup results.
  if (auto it = dbservers_.clients.find(server_id); it != dbservers_.clients.end()) return it->second;
  std::string endpoint = server->Endpoint.String();
  if (local_url) {
    // With local_id "A", a request for "A" goes on and one for "B" fails here, before any client
    // is made for it.
    if (server_id != local_id) {
      updateLog_.Info()
          .Str("allowed-db-server-id", local_id)
          .Str("allowed-endpoint", local_url->String())
          .Str("db-server-id", server_id)
          .Str("endpoint", endpoint)
          .Msg("DB server is not accessible from this worker");
      return Failure(Errorf("DB server \"{}\" is not accessible from this worker", server_id));
    }
    // The IDs match, so the client connects through localURL instead of the endpoint that
    // GetDBServer reported.
    endpoint = local_url->String();
  }
  auto transport = NewMeteredTransport("dbserver");
  if (!transport) return Failure(Wrap(transport.error(), "newClient failed"));
  auto c = newClient({endpoint}, Duration(0), false, *transport);
  if (!c) return Failure(Wrap(c.error(), "newClient failed"));
  dbservers_.clients[server_id] = *c;
  updateLog_.Info()
      .Str("endpoint", endpoint)
      .Str("host-id", server->HostID)
      .Str("id", server_id)
      .Msg("New DB server client created");
  return *c;
}

// Returns the one monitor kept per server and database, making it on first use. The caller's
// reboot_id is checked before any monitor is handed out, whether found or new.
Result<std::shared_ptr<LoggerMonitor>> Cluster::GetLoggerMonitor(const Context& ctx, const std::string& server_id,
                                                                 const std::string& database, int64_t reboot_id) {
  {
    std::shared_lock lock(dbservers_.mu);
    if (auto em = dbservers_.eventMonitors.find(server_id); em != dbservers_.eventMonitors.end()) {
      if (auto r = em->second.IsRebooted(reboot_id); !r) return Failure(r.error());
      if (auto m = em->second.databasesMonitor.find(database); m != em->second.databasesMonitor.end()) {
        return m->second;
      }
    }
  }
  // Called with no lock held: GetDBServerClient takes the same mutex, which is not recursive, so
  // holding it here could deadlock.
  auto client = GetDBServerClient(ctx, server_id);
  if (!client) return Failure(Wrap(client.error(), "GetDBServerClient failed"));

  // The tables may have changed while the lock was free, so the server entry, the reboot check and
  // the database lookup are all done again.
  std::unique_lock lock(dbservers_.mu);
  auto em = dbservers_.eventMonitors.find(server_id);
  // A new server entry is built here and enters the table only at the end, so a failed reboot
  // check leaves no empty entry behind.
  EventMonitor fresh;
  EventMonitor* monitor = nullptr;
  if (em == dbservers_.eventMonitors.end()) {
    auto known = dbservers_.serversKnown.find(server_id);
    if (known == dbservers_.serversKnown.end()) {
      return Failure(Errorf("unknown reboot ID for DB server {}", server_id));
    }
    // The reboot ID comes from the known servers, not from the caller, so the check below compares
    // the request with what the cluster has recorded.
    fresh.rebootID = known->second.RebootID;
    monitor = &fresh;
  } else {
    monitor = &em->second;
  }
  if (auto r = monitor->IsRebooted(reboot_id); !r) return Failure(r.error());
  if (auto m = monitor->databasesMonitor.find(database); m != monitor->databasesMonitor.end()) return m->second;

  LoggerMonitorOptions o;
  o.clock = &clock_;
  o.log = loggerEventsLog_;  // the monitor adds "dbserver" and "database"
  o.wal = WALSourceOf((*client)->Replication());
  o.status = serverMode_;
  // Ten times the document size, capped to fit an int: 1,000,000 gives 10,000,000, while
  // 300,000,000 would give 3,000,000,000 and is cut to 2,147,483,647.
  o.chunk_size = static_cast<int>(std::min<int64_t>(10 * Config->GetMaxDocumentSize(), INT32_MAX));
  o.dbserver = server_id;
  o.database = database;
  o.tracker = sorveldb::NewDBServerTracker();
  auto logger_monitor = std::make_shared<LoggerMonitor>(std::move(o));

  // Logged for the first database of a server entry only; later databases join it silently.
  if (monitor->databasesMonitor.empty()) {
    updateLog_.Info()
        .Str("dbServerId", server_id)
        .Int("rebootId", monitor->rebootID)
        .Msg("event monitor starts listening");
  }
  monitor->databasesMonitor[database] = logger_monitor;
  // The move comes last because monitor points at fresh until here, and the database must already
  // be registered in it to reach the table.
  if (monitor == &fresh) dbservers_.eventMonitors.emplace(server_id, std::move(fresh));
  return logger_monitor;
}

}  // namespace vivodareze::services::cluster

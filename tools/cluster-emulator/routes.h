// Route tables of the emulated servers, one function per family.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

class Cluster;
struct Reply;
// Writes a data answer: its headers, JSON content type when it has a body.
void WriteReply(http::ResponseWriter& w, const Reply& r);
class ServerNode;

// Registers each route as given and under "/_db/:db" in front, as a server
// answers its routes for any database.
class Routes {
 public:
  explicit Routes(http::Router& router) : router_(router) {}
  void Add(std::string_view method, std::string_view pattern, http::RouteHandler handler);
  // Without the database form.
  void AddPlain(std::string_view method, std::string_view pattern, http::RouteHandler handler);

 private:
  http::Router& router_;
};

// The database a request names ("_system" when it names none).
std::string DatabaseOf(const http::Params& params);

// Parses a request body as JSON, or answers 400 and gives nullopt.
std::optional<json::Value> ParseBody(http::ResponseWriter& w, const http::Request& r);

// Version, role, id, health, mode, log levels, echo, endpoints, metrics,
// authentication reload.
void AddServerRoutes(Routes& routes, Cluster& cluster, ServerNode& node);
// The agency's read, write, transient and poll.
void AddAgencyRoutes(Routes& routes, Cluster& cluster, ServerNode& node);
// Databases, collections, documents, cursors, indexes, views, analyzers,
// users and inventories on coordinators; shards, batches, key exchanges and
// the WAL tail on DB servers.
void AddDataRoutes(Routes& routes, Cluster& cluster, ServerNode& node);
// "/_emulator/...": faults and the clock, for tests and process tests.
void AddEmulatorRoutes(Routes& routes, Cluster& cluster, ServerNode& node);

}  // namespace vivodareze::emulator

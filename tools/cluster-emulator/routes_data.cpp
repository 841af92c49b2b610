// The data routes: coordinators answer for the cluster's databases and
// collections; DB servers answer for their shards and the replication
// interface.
#include "cluster-emulator/answer.h"
#include "cluster-emulator/data.h"
#include "cluster-emulator/routes.h"
#include "cluster-emulator/server_node.h"
#include "cluster-emulator/users.h"

namespace vivodareze::emulator {
namespace {

using http::Params;
using http::Request;
using http::ResponseWriter;

bool ReadOnly(Cluster& cluster) {
  auto v = cluster.agency().Get("/sorvel/Readonly");
  return v && v->scalar == "true";
}

}  // namespace

void WriteReply(ResponseWriter& w, const Reply& r) {
  bool typed = false;
  for (const auto& [k, v] : r.headers) {
    w.header().Set(k, v);
    if (k == "Content-Type") typed = true;
  }
  if (!typed && !r.body.empty()) w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(r.status);
  if (!r.body.empty()) w.Write(r.body);
}

void AddDataRoutes(Routes& routes, Cluster& cluster, ServerNode& node) {
  Cluster* c = &cluster;
  DataStore* data = &cluster.data();
  UserStore* users = &cluster.users();
  const bool coordinator = node.role() == Role::kCoordinator;
  // On DB servers the routes name shards and answer for this server alone.
  const std::string server = coordinator ? std::string() : node.id();

  auto reply = [](auto fn) {
    return [fn](ResponseWriter& w, Request& r, const Params& p) { WriteReply(w, fn(r, p)); };
  };
  // Writes are refused while the cluster is read-only.
  auto write = [c, coordinator](auto fn) {
    return [c, coordinator, fn](ResponseWriter& w, Request& r, const Params& p) {
      if (coordinator && ReadOnly(*c) && r.headers.Get(kSuperuserHeader) != "true") {
        WriteError(w, 403, 1004, "the cluster is in read-only mode");
        return;
      }
      WriteReply(w, fn(r, p));
    };
  };

  // ---- databases ----
  routes.Add("GET", "/_api/database/current",
             reply([data](Request&, const Params& p) { return data->CurrentDatabase(DatabaseOf(p)); }));
  routes.Add("GET", "/_api/database", reply([data](Request&, const Params&) { return data->ListDatabases(); }));
  routes.Add("GET", "/_api/database/user", reply([data](Request&, const Params&) { return data->ListDatabases(); }));
  if (coordinator) {
    routes.Add("POST", "/_api/database", write([data, users](Request& r, const Params& p) {
                 if (DatabaseOf(p) != "_system") return Reply{403, ErrorBody(403, 1230, "use the _system database"), {}};
                 Reply rep = data->CreateDatabase(r.body);
                 if (rep.status == 201) users->DatabaseCreated(r.body);
                 return rep;
               }));
    routes.Add("DELETE", "/_api/database/:name", write([data](Request&, const Params& p) {
                 if (DatabaseOf(p) != "_system") return Reply{403, ErrorBody(403, 1230, "use the _system database"), {}};
                 return data->DropDatabase(p.ByName("name"));
               }));
  }

  // ---- collections ----
  if (coordinator) {
    routes.Add("GET", "/_api/collection", reply([data](Request& r, const Params& p) {
                 return data->ListCollections(DatabaseOf(p), r.Query("excludeSystem") == "true");
               }));
    routes.Add("POST", "/_api/collection", write([data](Request& r, const Params& p) {
                 return data->CreateCollection(DatabaseOf(p), r.body, r.Query("enforceReplicationFactor") != "false");
               }));
    routes.Add("GET", "/_api/collection/:name",
               reply([data](Request&, const Params& p) { return data->GetCollection(DatabaseOf(p), p.ByName("name"), ""); }));
    for (const char* what : {"properties", "count", "figures", "revision"}) {
      std::string w = what;
      routes.Add("GET", "/_api/collection/:name/" + w, reply([data, w](Request&, const Params& p) {
                   return data->GetCollection(DatabaseOf(p), p.ByName("name"), w);
                 }));
    }
    routes.Add("GET", "/_api/collection/:name/shards", reply([data](Request& r, const Params& p) {
                 return data->CollectionShards(DatabaseOf(p), p.ByName("name"), r.Query("details") == "true");
               }));
    routes.Add("PUT", "/_api/collection/:name/properties", write([data](Request& r, const Params& p) {
                 return data->SetCollectionProperties(DatabaseOf(p), p.ByName("name"), r.body);
               }));
    routes.Add("PUT", "/_api/collection/:name/rename", write([data](Request& r, const Params& p) {
                 return data->RenameCollection(DatabaseOf(p), p.ByName("name"), r.body);
               }));
    routes.Add("PUT", "/_api/collection/:name/truncate", write([data](Request&, const Params& p) {
                 return data->TruncateCollection(DatabaseOf(p), p.ByName("name"));
               }));
    for (const char* what : {"load", "unload", "loadIndexesIntoMemory"}) {
      routes.Add("PUT", std::string("/_api/collection/:name/") + what,
                 reply([data](Request&, const Params& p) { return data->GetCollection(DatabaseOf(p), p.ByName("name"), ""); }));
    }
    routes.Add("DELETE", "/_api/collection/:name", write([data](Request& r, const Params& p) {
                 return data->DropCollection(DatabaseOf(p), p.ByName("name"), r.Query("isSystem") == "true");
               }));
  } else {
    routes.Add("GET", "/_api/collection/:name", reply([data, server](Request&, const Params& p) {
                 return data->ShardCollection(server, DatabaseOf(p), p.ByName("name"), "");
               }));
    for (const char* what : {"properties", "count"}) {
      std::string w = what;
      routes.Add("GET", "/_api/collection/:name/" + w, reply([data, server, w](Request&, const Params& p) {
                   return data->ShardCollection(server, DatabaseOf(p), p.ByName("name"), w);
                 }));
    }
    routes.Add("PUT", "/_api/collection/:name/truncate", reply([data, server](Request&, const Params& p) {
                 return data->TruncateShard(server, DatabaseOf(p), p.ByName("name"));
               }));
  }
  routes.Add("GET", "/_api/collection/:name/checksum", reply([data](Request& r, const Params& p) {
               return data->CollectionChecksum(DatabaseOf(p), p.ByName("name"), r.Query("withRevisions") == "true");
             }));

  // ---- documents ----
  auto doc_write = write;
  routes.Add("POST", "/_api/document/:coll", doc_write([data, server](Request& r, const Params& p) {
               return data->InsertDocuments(server, DatabaseOf(p), p.ByName("coll"), r.body, WriteOptions::From(r));
             }));
  routes.Add("PUT", "/_api/document/:coll", [c, data, server](ResponseWriter& w, Request& r, const Params& p) {
    if (r.Query("onlyget") == "true") {
      WriteReply(w, data->ReadDocuments(server, DatabaseOf(p), p.ByName("coll"), r.body));
      return;
    }
    if (server.empty() && ReadOnly(*c) && r.headers.Get(kSuperuserHeader) != "true") {
      return WriteError(w, 403, 1004, "the cluster is in read-only mode");
    }
    WriteReply(w, data->ReplaceDocuments(server, DatabaseOf(p), p.ByName("coll"), "", r.body, WriteOptions::From(r), false));
  });
  routes.Add("PATCH", "/_api/document/:coll", doc_write([data, server](Request& r, const Params& p) {
               return data->ReplaceDocuments(server, DatabaseOf(p), p.ByName("coll"), "", r.body, WriteOptions::From(r), true);
             }));
  routes.Add("DELETE", "/_api/document/:coll", doc_write([data, server](Request& r, const Params& p) {
               return data->RemoveDocuments(server, DatabaseOf(p), p.ByName("coll"), "", r.body, WriteOptions::From(r));
             }));
  routes.Add("GET", "/_api/document/:coll/:key", reply([data, server](Request& r, const Params& p) {
               return data->ReadDocument(server, DatabaseOf(p), p.ByName("coll"), p.ByName("key"),
                                         r.headers.Get("If-None-Match"), r.headers.Get("If-Match"));
             }));
  routes.Add("HEAD", "/_api/document/:coll/:key", [data, server](ResponseWriter& w, Request& r, const Params& p) {
    Reply rep = data->ReadDocument(server, DatabaseOf(p), p.ByName("coll"), p.ByName("key"), r.headers.Get("If-None-Match"),
                                   r.headers.Get("If-Match"));
    rep.body.clear();
    WriteReply(w, rep);
  });
  routes.Add("PUT", "/_api/document/:coll/:key", doc_write([data, server](Request& r, const Params& p) {
               return data->ReplaceDocuments(server, DatabaseOf(p), p.ByName("coll"), p.ByName("key"), r.body,
                                             WriteOptions::From(r), false);
             }));
  routes.Add("PATCH", "/_api/document/:coll/:key", doc_write([data, server](Request& r, const Params& p) {
               return data->ReplaceDocuments(server, DatabaseOf(p), p.ByName("coll"), p.ByName("key"), r.body,
                                             WriteOptions::From(r), true);
             }));
  routes.Add("DELETE", "/_api/document/:coll/:key", doc_write([data, server](Request& r, const Params& p) {
               return data->RemoveDocuments(server, DatabaseOf(p), p.ByName("coll"), p.ByName("key"), "",
                                            WriteOptions::From(r));
             }));

  if (coordinator) {
    // ---- cursors and the server-options transaction ----
    routes.Add("POST", "/_api/cursor",
               reply([data](Request& r, const Params& p) { return data->CreateCursor(DatabaseOf(p), r.body); }));
    for (const char* method : {"POST", "PUT"}) {
      routes.Add(method, "/_api/cursor/:id",
                 reply([data](Request&, const Params& p) { return data->NextBatch(DatabaseOf(p), p.ByName("id"), ""); }));
    }
    routes.Add("POST", "/_api/cursor/:id/:batch", reply([data](Request&, const Params& p) {
                 return data->NextBatch(DatabaseOf(p), p.ByName("id"), p.ByName("batch"));
               }));
    routes.Add("DELETE", "/_api/cursor/:id",
               reply([data](Request&, const Params& p) { return data->DeleteCursor(DatabaseOf(p), p.ByName("id")); }));
    routes.Add("POST", "/_api/transaction",
               reply([data](Request& r, const Params& p) { return data->JavaScriptTransaction(DatabaseOf(p), r.body); }));

    // ---- indexes ----
    routes.Add("GET", "/_api/index",
               reply([data](Request& r, const Params& p) { return data->ListIndexes(DatabaseOf(p), r.Query("collection")); }));
    routes.Add("POST", "/_api/index", write([data](Request& r, const Params& p) {
                 return data->CreateIndex(DatabaseOf(p), r.Query("collection"), r.body);
               }));
    routes.Add("GET", "/_api/index/:coll/:id", reply([data](Request&, const Params& p) {
                 return data->GetIndex(DatabaseOf(p), p.ByName("coll"), p.ByName("id"));
               }));
    routes.Add("DELETE", "/_api/index/:coll/:id", write([data](Request&, const Params& p) {
                 return data->DropIndex(DatabaseOf(p), p.ByName("coll"), p.ByName("id"));
               }));

    // ---- views ----
    routes.Add("GET", "/_api/view", reply([data](Request&, const Params& p) { return data->ListViews(DatabaseOf(p)); }));
    routes.Add("POST", "/_api/view", write([data](Request& r, const Params& p) { return data->CreateView(DatabaseOf(p), r.body); }));
    routes.Add("GET", "/_api/view/:name",
               reply([data](Request&, const Params& p) { return data->GetView(DatabaseOf(p), p.ByName("name"), false); }));
    routes.Add("GET", "/_api/view/:name/properties",
               reply([data](Request&, const Params& p) { return data->GetView(DatabaseOf(p), p.ByName("name"), true); }));
    routes.Add("PUT", "/_api/view/:name/properties", write([data](Request& r, const Params& p) {
                 return data->SetViewProperties(DatabaseOf(p), p.ByName("name"), r.body, false);
               }));
    routes.Add("PATCH", "/_api/view/:name/properties", write([data](Request& r, const Params& p) {
                 return data->SetViewProperties(DatabaseOf(p), p.ByName("name"), r.body, true);
               }));
    routes.Add("PUT", "/_api/view/:name/rename", write([data](Request& r, const Params& p) {
                 return data->RenameView(DatabaseOf(p), p.ByName("name"), r.body);
               }));
    routes.Add("DELETE", "/_api/view/:name",
               write([data](Request&, const Params& p) { return data->DropView(DatabaseOf(p), p.ByName("name")); }));

    // ---- analyzers ----
    routes.Add("GET", "/_api/analyzer", reply([data](Request&, const Params& p) { return data->ListAnalyzers(DatabaseOf(p)); }));
    routes.Add("POST", "/_api/analyzer",
               write([data](Request& r, const Params& p) { return data->CreateAnalyzer(DatabaseOf(p), r.body); }));
    routes.Add("GET", "/_api/analyzer/:name",
               reply([data](Request&, const Params& p) { return data->GetAnalyzer(DatabaseOf(p), p.ByName("name")); }));
    routes.Add("DELETE", "/_api/analyzer/:name",
               write([data](Request&, const Params& p) { return data->DropAnalyzer(DatabaseOf(p), p.ByName("name")); }));

    // ---- the cluster inventory ----
    routes.Add("GET", "/_api/replication/clusterInventory",
               reply([data](Request&, const Params& p) { return data->ClusterInventory(DatabaseOf(p)); }));

    AddUserRoutes(routes, *users);
  } else {
    // ---- the replication interface of a DB server ----
    routes.Add("POST", "/_api/replication/batch", reply([data, server](Request& r, const Params& p) {
                 return data->CreateBatch(server, DatabaseOf(p), r.body);
               }));
    routes.Add("PUT", "/_api/replication/batch/:id", reply([data, server](Request& r, const Params& p) {
                 return data->ExtendBatch(server, p.ByName("id"), r.body);
               }));
    routes.Add("DELETE", "/_api/replication/batch/:id",
               reply([data, server](Request&, const Params& p) { return data->DeleteBatch(server, p.ByName("id")); }));
    routes.Add("POST", "/_api/replication/keys", reply([data, server](Request& r, const Params& p) {
                 return data->OpenKeys(server, DatabaseOf(p), r.Query("collection"), r.Query("batchId"));
               }));
    routes.Add("GET", "/_api/replication/keys/:id",
               reply([data, server](Request& r, const Params& p) { return data->KeyChunks(server, p.ByName("id"), r); }));
    routes.Add("PUT", "/_api/replication/keys/:id",
               reply([data, server](Request& r, const Params& p) { return data->KeysOrDocs(server, p.ByName("id"), r); }));
    routes.Add("DELETE", "/_api/replication/keys/:id",
               reply([data, server](Request&, const Params& p) { return data->DeleteKeys(server, p.ByName("id")); }));
    routes.Add("GET", "/_api/replication/inventory",
               reply([data, server](Request&, const Params& p) { return data->ServerInventory(server, DatabaseOf(p)); }));
    routes.Add("GET", "/_api/wal/tail", reply([data, server](Request& r, const Params& p) {
                 return data->WalTail(r.context, server, DatabaseOf(p), r);
               }));
  }
}

}  // namespace vivodareze::emulator

// The cluster's data: databases, collections with their shards and
// documents, indexes, views, analyzers, users, and each DB server's
// write-ahead log and replication batches.
//
// Documents are kept as the bytes received (only the system attributes
// "_key", "_id" and "_rev" are put in front when the cluster sets them), in
// an ordered map per shard, so that key chunks, key ranges and documents by
// position are cheap. A document lands on a shard by a stable hash of its
// key. Every write on a shard appends an event to the WAL of the shard's
// leader; every change of databases, collections, shards, indexes and views
// raises the plan version in the agency.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster-emulator/tree.h"
#include "platform/http/message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

namespace vivodareze::emulator {

class Agency;

// An answer of a data route.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct DataOptions {
  // Events each DB server keeps in its WAL; older ones are dropped (a tail
  // from before them answers "frompresent" false).
  size_t wal_keep = 1'000'000;
  // How long a WAL tail waits for a new event before answering 204.
  Duration wal_wait = std::chrono::milliseconds(500);
  // The clock that wait follows; none: the real clock.
  Clock* clock = nullptr;
  // Bytes of documents one "docs" answer of a key exchange holds at most
  // (at least one document is always sent).
  size_t docs_max_bytes = 4 << 20;
  // Default batch size of a cursor.
  size_t cursor_batch = 1000;
  // What the server-options transaction reports.
  int min_replication_factor = 1;
  int max_replication_factor = 10;
  bool force_unipart = false;
  // Where document revisions start. A real cluster's revisions come from
  // its clock, so two clusters do not hand out the same ones; clusters of one
  // test that compare documents by revision start apart.
  uint64_t first_revision = 0x100000;
};

struct StoredDoc {
  std::string rev;
  std::shared_ptr<const std::string> json;
};

struct Shard {
  std::string name;  // "s<id>"
  std::string guid;  // the shard's globally unique id (the WAL's "cuid")
  std::string db;
  std::string collection;
  std::vector<std::string> servers;  // leader first
  std::map<std::string, StoredDoc> docs;
};

struct Collection {
  std::string id;
  std::string name;
  std::string guid;
  int type = 2;
  bool is_system = false;
  int replication_factor = 1;  // -1: on every DB server
  std::vector<std::string> shards;  // in shard order
  Node properties = Node::Object();  // further properties as given
  std::vector<Node> indexes;         // the primary index first
  uint64_t next_index_id = 1;
  uint64_t key_counter = 0;
  uint64_t plan_version = 0;
};

struct Database {
  std::string id;
  std::string name;
  // "replicationFactor", "writeConcern", "sharding" as created.
  Node options = Node::Object();
  std::map<std::string, Collection> collections;
  std::map<std::string, Node> views;  // by name, full definitions
};

// The options of a document write, from the query.
struct WriteOptions {
  bool overwrite = false;
  std::string overwrite_mode;  // "", "ignore", "replace", "update", "conflict"
  bool ignore_revs = true;
  bool is_restore = false;
  bool return_old = false;
  bool return_new = false;
  bool silent = false;
  bool keep_null = true;
  bool merge_objects = true;
  std::string if_match;
  static WriteOptions From(const http::Request& r);
};

class DataStore {
 public:
  DataStore(DataOptions options, Agency& agency, std::function<Time()> now, std::vector<std::string> dbservers,
            std::function<bool(const std::string&)> running);

  const DataOptions& options() const { return options_; }

  // ---- databases ----
  bool HasDatabase(const std::string& name);
  Reply ListDatabases();
  Reply CurrentDatabase(const std::string& db);
  Reply CreateDatabase(std::string_view body);
  Reply DropDatabase(const std::string& db);

  // ---- collections (coordinators) ----
  Reply ListCollections(const std::string& db, bool exclude_system);
  Reply CreateCollection(const std::string& db, std::string_view body, bool enforce_replication_factor);
  Reply GetCollection(const std::string& db, const std::string& name, std::string_view what);
  Reply SetCollectionProperties(const std::string& db, const std::string& name, std::string_view body);
  Reply RenameCollection(const std::string& db, const std::string& name, std::string_view body);
  Reply TruncateCollection(const std::string& db, const std::string& name);
  // A system collection is dropped only when the caller says it means one.
  Reply DropCollection(const std::string& db, const std::string& name, bool is_system = false);
  Reply CollectionShards(const std::string& db, const std::string& name, bool details);
  Reply CollectionChecksum(const std::string& db, const std::string& name, bool with_revisions);

  // ---- documents; `server` is the DB server's ID when a DB server is asked
  // about one of its shards, empty on coordinators ----
  Reply InsertDocuments(const std::string& server, const std::string& db, const std::string& coll,
                        std::string_view body, const WriteOptions& o);
  Reply ReplaceDocuments(const std::string& server, const std::string& db, const std::string& coll,
                         const std::string& key, std::string_view body, const WriteOptions& o, bool patch);
  Reply RemoveDocuments(const std::string& server, const std::string& db, const std::string& coll,
                        const std::string& key, std::string_view body, const WriteOptions& o);
  Reply ReadDocument(const std::string& server, const std::string& db, const std::string& coll, const std::string& key,
                     const std::string& if_none_match, const std::string& if_match);
  Reply ReadDocuments(const std::string& server, const std::string& db, const std::string& coll, std::string_view body);

  // ---- cursors ----
  Reply CreateCursor(const std::string& db, std::string_view body);
  Reply NextBatch(const std::string& db, const std::string& id, const std::string& batch);
  Reply DeleteCursor(const std::string& db, const std::string& id);
  Reply JavaScriptTransaction(const std::string& db, std::string_view body);

  // ---- indexes ----
  Reply ListIndexes(const std::string& db, const std::string& coll);
  Reply CreateIndex(const std::string& db, const std::string& coll, std::string_view body);
  Reply GetIndex(const std::string& db, const std::string& coll, const std::string& id);
  Reply DropIndex(const std::string& db, const std::string& coll, const std::string& id);

  // ---- views ----
  Reply ListViews(const std::string& db);
  Reply CreateView(const std::string& db, std::string_view body);
  Reply GetView(const std::string& db, const std::string& name, bool properties);
  Reply SetViewProperties(const std::string& db, const std::string& name, std::string_view body, bool partial);
  Reply RenameView(const std::string& db, const std::string& name, std::string_view body);
  Reply DropView(const std::string& db, const std::string& name);

  // ---- analyzers ----
  Reply ListAnalyzers(const std::string& db);
  Reply CreateAnalyzer(const std::string& db, std::string_view body);
  Reply GetAnalyzer(const std::string& db, const std::string& name);
  Reply DropAnalyzer(const std::string& db, const std::string& name);

  // ---- inventories ----
  Reply ClusterInventory(const std::string& db);
  Reply ServerInventory(const std::string& server, const std::string& db);

  // ---- DB servers: replication ----
  Reply CreateBatch(const std::string& server, const std::string& db, std::string_view body);
  Reply ExtendBatch(const std::string& server, const std::string& id, std::string_view body);
  Reply DeleteBatch(const std::string& server, const std::string& id);
  Reply OpenKeys(const std::string& server, const std::string& db, const std::string& shard, const std::string& batch);
  Reply KeyChunks(const std::string& server, const std::string& id, const http::Request& r);
  Reply KeysOrDocs(const std::string& server, const std::string& id, const http::Request& r);
  Reply DeleteKeys(const std::string& server, const std::string& id);
  // A DB server's view of one of its shards as a collection: "" (info),
  // "properties", "count"; and its truncation.
  Reply ShardCollection(const std::string& server, const std::string& db, const std::string& shard, std::string_view what);
  Reply TruncateShard(const std::string& server, const std::string& db, const std::string& shard);
  Reply WalTail(const Context& ctx, const std::string& server, const std::string& db, const http::Request& r);

  // ---- for tests ----
  // Makes another DB server the shard's leader (the old one becomes a
  // follower); raises the plan version.
  Result<void> MoveShardLeader(const std::string& shard, const std::string& server);
  // A server went down: its batches and key exchanges are gone, and every
  // shard it leads moves to a running follower.
  void FailOver(const std::string& server);
  // The DB server's newest tick.
  uint64_t CurrentTick(const std::string& server);
  std::optional<Shard> GetShard(const std::string& name);
  // The number of documents a shard holds (nullopt: no such shard), without
  // copying the shard: cheap enough to poll while a copy runs.
  std::optional<size_t> ShardDocumentCount(const std::string& name);
  std::vector<std::string> ShardsOf(const std::string& db, const std::string& coll);
  // Every stored document of a collection, as JSON texts.
  std::vector<std::string> CollectionDocuments(const std::string& db, const std::string& coll);

 private:
  // One WAL event: its text is `head`, the data, and "}".
  struct Event {
    uint64_t tick;
    std::string db;
    std::string head;
    std::shared_ptr<const std::string> data;
    size_t size() const { return head.size() + data->size() + 1; }
  };
  struct ServerLog {
    uint64_t tick = 0;
    uint64_t dropped_up_to = 0;  // tick of the newest dropped event
    std::deque<Event> events;
  };
  struct Batch {
    std::string server;
    std::string db;
    uint64_t last_tick = 0;
    Time expires;
  };
  struct KeyExchange {
    std::string server;
    std::string batch;
    std::vector<std::pair<std::string, StoredDoc>> entries;
  };
  struct Cursor {
    std::vector<std::shared_ptr<const std::string>> docs;
    size_t pos = 0;
    size_t batch_size = 1000;
    bool count = false;
    uint64_t batch_id = 0;  // the batch last sent
    std::string last_batch;  // the answer of the batch last sent, for a retry
    bool done = false;
  };

  Database* FindDatabase(const std::string& name);
  Collection* FindCollection(Database& db, const std::string& name);
  // The shard a name means on a DB server, or the collection's shards on a
  // coordinator: answers the error reply when neither exists.
  std::optional<Reply> Resolve(const std::string& server, const std::string& db, const std::string& coll,
                               Database** d, Collection** c, Shard** only_shard);
  Shard& ShardFor(Collection& c, std::string_view key);
  void BumpPlanLocked();
  void CreateSystemCollectionsLocked(Database& db);
  Result<Collection*> CreateCollectionLocked(Database& db, const json::Value& props, bool enforce);
  std::string NewRevLocked();
  std::string NewIdLocked();
  void AppendEventLocked(const std::string& server, const std::string& db, int type, const std::string& cuid,
                         std::shared_ptr<const std::string> data);
  void AppendEventLocked(const std::string& server, const std::string& db, int type, const std::string& cuid,
                         std::string_view data) {
    AppendEventLocked(server, db, type, cuid, std::make_shared<const std::string>(data));
  }
  void LogShardEventLocked(const Shard& s, int type, std::shared_ptr<const std::string> data);
  void LogShardEventLocked(const Shard& s, int type, std::string_view data) {
    LogShardEventLocked(s, type, std::make_shared<const std::string>(data));
  }
  void ExpireLocked();
  std::string CollectionJSON(const Database& db, const Collection& c, bool full) const;
  Node CollectionPropertiesNode(const Database& db, const Collection& c) const;
  std::string DatabaseInfoJSON(const Database& db) const;
  Reply InventoryLocked(const Database& db, const std::string& server);
  // The document of a database's analyzer in its "_analyzers" collection.
  const StoredDoc* FindAnalyzerLocked(Database& d, const std::string& name);
  Reply NextBatchLocked(const std::string& id, const std::string& batch);

  DataOptions options_;
  Agency& agency_;
  std::function<Time()> now_;
  std::vector<std::string> dbservers_;
  std::function<bool(const std::string&)> running_;

  std::mutex mu_;
  std::condition_variable appended_;
  std::map<std::string, Database> databases_;
  std::map<std::string, Shard> shards_;
  std::map<std::string, ServerLog> logs_;
  std::map<std::string, Batch> batches_;
  std::map<std::string, KeyExchange> key_exchanges_;
  std::map<std::string, Cursor> cursors_;
  // Ids and revisions are drawn outside the lock too (documents are
  // composed before it is taken).
  std::atomic<uint64_t> next_id_{10000};
  std::atomic<uint64_t> rev_counter_{0};
  size_t placement_ = 0;  // round robin of shard leaders
};

// Stable 64-bit FNV-1a hash; shard placement of keys and chunk hashes use it.
uint64_t Fnv1a(std::string_view s);

}  // namespace vivodareze::emulator

// Databases, collections and their shards, indexes, views, analyzers and
// the inventories: everything of the data that is not a document.
#include <algorithm>

#include <fmt/format.h>

#include "cluster-emulator/agency.h"
#include "cluster-emulator/answer.h"
#include "cluster-emulator/data.h"
#include "cluster-emulator/data_util.h"
#include "cluster-emulator/document.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {

// Answers the catalog requests of an emulated database cluster from one in-memory store, as
// ready-made JSON replies. Requests parse their body first, then take the store's one mutex, look
// up the database and the object in it, change the maps, log shard events, raise the plan version
// and build the answer. Helpers ending in Locked, and the Find methods, expect that mutex to be
// held. Collections hold only shard names; the shards sit in a map of their own, so both must
// change together. The hash below yields globally unique ids and checksums.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// CreateSystemCollectionsLocked makes these in each new database, "_system" included; "_users" is
// not among them because only the constructor creates it, in "_system".
constexpr const char* kSystemCollections[] = {"_analyzers", "_appbundles", "_apps", "_graphs", "_jobs", "_queues"};

// A leading underscore is accepted only with allow_system; otherwise the first character must be a
// letter, so "_graphs" depends on the flag and "1abc" fails either way. The limit of 256 counts
// bytes. The casts to unsigned char are needed because the character tests are undefined for
// negative values.
bool ValidName(std::string_view name, bool allow_system) {
  if (name.empty() || name.size() > 256) return false;
  if (name[0] == '_' ? !allow_system : !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Members the cluster sets itself; a create or properties body cannot.
bool Controlled(std::string_view key) {
  // CreateCollectionLocked keeps these out of the stored properties, though it reads several of
  // them (name, type, isSystem, numberOfShards, replicationFactor) into fields of their own.
  // CollectionPropertiesNode later reports them from those fields, so a second copy among the
  // properties would be redundant.
  static constexpr std::string_view kKeys[] = {"id", "name", "globallyUniqueId", "status", "statusString", "type",
                                               "isSystem", "numberOfShards", "replicationFactor", "shards",
                                               "planId", "count", "figures", "error", "code"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Takes number 0 of the collection's index ids, which is why next_index_id starts at 1. It carries
// type, fields, unique and sparse because CreateIndex reads these four from each stored index with
// at(), which throws when one is absent.
Node PrimaryIndex(const Collection& c) {
  Node n = Node::Object();
  n.members["id"] = Node::String(c.name + "/0");
  n.members["name"] = Node::String("primary");
  n.members["type"] = Node::String("primary");
  // A node becomes an array by setting its kind and emptying its scalar before items are added;
  // the server and shard lists further down are built the same way.
  Node fields;
  fields.kind = json::Kind::kArray;
  fields.scalar.clear();
  fields.items.push_back(Node::String("_key"));
  n.members["fields"] = fields;
  n.members["unique"] = Node::Bool(true);
  n.members["sparse"] = Node::Bool(false);
  return n;
}

// A string node keeps its JSON text, quotes and escapes included, so it is parsed to get the plain
// value. A missing member, one of another kind and an empty string all give "", so callers cannot
// tell these cases apart.
std::string StringMember(const Node& n, const std::string& key) {
  auto it = n.members.find(key);
  if (it == n.members.end() || it->second.kind != json::Kind::kString) return "";
  auto v = json::Parse(it->second.scalar);
  return v ? v->string() : "";
}

}  // namespace

// Needs at least one DB server, since placing a shard takes a remainder by their number. The clock
// and the running callback are called while the mutex is held, so they must not call back into the
// store: the mutex is not recursive.
DataStore::DataStore(DataOptions options, Agency& agency, std::function<Time()> now, std::vector<std::string> dbservers,
                     std::function<bool(const std::string&)> running)
    : options_(options), agency_(agency), now_(std::move(now)), dbservers_(std::move(dbservers)), running_(std::move(running)) {
  std::lock_guard lock(mu_);
  // Gives each server an empty log at tick 0 before the first collection is created, because
  // creating a shard already appends an event to its leader's log.
  for (const auto& s : dbservers_) logs_[s];
  Database& sys = databases_["_system"];
  sys.id = "1";
  sys.name = "_system";
  CreateSystemCollectionsLocked(sys);
  auto users = json::Parse(R"({"name":"_users","isSystem":true,"numberOfShards":1,"replicationFactor":2})");
  (void)CreateCollectionLocked(sys, *users, false);
}

// The pointer stays valid while other databases come and go, since map nodes do not move, but only
// until this database is dropped; do not keep it after releasing the mutex.
Database* DataStore::FindDatabase(const std::string& name) {
  auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : &it->second;
}

// The name is tried first, then the id by a linear search. The two cannot be confused: ids are
// decimal numbers, while ValidName lets a name start only with a letter or an underscore.
Collection* DataStore::FindCollection(Database& db, const std::string& name) {
  auto it = db.collections.find(name);
  if (it != db.collections.end()) return &it->second;
  // A collection can be named by its id too.
  for (auto& [n, c] : db.collections) {
    if (c.id == name) return &c;
  }
  return nullptr;
}

void DataStore::BumpPlanLocked() { agency_.Increment("/sorvel/Plan/Version"); }

// One counter serves databases, collections, shards and views, so an id is not reused among them.
// It is raised before use: "_analyzers" of "_system", created first, gets 10001 and its single
// shard is s10002.
std::string DataStore::NewIdLocked() { return std::to_string(++next_id_); }

// Creation is not enforced, so the replication factor of 2 does not fail on a cluster with a
// single DB server; the shard then simply gets one copy. The database's name must be set before
// this call, because shards and unique ids are made from it.
void DataStore::CreateSystemCollectionsLocked(Database& db) {
  for (const char* name : kSystemCollections) {
    std::string text = fmt::format(R"({{"name":"{}","isSystem":true,"numberOfShards":1,"replicationFactor":2}})", name);
    auto props = json::Parse(text);
    (void)CreateCollectionLocked(db, *props, false);
  }
}

// ---- databases -------------------------------------------------------------

bool DataStore::HasDatabase(const std::string& name) {
  std::lock_guard lock(mu_);
  return databases_.contains(name);
}

Reply DataStore::ListDatabases() {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.Bool(false);
  w.Key("code");
  w.Int(200);
  w.Key("result");
  w.BeginArray();
  // The map yields names in byte order, in which the underscore comes after capitals and before
  // small letters: "Orders", "_system", "orders".
  for (const auto& [name, db] : databases_) w.String(name);
  w.EndArray();
  w.EndObject();
  return OkReply(w.Take());
}

std::string DataStore::DatabaseInfoJSON(const Database& db) const {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(db.id);
  w.Key("name");
  w.String(db.name);
  w.Key("isSystem");
  w.Bool(db.name == "_system");
  w.Key("path");
  w.String("");
  // Options are written as raw JSON text, the stored value if the database was created with one,
  // else the fallback. The fallbacks must therefore be valid JSON themselves, which is why the
  // empty sharding is passed as two quote characters.
  auto option = [&](const char* key, const char* fallback) {
    w.Key(key);
    auto it = db.options.members.find(key);
    (void)w.Raw(it != db.options.members.end() ? it->second.ToJSON() : fallback);
  };
  option("replicationFactor", "1");
  option("writeConcern", "1");
  option("sharding", "\"\"");
  w.Key("replicationVersion");
  w.String("1");
  w.EndObject();
  return w.Take();
}

Reply DataStore::CurrentDatabase(const std::string& db) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  return OkReply(R"({"error":false,"code":200,"result":)" + DatabaseInfoJSON(*d) + "}");
}

// The body is parsed and checked before the mutex is taken, so malformed input does not hold up
// other requests.
Reply DataStore::CreateDatabase(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  const json::Value* name = v->kind() == json::Kind::kObject ? v->Find("name") : nullptr;
  // System names are refused here, so a client cannot create a database whose name starts with an
  // underscore.
  if (name == nullptr || name->kind() != json::Kind::kString || !ValidName(name->string(), false)) {
    return Err(400, 1229, "database name invalid");
  }
  std::lock_guard lock(mu_);
  if (databases_.contains(name->string())) return Err(409, kErrorDuplicateName, "duplicate database name");
  Database& db = databases_[name->string()];
  db.id = NewIdLocked();
  db.name = name->string();
  if (const json::Value* options = v->Find("options"); options != nullptr && options->kind() == json::Kind::kObject) {
    // Only these three options are kept; others in the body are silently dropped. A value is
    // stored as given, without checking its kind or range.
    for (const char* key : {"replicationFactor", "writeConcern", "sharding"}) {
      if (const json::Value* m = options->Find(key)) db.options.members[key] = Node::FromValue(*m);
    }
  }
  // Must follow the two assignments above, since the new shards copy the database's name. Each of
  // the six collections raises the plan version by itself, so with the call below one new database
  // raises it seven times.
  CreateSystemCollectionsLocked(db);
  BumpPlanLocked();
  return Json(201, R"({"error":false,"code":201,"result":true})");
}

Reply DataStore::DropDatabase(const std::string& db) {
  std::lock_guard lock(mu_);
  if (db == "_system") return Err(403, 1230, "the _system database cannot be dropped");
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  // Shards of all databases share one map, so they have to be removed by name before the
  // collections that list them are gone; otherwise GetShard would still find them.
  for (auto& [name, c] : d->collections) {
    for (const auto& s : c.shards) shards_.erase(s);
  }
  databases_.erase(db);
  BumpPlanLocked();
  return OkReply(R"({"error":false,"code":200,"result":true})");
}

// ---- collections -----------------------------------------------------------

Result<Collection*> DataStore::CreateCollectionLocked(Database& db, const json::Value& props, bool enforce) {
  // Every check that can fail comes before the first id is drawn, so a refused creation leaves no
  // shard, log event or plan change behind. CreateCollection picks the HTTP status by comparing
  // some of these failure texts, so rewording "duplicate name", "illegal name" or "insufficient DB
  // servers" here changes the answer there.
  if (props.kind() != json::Kind::kObject) return Failure(New("collection properties must be an object"));
  const json::Value* name = props.Find("name");
  const json::Value* is_system = props.Find("isSystem");
  bool system = is_system != nullptr && is_system->kind() == json::Kind::kBool && is_system->boolean();
  if (name == nullptr || name->kind() != json::Kind::kString || !ValidName(name->string(), true)) {
    return Failure(New("illegal name"));
  }
  if (db.collections.contains(name->string())) return Failure(New("duplicate name"));
  Collection c;
  c.name = name->string();
  // A leading underscore makes a system collection even when the body says isSystem is false or
  // leaves it out.
  c.is_system = system || c.name[0] == '_';
  // The type changes only when its text is exactly 3; anything else quietly leaves the default of
  // 2. Type 3 also brings the extra edge index below.
  if (const json::Value* t = props.Find("type"); t != nullptr && t->raw() == "3") c.type = 3;
  int shards = 1;
  if (const json::Value* n = props.Find("numberOfShards"); n != nullptr && n->kind() == json::Kind::kNumber) {
    // A number that does not convert to an integer counts as one shard instead of being refused;
    // the range of 1 to 1000 is checked afterwards.
    shards = static_cast<int>(Node::FromValue(*n).AsInteger().value_or(1));
  }
  if (shards < 1 || shards > 1000) return Failure(New("invalid number of shards"));
  int servers = static_cast<int>(dbservers_.size());
  if (const json::Value* rf = props.Find("replicationFactor")) {
    if (rf->kind() == json::Kind::kString && (rf->string() == "outrider" || rf->string() == "satellite")) {
      // The value -1 stands for a copy on each DB server. CollectionPropertiesNode reports it as
      // "outrider", also when the collection was created with "satellite".
      c.replication_factor = -1;
    } else if (rf->kind() == json::Kind::kNumber) {
      c.replication_factor = static_cast<int>(Node::FromValue(*rf).AsInteger().value_or(1));
      if (c.replication_factor < 1) return Failure(New("invalid replication factor"));
      // Without enforce a factor above the number of servers is accepted and kept as given, and
      // only the copies are limited: factor 3 on two servers reports 3 but places two copies.
      if (enforce && c.replication_factor > servers) return Failure(New("insufficient DB servers"));
    }
  }
  for (const auto& m : props.members()) {
    if (!Controlled(m.key)) c.properties.members[m.key] = Node::FromValue(m.value);
  }
  // A collection that follows another takes over its number of shards and its replication factor,
  // overriding what the body asked for. An unknown name is an error, but an empty one means no
  // such collection is followed.
  const Collection* like = nullptr;
  if (const json::Value* dsl = props.Find("distributeShardsLike");
      dsl != nullptr && dsl->kind() == json::Kind::kString && !dsl->string().empty()) {
    like = FindCollection(db, dsl->string());
    if (like == nullptr) return Failure(New("distributeShardsLike names no collection"));
    shards = static_cast<int>(like->shards.size());
    c.replication_factor = like->replication_factor;
  }
  c.id = NewIdLocked();
  // The id is part of the hashed text, so a collection dropped and created again under the same
  // name gets a different unique id.
  c.guid = "h" + fmt::format("{:x}", Fnv1a(db.name + "/" + c.name + "/" + c.id));
  int copies = c.replication_factor < 0 ? servers : std::min(c.replication_factor, servers);
  for (int i = 0; i < shards; ++i) {
    Shard s;
    s.name = "s" + NewIdLocked();
    s.guid = "h" + fmt::format("{:x}", Fnv1a(db.name + "/" + s.name));
    s.db = db.name;
    s.collection = c.name;
    if (like != nullptr) {
      // Shard number i gets the same servers in the same order as shard i of the followed
      // collection, as they are at this moment, including any change of leader made since. The
      // round robin is not advanced.
      s.servers = shards_.at(like->shards[i]).servers;
    } else {
      // Each shard starts one server after the previous one and its copies follow in ring order.
      // With servers A, B, C and two copies, placement 1 gives B and C, and the next shard gets C
      // and A.
      size_t leader = placement_++ % dbservers_.size();
      for (int k = 0; k < copies; ++k) s.servers.push_back(dbservers_[(leader + k) % dbservers_.size()]);
    }
    c.shards.push_back(s.name);
    // Has to come before the shard is moved into the map in the next step, as it still reads the
    // leader, the unique id and the name from the local object.
    AppendEventLocked(s.servers.front(), db.name, 2000, s.guid, fmt::format(R"({{"name":"{}","id":"{}"}})", s.name, c.id));
    shards_[s.name] = std::move(s);
  }
  c.indexes.push_back(PrimaryIndex(c));
  if (c.type == 3) {
    Node edge = Node::Object();
    // Takes number 1, so the first index a client adds to an edge collection is number 2, while in
    // a plain collection it is number 1.
    edge.members["id"] = Node::String(c.name + "/" + std::to_string(c.next_index_id++));
    edge.members["name"] = Node::String("edge");
    edge.members["type"] = Node::String("edge");
    edge.members["fields"] = *Node::Parse(R"(["_from","_to"])");
    edge.members["unique"] = Node::Bool(false);
    edge.members["sparse"] = Node::Bool(false);
    c.indexes.push_back(edge);
  }
  BumpPlanLocked();
  // Read after the version was raised, so the collection records the version that its own creation
  // produced. InventoryLocked reports this value as "planVersion".
  c.plan_version = agency_.Get("/sorvel/Plan/Version")->AsInteger().value_or(0);
  // The name was checked to be free above, so this does insert. The returned pointer stays valid
  // until the collection is dropped, because later inserts do not move map nodes.
  auto [it, inserted] = db.collections.emplace(c.name, std::move(c));
  return &it->second;
}

Node DataStore::CollectionPropertiesNode(const Database& db, const Collection& c) const {
  (void)db;
  // Three layers are written in turn, later ones winning: these defaults, the properties the
  // collection was given, and the members held in fields. A collection created with waitForSync
  // true therefore shows true, while its id and name come from the fields whatever the properties
  // hold.
  Node n = *Node::Parse(
      R"({"waitForSync":false,"writeConcern":1,"minReplicationFactor":1,"shardingStrategy":"hash",)"
      R"("shardKeys":["_key"],"keyOptions":{"type":"traditional","allowUserKeys":true,"lastValue":0},)"
      R"("cacheEnabled":false,"syncByRevision":true,"usesRevisionsAsDocumentIds":true,"schema":null,"computedValues":null})");
  for (const auto& [k, v] : c.properties.members) n.members[k] = v;
  n.members["id"] = Node::String(c.id);
  n.members["name"] = Node::String(c.name);
  n.members["globallyUniqueId"] = Node::String(c.guid);
  n.members["status"] = Node::Integer(3);
  n.members["statusString"] = Node::String("loaded");
  n.members["type"] = Node::Integer(c.type);
  n.members["isSystem"] = Node::Bool(c.is_system);
  n.members["numberOfShards"] = Node::Integer(static_cast<int64_t>(c.shards.size()));
  n.members["replicationFactor"] = c.replication_factor < 0 ? Node::String("outrider") : Node::Integer(c.replication_factor);
  n.members["planId"] = Node::String(c.id);
  return n;
}

// The short form carries only the identifying members, status and type, for lists and plain
// lookups; the full form delegates to CollectionPropertiesNode.
std::string DataStore::CollectionJSON(const Database& db, const Collection& c, bool full) const {
  if (full) return CollectionPropertiesNode(db, c).ToJSON();
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(c.id);
  w.Key("name");
  w.String(c.name);
  w.Key("status");
  w.Int(3);
  w.Key("statusString");
  w.String("loaded");
  w.Key("type");
  w.Int(c.type);
  w.Key("isSystem");
  w.Bool(c.is_system);
  w.Key("globallyUniqueId");
  w.String(c.guid);
  w.EndObject();
  return w.Take();
}

Reply DataStore::ListCollections(const std::string& db, bool exclude_system) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  std::string out = R"({"error":false,"code":200,"result":[)";
  bool first = true;
  // Commas are written before each entry but the first one emitted, not by position, since skipped
  // system collections would otherwise leave a stray comma.
  for (const auto& [name, c] : d->collections) {
    if (exclude_system && c.is_system) continue;
    if (!first) out += ',';
    first = false;
    out += CollectionJSON(*d, c, false);
  }
  return OkReply(out + "]}");
}

Reply DataStore::CreateCollection(const std::string& db, std::string_view body, bool enforce) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  auto c = CreateCollectionLocked(*d, *v, enforce);
  if (!c) {
    std::string why = c.error().Text();
    // Failures that clients are expected to tell apart get their own status and error number; the
    // remaining ones pass their text on as a bad parameter.
    if (why == "duplicate name") return Err(409, kErrorDuplicateName, "duplicate name");
    if (why == "illegal name") return Err(400, kErrorIllegalName, "illegal name");
    if (why == "insufficient DB servers") return Err(400, 1477, "replicationFactor is higher than the number of DB servers");
    return Err(400, kErrorBadParameter, why);
  }
  Node n = CollectionPropertiesNode(*d, **c);
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  return OkReply(n.ToJSON());
}

// Returns nothing on success and the error reply otherwise, so callers must check the result
// before using the pointers. With a server, `coll` is a shard's name and only_shard points to that
// shard; without one, `coll` is a collection's name or id and only_shard is null, leaving the
// caller to choose among the shards.
std::optional<Reply> DataStore::Resolve(const std::string& server, const std::string& db, const std::string& coll,
                                        Database** d, Collection** c, Shard** only_shard) {
  *d = FindDatabase(db);
  if (*d == nullptr) return DatabaseNotFound(db);
  *only_shard = nullptr;
  if (!server.empty()) {
    auto it = shards_.find(coll);
    // The shard must belong to the database asked about and be held by this server, as leader or
    // as follower; failing either is answered like an unknown collection.
    if (it == shards_.end() || it->second.db != db ||
        std::find(it->second.servers.begin(), it->second.servers.end(), server) == it->second.servers.end()) {
      return CollectionNotFound(coll);
    }
    *only_shard = &it->second;
    *c = FindCollection(**d, it->second.collection);
    return std::nullopt;
  }
  *c = FindCollection(**d, coll);
  if (*c == nullptr) return CollectionNotFound(coll);
  return std::nullopt;
}

Reply DataStore::GetCollection(const std::string& db, const std::string& name, std::string_view what) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, name);
  if (c == nullptr) return CollectionNotFound(name);
  // An empty `what` gives the short form. Other values give the full properties, to which "count",
  // "figures" or "revision" add their own members; a value not known here just gets the
  // properties.
  if (what.empty()) {
    Node n = *Node::Parse(CollectionJSON(*d, *c, false));
    n.members["error"] = Node::Bool(false);
    n.members["code"] = Node::Integer(200);
    return OkReply(n.ToJSON());
  }
  Node n = CollectionPropertiesNode(*d, *c);
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  // Both sums run over all shards for each of the longer answers, even when they are not reported.
  // The bytes are the lengths of the stored JSON texts, so keys and map overhead are not counted.
  uint64_t count = 0, bytes = 0;
  for (const auto& s : c->shards) {
    const Shard& shard = shards_.at(s);
    count += shard.docs.size();
    for (const auto& [k, doc] : shard.docs) bytes += doc.json->size();
  }
  if (what == "count" || what == "figures") n.members["count"] = Node::Integer(static_cast<int64_t>(count));
  if (what == "figures") {
    n.members["figures"] = *Node::Parse(fmt::format(
        R"({{"indexes":{{"count":{},"size":0}},"documentsSize":{},"cacheInUse":false,"cacheSize":0,"cacheUsage":0}})",
        c->indexes.size(), bytes));
  }
  // This is the store's global revision counter, so it also moves when other collections are
  // written.
  if (what == "revision") n.members["revision"] = Node::String(std::to_string(rev_counter_.load()));
  return OkReply(n.ToJSON());
}

Reply DataStore::SetCollectionProperties(const std::string& db, const std::string& name, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kObject) return Err(400, kErrorBadParameter, "properties must be an object");
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, name);
  if (c == nullptr) return CollectionNotFound(name);
  static constexpr std::string_view kMutable[] = {"waitForSync",  "schema",           "computedValues",
                                                  "writeConcern", "cacheEnabled",     "replicationFactor",
                                                  "journalSize",  "minReplicationFactor"};
  for (const auto& m : v->members()) {
    // Members that may not change are skipped without an error, so a client can send back a
    // complete properties answer and only the changeable ones take effect.
    if (std::find(std::begin(kMutable), std::end(kMutable), m.key) == std::end(kMutable)) continue;
    if (m.key == "replicationFactor") {
      auto rf = Node::FromValue(m.value).AsInteger();
      // A factor that is not a number or lies below 1 is ignored and the old one stays; the
      // request still succeeds.
      if (m.value.kind() == json::Kind::kNumber && rf && *rf >= 1) c->replication_factor = static_cast<int>(*rf);
      continue;
    }
    c->properties.members[m.key] = Node::FromValue(m.value);
  }
  BumpPlanLocked();
  Node n = CollectionPropertiesNode(*d, *c);
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  return OkReply(n.ToJSON());
}

Reply DataStore::RenameCollection(const std::string&, const std::string&, std::string_view) {
  // A cluster does not rename collections.
  return Err(403, 1001, "renaming collections is not supported in a cluster");
}

Reply DataStore::TruncateCollection(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, name);
  if (c == nullptr) return CollectionNotFound(name);
  for (const auto& s : c->shards) {
    Shard& shard = shards_.at(s);
    // Key exchanges that are already open are not affected: they hold their own entries, which
    // share ownership of the document texts.
    shard.docs.clear();
    // Each shard logs its own event, carrying the collection's id but the shard's name, because a
    // DB server presents a shard as a collection.
    LogShardEventLocked(shard, 2004, fmt::format(R"({{"id":"{}","name":"{}"}})", c->id, shard.name));
  }
  Node n = *Node::Parse(CollectionJSON(*d, *c, false));
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  return OkReply(n.ToJSON());
}

Reply DataStore::DropCollection(const std::string& db, const std::string& name, bool is_system) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, name);
  if (c == nullptr) return CollectionNotFound(name);
  if (c->is_system && !is_system) return Err(403, kErrorForbidden, "system collections are dropped only with isSystem=true");
  // Refused while another collection names this one in distributeShardsLike. To drop such a group,
  // the followers have to go first.
  for (auto& [other_name, other] : d->collections) {
    if (StringMember(other.properties, "distributeShardsLike") == c->name && other.name != c->name) {
      return Err(400, 1486, "collection must not be dropped while others follow its sharding");
    }
  }
  // Copied because the collection object is destroyed below, before the answer is built from its
  // id.
  std::string id = c->id;
  for (const auto& s : c->shards) {
    // The event is logged while the shard still exists, since the logging call is handed the shard
    // itself; erasing first would leave nothing to pass.
    LogShardEventLocked(shards_.at(s), 2003, fmt::format(R"({{"id":"{}","name":"{}"}})", id, s));
    shards_.erase(s);
  }
  d->collections.erase(c->name);
  BumpPlanLocked();
  return OkReply(R"({"error":false,"code":200,"id":")" + id + "\"}");
}

Reply DataStore::CollectionShards(const std::string& db, const std::string& name, bool details) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, name);
  if (c == nullptr) return CollectionNotFound(name);
  Node n = CollectionPropertiesNode(*d, *c);
  Node shards;
  // With details the shards are an object from shard name to its servers, leader first; without, a
  // plain array of names in shard order.
  if (details) {
    shards = Node::Object();
    for (const auto& s : c->shards) {
      Node list;
      list.kind = json::Kind::kArray;
      list.scalar.clear();
      for (const auto& server : shards_.at(s).servers) list.items.push_back(Node::String(server));
      shards.members[s] = list;
    }
  } else {
    shards.kind = json::Kind::kArray;
    shards.scalar.clear();
    for (const auto& s : c->shards) shards.items.push_back(Node::String(s));
  }
  n.members["shards"] = shards;
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  return OkReply(n.ToJSON());
}

Reply DataStore::CollectionChecksum(const std::string& db, const std::string& name, bool with_revisions) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  // A DB server is asked about a shard, a coordinator about a collection.
  std::vector<const Shard*> shards;
  // A shard's name is tried before a collection's, so if both exist in the database the shard
  // wins.
  if (auto it = shards_.find(name); it != shards_.end() && it->second.db == db) {
    shards.push_back(&it->second);
  } else if (Collection* c = FindCollection(*d, name)) {
    for (const auto& s : c->shards) shards.push_back(&shards_.at(s));
  } else {
    return CollectionNotFound(name);
  }
  uint64_t sum = 0;
  for (const Shard* s : shards) {
    // Combining by exclusive or makes the result independent of order, so the same keys give the
    // same sum however many shards they are spread over, and an empty collection gives 0. The
    // multiplication binds tighter than the exclusive or: only the revision's hash is multiplied
    // by 31, so equal key and revision texts do not cancel out.
    for (const auto& [key, doc] : s->docs) sum ^= with_revisions ? Fnv1a(key) ^ Fnv1a(doc.rev) * 31 : Fnv1a(key);
  }
  return OkReply(fmt::format(R"({{"error":false,"code":200,"checksum":"{}","revision":"{}"}})", sum, rev_counter_.load()));
}

// ---- indexes ---------------------------------------------------------------

Reply DataStore::ListIndexes(const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return CollectionNotFound(coll);
  std::string out = R"({"error":false,"code":200,"indexes":[)";
  // The same definitions are collected twice in one pass: as a list in `out` and as an object
  // keyed by index id in `ids`. The final two braces close that object and the whole answer.
  std::string ids = "{";
  for (size_t i = 0; i < c->indexes.size(); ++i) {
    if (i > 0) {
      out += ',';
      ids += ',';
    }
    std::string def = c->indexes[i].ToJSON();
    out += def;
    json::AppendQuoted(ids, StringMember(c->indexes[i], "id"));
    ids += ':' + def;
  }
  return OkReply(out + "],\"identifiers\":" + ids + "}}");
}

Reply DataStore::CreateIndex(const std::string& db, const std::string& coll, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kObject || v->Find("type") == nullptr || v->Find("type")->kind() != json::Kind::kString) {
    return Err(400, kErrorBadParameter, "an index needs a \"type\"");
  }
  // The definition is normalised fully before the lock is taken and before it is compared, so that
  // equal requests lead to equal definitions.
  Node def = Node::FromValue(*v);
  std::string type = StringMember(def, "type");
  static constexpr std::string_view kTypes[] = {"persistent", "hash", "skiplist", "ttl", "geo", "fulltext",
                                                "inverted", "zkd", "mdi", "mdi-prefixed"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
    return Err(400, 10, "invalid index type '" + type + "'");
  }
  // Both older type names are stored as "persistent", so asking for a hash index on fields that
  // already have a matching persistent one finds that index instead of creating a second.
  if (type == "hash" || type == "skiplist") def.members["type"] = Node::String("persistent");
  // The contains test must come first, because the subscript would insert an empty member into the
  // definition.
  if (!def.members.contains("fields") || !def.members["fields"].is_array() || def.members["fields"].items.empty()) {
    return Err(400, kErrorBadParameter, "an index needs \"fields\"");
  }
  if (!def.members.contains("unique")) def.members["unique"] = Node::Bool(false);
  if (!def.members.contains("sparse")) def.members["sparse"] = Node::Bool(false);
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return CollectionNotFound(coll);
  for (const auto& existing : c->indexes) {
    // Two indexes are the same when type, fields, unique and sparse agree; the order of fields
    // counts as part of the array. Other options and the name are not compared, so a repeated
    // request under another name can get the existing index back.
    bool same = existing.members.at("type") == def.members["type"] && existing.members.at("fields") == def.members["fields"] &&
                existing.members.at("unique") == def.members["unique"] && existing.members.at("sparse") == def.members["sparse"];
    if (same) {
      // Repeating a creation is answered with 200 and isNewlyCreated false, and neither the plan
      // version nor the index number advances.
      Node answer = existing;
      answer.members["isNewlyCreated"] = Node::Bool(false);
      answer.members["error"] = Node::Bool(false);
      answer.members["code"] = Node::Integer(200);
      return OkReply(answer.ToJSON());
    }
    std::string wanted = StringMember(def, "name");
    if (!wanted.empty() && StringMember(existing, "name") == wanted) {
      return Err(409, kErrorDuplicateName, "duplicate index name '" + wanted + "'");
    }
  }
  // The number is drawn only once creation is certain, so refused requests use none up. An unnamed
  // index gets its name from it: number 3 of "orders" has the id "orders/3" and the name "idx_3".
  std::string n = std::to_string(c->next_index_id++);
  def.members["id"] = Node::String(c->name + "/" + n);
  if (StringMember(def, "name").empty()) def.members["name"] = Node::String("idx_" + n);
  // Concerns only how the index is built, so it is not stored and does not show up in later
  // answers or in the log events.
  def.members.erase("inBackground");
  c->indexes.push_back(def);
  for (const auto& s : c->shards) LogShardEventLocked(shards_.at(s), 2100, def.ToJSON());
  BumpPlanLocked();
  // The answer's extra members go on a copy, after the definition was stored and logged, so they
  // do not become part of the index.
  Node answer = def;
  answer.members["isNewlyCreated"] = Node::Bool(true);
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(201);
  return Json(201, answer.ToJSON());
}

Reply DataStore::GetIndex(const std::string& db, const std::string& coll, const std::string& id) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return CollectionNotFound(coll);
  for (const auto& idx : c->indexes) {
    std::string full = StringMember(idx, "id");
    // An index can be asked for by its full id, by the number alone or by name: "orders/1", "1"
    // and "idx_1" may all mean the same one. DropIndex accepts the same three forms.
    if (full == id || full == c->name + "/" + id || StringMember(idx, "name") == id) {
      Node answer = idx;
      answer.members["error"] = Node::Bool(false);
      answer.members["code"] = Node::Integer(200);
      return OkReply(answer.ToJSON());
    }
  }
  return Err(404, kErrorIndexNotFound, "index not found");
}

Reply DataStore::DropIndex(const std::string& db, const std::string& coll, const std::string& id) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return CollectionNotFound(coll);
  for (auto it = c->indexes.begin(); it != c->indexes.end(); ++it) {
    std::string full = StringMember(*it, "id");
    if (full != id && full != c->name + "/" + id && StringMember(*it, "name") != id) continue;
    std::string type = StringMember(*it, "type");
    // These two indexes are created with the collection and last as long as it does.
    if (type == "primary" || type == "edge") return Err(403, 1232, "cannot drop the " + type + " index");
    for (const auto& s : c->shards) LogShardEventLocked(shards_.at(s), 2101, fmt::format(R"({{"id":"{}"}})", full));
    // Erasing invalidates the iterator, so the loop must not go on from here; the full id used in
    // the answer was copied beforehand.
    c->indexes.erase(it);
    BumpPlanLocked();
    return OkReply(R"({"error":false,"code":200,"id":")" + full + "\"}");
  }
  return Err(404, kErrorIndexNotFound, "index not found");
}

// ---- views -----------------------------------------------------------------

Reply DataStore::ListViews(const std::string& db) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  std::string out = R"({"error":false,"code":200,"result":[)";
  bool first = true;
  for (const auto& [name, v] : d->views) {
    if (!first) out += ',';
    first = false;
    Node brief = Node::Object();
    // Reading with at() relies on each stored view having these four members. CreateView sets both
    // ids and refuses a bad name or type, and SetViewProperties and RenameView preserve them.
    for (const char* k : {"id", "name", "type", "globallyUniqueId"}) brief.members[k] = v.members.at(k);
    out += brief.ToJSON();
  }
  return OkReply(out + "]}");
}

Reply DataStore::CreateView(const std::string& db, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kObject) return Err(400, kErrorBadParameter, "a view must be an object");
  Node def = Node::FromValue(*v);
  std::string name = StringMember(def, "name");
  std::string type = StringMember(def, "type");
  if (!ValidName(name, true)) return Err(400, kErrorIllegalName, "illegal view name");
  if (type != "sorvelsearch" && type != "search-alias") return Err(400, kErrorBadParameter, "unknown view type '" + type + "'");
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  // A view may not take the name of a collection in the same database either.
  if (d->views.contains(name) || d->collections.contains(name)) return Err(409, kErrorDuplicateName, "duplicate name");
  std::string id = NewIdLocked();
  // Both ids are overwritten, so values sent along in the body, for instance from another
  // cluster's view, have no effect.
  def.members["id"] = Node::String(id);
  def.members["globallyUniqueId"] = Node::String("h" + fmt::format("{:x}", Fnv1a(db + "/view/" + id)));
  // Each view type gets its main member filled in when absent, an empty object for links and an
  // empty array for indexes, so readers of the full definition find it present.
  if (type == "sorvelsearch" && !def.members.contains("links")) def.members["links"] = Node::Object();
  if (type == "search-alias" && !def.members.contains("indexes")) def.members["indexes"] = *Node::Parse("[]");
  d->views[name] = def;
  BumpPlanLocked();
  Node answer = def;
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(201);
  return Json(201, answer.ToJSON());
}

Reply DataStore::GetView(const std::string& db, const std::string& name, bool properties) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  auto it = d->views.find(name);
  if (it == d->views.end()) return Err(404, kErrorViewNotFound, "view not found: " + name);
  Node answer = Node::Object();
  if (properties) {
    answer = it->second;
  } else {
    for (const char* k : {"id", "name", "type", "globallyUniqueId"}) answer.members[k] = it->second.members.at(k);
  }
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return OkReply(answer.ToJSON());
}

Reply DataStore::SetViewProperties(const std::string& db, const std::string& name, std::string_view body, bool partial) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kObject) return Err(400, kErrorBadParameter, "view properties must be an object");
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  auto it = d->views.find(name);
  if (it == d->views.end()) return Err(404, kErrorViewNotFound, "view not found: " + name);
  Node& view = it->second;
  // The identifying members are copied before the view may be overwritten. They are used twice: as
  // the new base of a full replacement, and as the list of members the body must not change.
  Node kept = Node::Object();
  for (const char* k : {"id", "name", "type", "globallyUniqueId"}) kept.members[k] = view.members.at(k);
  // For a view with links and one more option, a body holding only links keeps that option when
  // partial, and drops it otherwise. Merging is per top-level member: new links replace the old
  // links as a whole.
  if (!partial) view = kept;
  for (const auto& m : v->members()) {
    // Skipping "error" and "code" too lets a client send back an earlier answer without these
    // ending up in the stored view.
    if (!kept.members.contains(m.key) && m.key != "error" && m.key != "code") view.members[m.key] = Node::FromValue(m.value);
  }
  BumpPlanLocked();
  Node answer = view;
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return OkReply(answer.ToJSON());
}

Reply DataStore::RenameView(const std::string& db, const std::string& name, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  const json::Value* to = v->kind() == json::Kind::kObject ? v->Find("name") : nullptr;
  if (to == nullptr || to->kind() != json::Kind::kString || !ValidName(to->string(), true)) {
    return Err(400, kErrorIllegalName, "illegal view name");
  }
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  auto it = d->views.find(name);
  if (it == d->views.end()) return Err(404, kErrorViewNotFound, "view not found: " + name);
  // Renaming a view to its present name is also answered as a duplicate, since the view itself
  // already holds that name.
  if (d->views.contains(to->string()) || d->collections.contains(to->string())) {
    return Err(409, kErrorDuplicateName, "duplicate name");
  }
  // The definition is copied out because the map is keyed by name, so a rename means erasing the
  // old entry and inserting another. The ids stay the same.
  Node view = it->second;
  view.members["name"] = Node::String(to->string());
  d->views.erase(it);
  d->views[to->string()] = view;
  BumpPlanLocked();
  Node answer = view;
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return OkReply(answer.ToJSON());
}

Reply DataStore::DropView(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  if (d->views.erase(name) == 0) return Err(404, kErrorViewNotFound, "view not found: " + name);
  BumpPlanLocked();
  return OkReply(R"({"error":false,"code":200,"result":true})");
}

// ---- analyzers -------------------------------------------------------------
//
// A database's analyzers are the documents of its "_analyzers" system
// collection (key: the name without the database's prefix), so that a shard
// read of that collection (key chunks, documents, WAL) sees them; the
// analyzer interface reads and writes through the collection. The built-in
// "identity" is no document: it belongs to no database.

namespace {

std::string ShortAnalyzerName(std::string_view name) {
  // Cuts after the first "::", so "shop::text" gives "text" and "a::b::c" gives "b::c". The prefix
  // is dropped without comparing it to the database asked.
  size_t at = name.find("::");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 2));
}

Node IdentityAnalyzer() {
  Node identity = Node::Object();
  identity.members["name"] = Node::String("identity");
  identity.members["type"] = Node::String("identity");
  identity.members["properties"] = Node::Object();
  identity.members["features"] = *Node::Parse(R"(["frequency","norm"])");
  return identity;
}

// The definition an analyzer document holds: what the interface answers, the
// name without a prefix.
Node AnalyzerOfDocument(const std::string& key, const std::string& text) {
  Node def = Node::Object();
  // A text that does not parse to an object leaves the definition empty but for the name, so
  // listing still works.
  if (auto doc = Node::Parse(text); doc && doc->is_object()) def = std::move(*doc);
  // Removing the system attributes leaves just what CreateAnalyzer put in, which lets it compare a
  // stored definition with a new one member by member.
  for (const char* k : {"_key", "_id", "_rev"}) def.members.erase(k);
  def.members["name"] = Node::String(key);
  return def;
}

// Analyzers of a database are named "<db>::<name>"; the built-in ones bare.
Node AnalyzerAnswer(const std::string& db, const Node& def) {
  Node n = def;
  std::string name = StringMember(def, "name");
  if (name != "identity") n.members["name"] = Node::String(db + "::" + name);
  return n;
}

constexpr const char* kAnalyzersCollection = "_analyzers";

}  // namespace

// Looks only in the shard the name hashes to, which is where CreateAnalyzer puts the document. The
// name must come without prefix, and the pointer holds only under the mutex and until the document
// is replaced or removed.
const StoredDoc* DataStore::FindAnalyzerLocked(Database& d, const std::string& name) {
  Collection* c = FindCollection(d, kAnalyzersCollection);
  if (c == nullptr || c->shards.empty()) return nullptr;
  Shard& s = ShardFor(*c, name);
  auto it = s.docs.find(name);
  return it == s.docs.end() ? nullptr : &it->second;
}

Reply DataStore::ListAnalyzers(const std::string& db) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  std::string out = R"({"error":false,"code":200,"result":[)";
  bool first = true;
  auto add = [&](const std::string& owner, const Node& a) {
    if (!first) out += ',';
    first = false;
    out += AnalyzerAnswer(owner, a).ToJSON();
  };
  // The built-in analyzer comes first in each list, even when the database has none of its own.
  add("_system", IdentityAnalyzer());
  if (Collection* c = FindCollection(*d, kAnalyzersCollection)) {
    for (const auto& shard : c->shards) {
      for (const auto& [key, doc] : shards_.at(shard).docs) add(db, AnalyzerOfDocument(key, *doc.json));
    }
  }
  return OkReply(out + "]}");
}

Reply DataStore::CreateAnalyzer(const std::string& db, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kObject) return Err(400, kErrorBadParameter, "an analyzer must be an object");
  Node given = Node::FromValue(*v);
  std::string name = ShortAnalyzerName(StringMember(given, "name"));
  if (name.empty() || StringMember(given, "type").empty()) return Err(400, kErrorBadParameter, "an analyzer needs a name and a type");
  // The name becomes a document key, so it has to satisfy the rules for keys, not those for
  // collection names.
  if (!ValidKey(name)) return Err(400, kErrorBadParameter, "invalid analyzer name: " + name);
  // Only the definition is kept; other members (a stored document's system
  // attributes among them) are not part of an analyzer.
  Node def = Node::Object();
  def.members["name"] = Node::String(name);
  def.members["type"] = given.members["type"];
  // Absent members are filled with defaults before the comparison below, so leaving out the
  // features and giving an empty list count as the same definition.
  auto member = [&](const char* k, const char* fallback) {
    auto it = given.members.find(k);
    def.members[k] = it != given.members.end() ? it->second : *Node::Parse(fallback);
  };
  member("properties", "{}");
  member("features", "[]");
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, kAnalyzersCollection);
  if (c == nullptr || c->shards.empty()) return CollectionNotFound(kAnalyzersCollection);
  if (const StoredDoc* existing = FindAnalyzerLocked(*d, name)) {
    Node stored = AnalyzerOfDocument(name, *existing->json);
    // A name taken by another definition is a bad parameter of the request.
    if (!(stored == def)) return Err(400, 10, "analyzer '" + name + "' exists with another definition");
    // Creating the same analyzer again succeeds with 200 and writes nothing: no new revision and
    // no log event.
    Node answer = AnalyzerAnswer(db, stored);
    answer.members["error"] = Node::Bool(false);
    answer.members["code"] = Node::Integer(200);
    return OkReply(answer.ToJSON());
  }
  Shard& shard = ShardFor(*c, name);
  // Writes go through the shard's leader, the first server. While it is down they are refused with
  // 503 until another server takes the lead, for example through FailOver.
  if (!running_(shard.servers.front())) return Err(503, kErrorNotLeader, "the shard's leader is not available");
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [k, value] : def.members) members.emplace_back(k, value.ToJSON());
  std::string rev = NewRevLocked();
  // The shard and the log event share this one text, so the tail of the log delivers exactly the
  // bytes that are stored. The document's id is built like "_analyzers/text".
  auto text = std::make_shared<const std::string>(ComposeDocument(name, c->name + "/" + name, rev, members));
  shard.docs[name] = StoredDoc{rev, text};
  LogShardEventLocked(shard, 2300, text);
  Node answer = AnalyzerAnswer(db, def);
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(201);
  return Json(201, answer.ToJSON());
}

Reply DataStore::GetAnalyzer(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  std::string shortname = ShortAnalyzerName(name);
  Node answer;
  if (const StoredDoc* doc = FindAnalyzerLocked(*d, shortname)) {
    answer = AnalyzerAnswer(db, AnalyzerOfDocument(shortname, *doc->json));
  } else if (shortname == "identity") {
    answer = IdentityAnalyzer();
  } else {
    return Err(404, kErrorDocumentNotFound, "analyzer not found: " + name);
  }
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return OkReply(answer.ToJSON());
}

Reply DataStore::DropAnalyzer(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  std::string shortname = ShortAnalyzerName(name);
  if (shortname == "identity") return Err(403, 11, "built-in analyzers cannot be removed");
  // This check also guards the steps below, which use the collection and the document without
  // testing them again; both lookups use the same short name under the same lock.
  if (FindAnalyzerLocked(*d, shortname) == nullptr) return Err(404, kErrorDocumentNotFound, "analyzer not found: " + name);
  Shard& shard = ShardFor(*FindCollection(*d, kAnalyzersCollection), shortname);
  if (!running_(shard.servers.front())) return Err(503, kErrorNotLeader, "the shard's leader is not available");
  auto existing = shard.docs.find(shortname);
  // The event names the key and the revision of the removed document, so it has to be put together
  // before the erase, which ends the life of that revision.
  std::string data = "{\"_key\":";
  json::AppendQuoted(data, shortname);
  data += ",\"_rev\":";
  json::AppendQuoted(data, existing->second.rev);
  data += '}';
  shard.docs.erase(existing);
  LogShardEventLocked(shard, 2302, data);
  return OkReply(R"({"error":false,"code":200,"name":")" + db + "::" + shortname + "\"}");
}

// ---- inventories -----------------------------------------------------------

Reply DataStore::InventoryLocked(const Database& db, const std::string& server) {
  // Each server counts its own ticks. A server's inventory reports its own, the cluster's the
  // highest of all: with logs at 7 and 12 the cluster says 12.
  uint64_t tick = 0;
  for (const auto& [s, log] : logs_) {
    if (server.empty() || s == server) tick = std::max(tick, log.tick);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("properties");
  (void)w.Raw(DatabaseInfoJSON(db));
  w.Key("collections");
  w.BeginArray();
  for (const auto& [name, c] : db.collections) {
    auto emit = [&](const Node& params) {
      w.BeginObject();
      w.Key("parameters");
      params.WriteTo(w);
      w.Key("indexes");
      w.BeginArray();
      for (const auto& idx : c.indexes) {
        std::string type = StringMember(idx, "type");
        // Primary and edge indexes are left out, since CreateCollectionLocked adds them by itself
        // when a collection is made from these parameters.
        if (type != "primary" && type != "edge") idx.WriteTo(w);
      }
      w.EndArray();
      w.Key("planVersion");
      w.Uint(c.plan_version);
      w.Key("isReady");
      w.Bool(true);
      w.Key("allInSync");
      w.Bool(true);
      w.EndObject();
    };
    Node params = CollectionPropertiesNode(db, c);
    if (server.empty()) {
      Node shards = Node::Object();
      for (const auto& s : c.shards) {
        Node list;
        list.kind = json::Kind::kArray;
        list.scalar.clear();
        for (const auto& holder : shards_.at(s).servers) list.items.push_back(Node::String(holder));
        shards.members[s] = list;
      }
      params.members["shards"] = shards;
      emit(params);
    } else {
      // A DB server's inventory lists its shards as its collections.
      for (const auto& s : c.shards) {
        const Shard& shard = shards_.at(s);
        // Followers list the shard as well as the leader, so a shard with two copies appears in
        // two servers' inventories.
        if (std::find(shard.servers.begin(), shard.servers.end(), server) == shard.servers.end()) continue;
        // Each shard needs a fresh copy of the collection's parameters, because it puts its own
        // name and unique id in them; the plan id still points to the collection.
        Node p = params;
        p.members["name"] = Node::String(shard.name);
        p.members["globallyUniqueId"] = Node::String(shard.guid);
        p.members["planId"] = Node::String(c.id);
        p.members["numberOfShards"] = Node::Integer(1);
        emit(p);
      }
    }
  }
  w.EndArray();
  w.Key("views");
  w.BeginArray();
  for (const auto& [name, v] : db.views) v.WriteTo(w);
  w.EndArray();
  w.Key("state");
  w.BeginObject();
  w.Key("running");
  w.Bool(true);
  w.Key("lastLogTick");
  w.String(std::to_string(tick));
  w.Key("lastUncommittedLogTick");
  w.String(std::to_string(tick));
  w.Key("totalEvents");
  w.Uint(tick);
  w.Key("time");
  w.String(RFC3339(now_()));
  w.EndObject();
  w.Key("tick");
  w.String(std::to_string(tick));
  w.Key("error");
  w.Bool(false);
  w.Key("code");
  w.Int(200);
  w.EndObject();
  return OkReply(w.Take());
}

Reply DataStore::ClusterInventory(const std::string& db) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  return InventoryLocked(*d, "");
}

Reply DataStore::ServerInventory(const std::string& server, const std::string& db) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  return InventoryLocked(*d, server);
}

Result<void> DataStore::MoveShardLeader(const std::string& shard, const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = shards_.find(shard);
  if (it == shards_.end()) return Failure(Errorf("no shard {}", shard));
  if (std::find(dbservers_.begin(), dbservers_.end(), server) == dbservers_.end()) {
    return Failure(Errorf("no DB server {}", server));
  }
  auto& servers = it->second.servers;
  // When the server already leads, nothing happens and the plan version stays, so watchers of the
  // plan see no change.
  if (!servers.empty() && servers.front() == server) return vivodareze::Ok();
  // Removing the server before putting it in front avoids listing it twice: moving A, B, C to C
  // gives C, A, B. A server that did not hold the shard is simply added, so the list grows by one.
  std::erase(servers, server);
  servers.insert(servers.begin(), server);
  BumpPlanLocked();
  if (Database* d = FindDatabase(it->second.db)) {
    if (Collection* c = FindCollection(*d, it->second.collection)) {
      // The collection's own version follows the plan, as it does on creation, so inventories show
      // that its shards changed.
      c->plan_version = agency_.Get("/sorvel/Plan/Version")->AsInteger().value_or(0);
    }
  }
  return vivodareze::Ok();
}

void DataStore::FailOver(const std::string& server) {
  // Moves are collected first and made after the lock is released, because MoveShardLeader takes
  // the same mutex and would deadlock inside the block. It also changes the server lists being
  // read here.
  std::vector<std::pair<std::string, std::string>> moves;
  {
    std::lock_guard lock(mu_);
    // Batches and key exchanges live in the server's memory and die with it.
    std::erase_if(key_exchanges_, [&](const auto& kv) { return kv.second.server == server; });
    std::erase_if(batches_, [&](const auto& kv) { return kv.second.server == server; });
    for (const auto& [name, s] : shards_) {
      if (s.servers.empty() || s.servers.front() != server) continue;
      // The first running follower in list order takes over. If none runs, no move is recorded and
      // the shard keeps its leader.
      for (size_t i = 1; i < s.servers.size(); ++i) {
        if (running_(s.servers[i])) {
          moves.emplace_back(name, s.servers[i]);
          break;
        }
      }
    }
  }
  for (const auto& [shard, to] : moves) (void)MoveShardLeader(shard, to);
}

std::optional<Shard> DataStore::GetShard(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = shards_.find(name);
  if (it == shards_.end()) return std::nullopt;
  // Returns a snapshot: the map of documents is copied, which costs time on large shards, while
  // the document texts themselves are shared.
  return it->second;
}

std::optional<size_t> DataStore::ShardDocumentCount(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = shards_.find(name);
  if (it == shards_.end()) return std::nullopt;
  return it->second.docs.size();
}

std::vector<std::string> DataStore::ShardsOf(const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  // An unknown database or collection gives an empty list, not an error; names come in shard
  // order, so position i is shard number i.
  if (d == nullptr) return {};
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return {};
  return c->shards;
}

std::vector<std::string> DataStore::CollectionDocuments(const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  Database* d = FindDatabase(db);
  Collection* c = d == nullptr ? nullptr : FindCollection(*d, coll);
  if (c == nullptr) return out;
  // Documents come shard by shard and in key order within each, not in key order overall; sort the
  // result before comparing collections with different sharding.
  for (const auto& shard : c->shards) {
    for (const auto& [key, doc] : shards_.at(shard).docs) out.push_back(*doc.json);
  }
  return out;
}

}  // namespace vivodareze::emulator

// What DB servers answer to replication clients: batches, key exchanges
// and the write-ahead-log tail.
#include <algorithm>

#include <fmt/format.h>

#include "cluster-emulator/clock_wait.h"
#include "cluster-emulator/data.h"
#include "cluster-emulator/data_util.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

// Accepts a whole decimal number or nothing: "12x", an empty string and a value beyond 64 bits all
// give nullopt. The minus sign needs its own test because strtoull accepts "-1" and wraps it to
// the largest value.
std::optional<uint64_t> UintOf(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an earlier ERANGE would
  // otherwise make a good number fail.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || s[0] == '-' || errno == ERANGE) return std::nullopt;
  return v;
}

// The fallback applies to an empty body, to JSON that is not an object and to an object without
// ttl. A ttl that is present but unusable is an error, not a reason to fall back.
Result<Duration> TtlOf(std::string_view body, Duration fallback) {
  if (body.empty()) return fallback;
  auto v = json::Parse(body);
  if (!v) return Failure(v.error());
  const json::Value* ttl = v->kind() == json::Kind::kObject ? v->Find("ttl") : nullptr;
  if (ttl == nullptr) return fallback;
  if (ttl->kind() != json::Kind::kNumber) return Failure(New("ttl must be a number"));
  double seconds = std::strtod(std::string(ttl->number_text()).c_str(), nullptr);
  // The negated comparison would refuse NaN as well as zero and negative values. The upper bound
  // is one year, 31,536,000 seconds.
  if (!(seconds > 0) || seconds > 86400 * 365) return Failure(New("ttl must be a positive number of seconds"));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// XOR makes the result independent of the order of entries within the range. The factor applies to
// the revision's hash only, which keeps a key and a revision with equal text from cancelling out.
// An empty range gives "0".
std::string ChunkHash(const std::vector<std::pair<std::string, StoredDoc>>& entries, size_t from, size_t to) {
  uint64_t h = 0;
  for (size_t i = from; i < to; ++i) h ^= Fnv1a(entries[i].first) ^ Fnv1a(entries[i].second.rev) * 31;
  return std::to_string(h);
}

}  // namespace

void DataStore::AppendEventLocked(const std::string& server, const std::string& db, int type, const std::string& cuid,
                                  std::shared_ptr<const std::string> data) {
  auto it = logs_.find(server);
  // A server without a log records nothing. CreateBatch and WalTail create the log when they first
  // name the server.
  if (it == logs_.end()) return;
  ServerLog& log = it->second;
  // Ticks belong to a server, not to a database: events of all its databases share one rising
  // sequence.
  uint64_t tick = ++log.tick;
  // The head stops right after "data":, and WalTail adds the document and the closing brace when
  // it sends the event.
  std::string head;
  head.reserve(96 + db.size() + cuid.size());
  head += "{\"tick\":\"" + std::to_string(tick) + "\",\"type\":" + std::to_string(type) + ",\"db\":";
  json::AppendQuoted(head, db);
  head += ",\"cuid\":";
  json::AppendQuoted(head, cuid);
  head += ",\"tid\":\"0\",\"data\":";
  // The document itself is shared with the shard, not copied.
  log.events.push_back(Event{tick, db, std::move(head), std::move(data)});
  // At least the newest event stays, even if wal_keep is 0. With wal_keep at 3, after tick 5 the
  // log holds 3, 4 and 5, and dropped_up_to is 2.
  while (log.events.size() > std::max<size_t>(options_.wal_keep, 1)) {
    log.dropped_up_to = log.events.front().tick;
    log.events.pop_front();
  }
  // Waiters for any server or database wake up here, and each checks its own log again before it
  // answers.
  appended_.notify_all();
}

// Only the log of the shard's first server, its leader, receives the event.
void DataStore::LogShardEventLocked(const Shard& s, int type, std::shared_ptr<const std::string> data) {
  if (s.servers.empty()) return;
  AppendEventLocked(s.servers.front(), s.db, type, s.guid, std::move(data));
}

// Looks the server up with find, so that asking for a tick does not create a log.
uint64_t DataStore::CurrentTick(const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = logs_.find(server);
  return it == logs_.end() ? 0 : it->second.tick;
}

// Nothing here runs on a timer. The calls that work with batches and key exchanges run this first,
// so something past its time disappears at the next such call.
void DataStore::ExpireLocked() {
  Time now = now_();
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // Key exchanges end with their batch. They go first because the test reads the batch's id
    // through the iterator, which the next line invalidates.
    std::erase_if(key_exchanges_, [&](const auto& kv) { return kv.second.batch == it->first; });
    it = batches_.erase(it);
  }
}

Reply DataStore::CreateBatch(const std::string& server, const std::string& db, std::string_view body) {
  auto ttl = TtlOf(body, std::chrono::seconds(300));
  if (!ttl) return Err(400, kErrorBadParameter, ttl.error().Text());
  std::lock_guard lock(mu_);
  if (FindDatabase(db) == nullptr) return DatabaseNotFound(db);
  ExpireLocked();
  std::string id = NewIdLocked();
  // Creates the log if the server has none, so events are recorded from here on. The tick is read
  // under the lock, so any change made after the batch began has a higher one.
  uint64_t tick = logs_[server].tick;
  batches_[id] = Batch{server, db, tick, now_() + *ttl};
  return OkReply(fmt::format(R"({{"id":"{}","lastTick":"{}","state":{{"running":true,"lastLogTick":"{}"}}}})", id, tick, tick));
}

Reply DataStore::ExtendBatch(const std::string& server, const std::string& id, std::string_view body) {
  auto ttl = TtlOf(body, std::chrono::seconds(300));
  if (!ttl) return Err(400, kErrorBadParameter, ttl.error().Text());
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.server != server) return Err(404, kErrorCursorNotFound, "batch not found");
  // The new end counts from now and is not added to the old one, so a short ttl can also bring the
  // end closer. Expired batches were removed above and cannot be revived.
  it->second.expires = now_() + *ttl;
  return Json(204, "");
}

Reply DataStore::DeleteBatch(const std::string& server, const std::string& id) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto it = batches_.find(id);
  if (it == batches_.end() || it->second.server != server) return Err(404, kErrorCursorNotFound, "batch not found");
  std::erase_if(key_exchanges_, [&](const auto& kv) { return kv.second.batch == id; });
  batches_.erase(it);
  return Json(204, "");
}

Reply DataStore::OpenKeys(const std::string& server, const std::string& db, const std::string& shard,
                          const std::string& batch) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto b = batches_.find(batch);
  if (b == batches_.end() || b->second.server != server) return Err(404, kErrorCursorNotFound, "batch not found");
  if (FindDatabase(db) == nullptr) return DatabaseNotFound(db);
  // The server may be the shard's leader or one of its followers, but it must be in the shard's
  // list. Otherwise the shard counts as not found.
  auto s = shards_.find(shard);
  if (s == shards_.end() || s->second.db != db ||
      std::find(s->second.servers.begin(), s->second.servers.end(), server) == s->second.servers.end()) {
    return CollectionNotFound(shard);
  }
  KeyExchange x;
  x.server = server;
  x.batch = batch;
  // Fixes the entries and their order for the life of the exchange. Chunk numbers and positions in
  // later calls refer to this list, so writes to the shard do not shift them. Document texts are
  // shared, not copied.
  x.entries.assign(s->second.docs.begin(), s->second.docs.end());
  std::string id = NewIdLocked();
  size_t count = x.entries.size();
  key_exchanges_[id] = std::move(x);
  return OkReply(fmt::format(R"({{"id":"{}","count":{}}})", id, count));
}

Reply DataStore::KeyChunks(const std::string& server, const std::string& id, const http::Request& r) {
  auto chunk_size = UintOf(r.Query("chunkSize"));
  if (!chunk_size || *chunk_size == 0) return Err(400, kErrorBadParameter, "chunkSize must be a positive number");
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto it = key_exchanges_.find(id);
  if (it == key_exchanges_.end() || it->second.server != server) return Err(404, kErrorCursorNotFound, "keys not found");
  const auto& entries = it->second.entries;
  json::Writer w;
  w.BeginArray();
  // Five entries with a chunk size of 2 give the ranges 0-1, 2-3 and 4-4. Both low and high are
  // keys inside the chunk.
  for (size_t from = 0; from < entries.size(); from += *chunk_size) {
    size_t to = std::min<size_t>(entries.size(), from + *chunk_size);
    w.BeginObject();
    w.Key("low");
    w.String(entries[from].first);
    w.Key("high");
    w.String(entries[to - 1].first);
    w.Key("hash");
    w.String(ChunkHash(entries, from, to));
    w.EndObject();
  }
  w.EndArray();
  return OkReply(w.Take());
}

// The answer depends on type: "keys" lists pairs of key and revision for one chunk, and "docs"
// sends the texts at the positions given in the body. The request is checked in full before the
// lock is taken.
Reply DataStore::KeysOrDocs(const std::string& server, const std::string& id, const http::Request& r) {
  std::string type = r.Query("type");
  auto chunk_size = UintOf(r.Query("chunkSize"));
  auto chunk = UintOf(r.Query("chunk"));
  std::string low = r.Query("low");
  if (type != "keys" && type != "docs") return Err(400, kErrorBadParameter, "type must be keys or docs");
  if (!chunk_size || *chunk_size == 0 || !chunk) return Err(400, kErrorBadParameter, "chunkSize and chunk are needed");
  std::optional<uint64_t> offset;
  if (std::string o = r.Query("offset"); !o.empty()) {
    offset = UintOf(o);
    if (!offset) return Err(400, kErrorBadParameter, "offset must be a number");
  }
  std::vector<uint64_t> positions;
  if (type == "docs") {
    auto v = json::Parse(r.body);
    if (!v || v->kind() != json::Kind::kArray) return Err(400, kErrorBadParameter, "expecting a list of positions");
    for (const auto& p : v->items()) {
      auto n = Node::FromValue(p).AsInteger();
      if (p.kind() != json::Kind::kNumber || !n || *n < 0) return Err(400, kErrorBadParameter, "positions must be numbers");
      positions.push_back(static_cast<uint64_t>(*n));
    }
  }
  std::lock_guard lock(mu_);
  ExpireLocked();
  auto it = key_exchanges_.find(id);
  if (it == key_exchanges_.end() || it->second.server != server) return Err(404, kErrorCursorNotFound, "keys not found");
  const auto& entries = it->second.entries;
  uint64_t from = *chunk * *chunk_size;
  // An exchange without entries has no chunk at all, so even chunk 0 is refused.
  if (from >= entries.size()) return Err(400, kErrorBadParameter, "chunk out of range");
  uint64_t to = std::min<uint64_t>(entries.size(), from + *chunk_size);
  // If the caller sends the key it expects first, a chunk cut with another size or from another
  // list is noticed here.
  if (!low.empty() && entries[from].first != low) return Err(400, kErrorBadParameter, "low does not start the chunk");
  if (type == "keys") {
    json::Writer w;
    w.BeginArray();
    for (uint64_t i = from; i < to; ++i) {
      w.BeginArray();
      w.String(entries[i].first);
      w.String(entries[i].second.rev);
      w.EndArray();
    }
    w.EndArray();
    return OkReply(w.Take());
  }
  // Documents by position within the chunk; entries before the offset were
  // sent by an earlier answer and stand as null. The answer stops once it is
  // large, and the caller asks again from there. The documents it holds are
  // found first, so that the answer is written once into text of its final
  // size (an answer is megabytes: growing it, or copying it once more,
  // costs more than writing it).
  const uint64_t start = offset.value_or(0);
  uint64_t end = positions.size();
  size_t size = 2;  // the brackets
  size_t bytes = 0;
  for (uint64_t i = 0; i < positions.size(); ++i) {
    if (i > 0) ++size;
    if (i < start) {
      size += 4;
      continue;
    }
    // The limit is tested before a document is added and never for the first one, so each answer
    // makes progress but can exceed the limit by its last document. The comma already counted for
    // this entry is taken back.
    if (bytes >= options_.docs_max_bytes && i > start) {
      --size;
      end = i;
      break;
    }
    uint64_t at = from + positions[i];
    // The second test is for the last chunk, which may be shorter than chunk_size.
    if (positions[i] >= *chunk_size || at >= to) return Err(400, kErrorBadParameter, "position out of range");
    bytes += entries[at].second.json->size();
  }
  std::string out;
  out.reserve(size + bytes);
  out += '[';
  for (uint64_t i = 0; i < end; ++i) {
    if (i > 0) out += ',';
    if (i < start) {
      out += "null";
    } else {
      out += *entries[from + positions[i]].second.json;
    }
  }
  out += ']';
  return OkReply(std::move(out));
}

Reply DataStore::DeleteKeys(const std::string& server, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = key_exchanges_.find(id);
  if (it == key_exchanges_.end() || it->second.server != server) return Err(404, kErrorCursorNotFound, "keys not found");
  key_exchanges_.erase(it);
  return Json(202, R"({"error":false,"code":202})");
}

Reply DataStore::WalTail(const Context& ctx, const std::string& server, const std::string& db, const http::Request& r) {
  // The position is exclusive: only events with a higher tick are sent. Without it the tail starts
  // from 0.
  std::optional<uint64_t> from = UintOf(r.Query("from"));
  if (!r.Query("from").empty() && !from) return Err(400, kErrorBadParameter, "from must be a tick");
  if (!r.Query("lastScanned").empty() && !UintOf(r.Query("lastScanned"))) {
    return Err(400, kErrorBadParameter, "lastScanned must be a tick");
  }
  // A missing, unreadable or zero chunkSize falls back to 1 MiB (1,048,576 bytes).
  uint64_t chunk_size = UintOf(r.Query("chunkSize")).value_or(1 << 20);
  if (chunk_size == 0) chunk_size = 1 << 20;
  uint64_t after = from.value_or(0);
  std::unique_lock lock(mu_);
  if (FindDatabase(db) == nullptr) return DatabaseNotFound(db);
  ServerLog& log = logs_[server];
  // Evaluated when the answer is built, so events dropped during the wait are taken into account.
  // With dropped_up_to at 2, a position of 2 is still complete, since 3 comes next, while a
  // position of 1 has lost tick 2.
  auto headers = [&](uint64_t last_scanned, bool more) {
    return std::vector<std::pair<std::string, std::string>>{
        {"x-sorvel-replication-lastscanned", std::to_string(last_scanned)},
        {"x-sorvel-replication-checkmore", more ? "true" : "false"},
        {"x-sorvel-replication-frompresent", after >= log.dropped_up_to ? "true" : "false"},
        {"Content-Type", "application/x-sorvel-dump"}};
  };
  auto first_after = [&] {
    // The binary search relies on events standing in rising tick order. It is done anew on each
    // use because the log can change during the wait.
    return std::upper_bound(log.events.begin(), log.events.end(), after,
                            [](uint64_t t, const Event& e) { return t < e.tick; });
  };
  // Events of other databases on the same server do not end the wait.
  auto has_new = [&] {
    for (auto it = first_after(); it != log.events.end(); ++it) {
      if (it->db == db) return true;
    }
    return false;
  };
  // A position the server no longer keeps is answered at once.
  if (after >= log.dropped_up_to) {
    WaitOnClock(lock, appended_, options_.clock != nullptr ? *options_.clock : RealClock(), options_.wal_wait, ctx,
                has_new);
  }
  std::string body;
  uint64_t last = 0;
  bool more = false;
  for (auto it = first_after(); it != log.events.end(); ++it) {
    if (it->db != db) continue;
    // The first event is sent even if it is larger than the chunk size. Otherwise a client could
    // never get past it.
    if (!body.empty() && body.size() + it->size() > chunk_size) {
      more = true;
      break;
    }
    body += it->head;
    body += *it->data;
    // Closes the object that the head opened. Each event stands on a line of its own.
    body += "}\n";
    last = it->tick;
  }
  if (body.empty()) {
    // Nothing new: everything up to the newest tick has been scanned.
    Reply rep = Json(204, "");
    rep.headers = headers(std::max(after, log.tick) + 1, false);
    return rep;
  }
  Reply rep = Json(200, std::move(body));
  // The last tick sent is what the client passes as from to go on with the event after it.
  rep.headers = headers(last, more);
  return rep;
}

}  // namespace vivodareze::emulator

namespace vivodareze::emulator {

Reply DataStore::ShardCollection(const std::string& server, const std::string& db, const std::string& shard,
                                 std::string_view what) {
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* s;
  if (auto err = Resolve(server, db, shard, &d, &c, &s)) return *err;
  Node n = CollectionPropertiesNode(*d, *c);
  // Starts from the collection's properties and overwrites those that differ for a shard. The
  // collection's own id stays visible as planId, and the shard counts as having one shard.
  n.members["name"] = Node::String(s->name);
  n.members["globallyUniqueId"] = Node::String(s->guid);
  n.members["planId"] = Node::String(c->id);
  n.members["numberOfShards"] = Node::Integer(1);
  if (what == "count") n.members["count"] = Node::Integer(static_cast<int64_t>(s->docs.size()));
  n.members["error"] = Node::Bool(false);
  n.members["code"] = Node::Integer(200);
  return OkReply(n.ToJSON());
}

Reply DataStore::TruncateShard(const std::string& server, const std::string& db, const std::string& shard) {
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* s;
  if (auto err = Resolve(server, db, shard, &d, &c, &s)) return *err;
  s->docs.clear();
  // One event stands for the whole truncation, and no removal is logged for single documents. It
  // names the collection's id and the shard's name.
  LogShardEventLocked(*s, 2004, fmt::format(R"({{"id":"{}","name":"{}"}})", c->id, s->name));
  return OkReply(fmt::format(R"({{"error":false,"code":200,"id":"{}","name":"{}"}})", c->id, s->name));
}

}  // namespace vivodareze::emulator

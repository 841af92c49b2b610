// Documents, single and bulk, and the cursors over them.
#include <algorithm>

#include <fmt/format.h>

#include "cluster-emulator/data.h"
#include "cluster-emulator/data_util.h"
#include "cluster-emulator/document.h"
#include "platform/json/writer.h"
#include "platform/strings/fold.h"

namespace vivodareze::emulator {
namespace {

// An absent or empty parameter gives the fallback. Other text is compared exactly, so "TRUE" or
// "on" reads as false even where the fallback is true.
bool Flag(const http::Request& r, std::string_view name, bool fallback) {
  std::string v = r.Query(name);
  if (v.empty()) return fallback;
  return v == "true" || v == "1" || v == "yes";
}

// The outcome of one document of a write.
struct Outcome {
  // Zero marks success. WriteOutcome and Answer choose between the error object and the document
  // object by this field alone.
  int error_num = 0;
  int status = 0;  // the status a single-document call answers with
  std::string message;
  std::string key, id, rev, old_rev;
  // Shared with the shard's map. An outcome keeps the text of a replaced or removed document alive
  // until the answer is written, after the map has let go of it.
  std::shared_ptr<const std::string> old_doc, new_doc;
};

void WriteOutcome(json::Writer& w, const Outcome& o, const WriteOptions& opt) {
  w.BeginObject();
  if (o.error_num != 0) {
    w.Key("error");
    w.Bool(true);
    w.Key("errorNum");
    w.Int(o.error_num);
    w.Key("errorMessage");
    w.String(o.message);
    // The revision is written only beside a key, and only a failed revision check fills it in for
    // a failure.
    if (!o.key.empty()) {
      w.Key("_key");
      w.String(o.key);
      if (!o.rev.empty()) {
        w.Key("_rev");
        w.String(o.rev);
      }
    }
    w.EndObject();
    return;
  }
  w.Key("_id");
  w.String(o.id);
  w.Key("_key");
  w.String(o.key);
  w.Key("_rev");
  w.String(o.rev);
  // Filled only where a write took the place of an earlier document. A removal leaves it empty and
  // reports the removed revision as _rev.
  if (!o.old_rev.empty()) {
    w.Key("_oldRev");
    w.String(o.old_rev);
  }
  if (opt.return_old && o.old_doc) {
    w.Key("old");
    (void)w.Raw(*o.old_doc);
  }
  if (opt.return_new && o.new_doc) {
    w.Key("new");
    (void)w.Raw(*o.new_doc);
  }
  w.EndObject();
}

Outcome Failed(int status, int num, std::string message, std::string key = "", std::string rev = "") {
  Outcome o;
  o.status = status;
  o.error_num = num;
  o.message = std::move(message);
  o.key = std::move(key);
  o.rev = std::move(rev);
  return o;
}

// A coordinator refuses a document whose shard has no running leader.
Outcome LeaderUnavailable(std::string key) {
  // The status 503 reaches the caller only from a single-document call. In a list, the error
  // number stands in the document's place and the list keeps its own status.
  return Failed(503, kErrorNotLeader, "the shard's leader is not available", std::move(key));
}

// One answer for a list of outcomes: a single document's object (or its
// error body), or the list with per-document errors in place.
Reply Answer(const std::vector<Outcome>& outcomes, bool bulk, const WriteOptions& opt, int ok_status) {
  // When bulk is false, outcomes must hold an element, since front() of an empty vector is
  // undefined.
  if (!bulk) {
    const Outcome& o = outcomes.front();
    if (o.error_num != 0) {
      Reply r = Err(o.status, o.error_num, o.message);
      if (!o.key.empty() && o.status == 412) {
        // A failed revision check tells the revision the document has.
        Node n = *Node::Parse(r.body);
        // The error body from Err is parsed again so that the two members can be added to it. In a
        // list, WriteOutcome adds them instead.
        n.members["_key"] = Node::String(o.key);
        n.members["_rev"] = Node::String(o.rev);
        r.body = n.ToJSON();
      }
      return r;
    }
    if (opt.silent) return Json(ok_status, "{}");
    json::Writer w;
    WriteOutcome(w, o, opt);
    Reply r = Json(ok_status, w.Take());
    // The revision goes out in double quotes, which WriteOptions::From takes off again when a
    // client sends the value back as If-Match.
    r.headers.emplace_back("Etag", "\"" + o.rev + "\"");
    return r;
  }
  json::Writer w;
  // Counts failures by error number. The ordered map gives the header a fixed order: two failures
  // with 1221 and one with 1227 become {"1221":2,"1227":1}.
  std::map<int, int> codes;
  w.BeginArray();
  for (const auto& o : outcomes) {
    if (o.error_num != 0) ++codes[o.error_num];
    // A silent list holds failures only, so its positions no longer match those of the request.
    // Without silent, every outcome keeps its place.
    if (opt.silent && o.error_num == 0) continue;
    WriteOutcome(w, o, opt);
  }
  w.EndArray();
  // The list answers with the success status even if every document in it failed. Callers learn of
  // failures from the elements and from the error-codes header.
  Reply r = Json(ok_status, w.Take());
  if (!codes.empty()) {
    std::string header = "{";
    for (const auto& [num, count] : codes) {
      if (header.size() > 1) header += ',';
      header += fmt::format("\"{}\":{}", num, count);
    }
    r.headers.emplace_back("X-Sorvel-Error-Codes", header + "}");
  }
  return r;
}

// Merges a patch into a document: keepNull false drops members set to
// null, mergeObjects merges nested objects instead of replacing them.
void Merge(Node& doc, const Node& patch, bool keep_null, bool merge_objects) {
  // Works on doc in place and descends only where both sides hold an object. With keep_null false
  // and merge_objects true, {"a":{"x":1,"y":2}} patched with {"a":{"x":null,"z":3}} becomes
  // {"a":{"y":2,"z":3}}. With merge_objects false, the patch's "a" replaces the old one whole.
  for (const auto& [k, v] : patch.members) {
    if (v.kind == json::Kind::kNull && !keep_null) {
      doc.members.erase(k);
    } else if (merge_objects && v.is_object() && doc.members.contains(k) && doc.members[k].is_object()) {
      Merge(doc.members[k], v, keep_null, merge_objects);
    } else {
      doc.members[k] = v;
    }
  }
}

}  // namespace

WriteOptions WriteOptions::From(const http::Request& r) {
  WriteOptions o;
  o.overwrite = Flag(r, "overwrite", false);
  o.overwrite_mode = r.Query("overwriteMode");
  // Revisions sent inside documents are ignored unless the request says otherwise. If-Match is
  // compared whatever this flag says.
  o.ignore_revs = Flag(r, "ignoreRevs", true);
  o.is_restore = Flag(r, "isRestore", false);
  o.return_old = Flag(r, "returnOld", false);
  o.return_new = Flag(r, "returnNew", false);
  o.silent = Flag(r, "silent", false);
  o.keep_null = Flag(r, "keepNull", true);
  o.merge_objects = Flag(r, "mergeObjects", true);
  o.if_match = r.headers.Get("If-Match");
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one. "_1f" in quotes becomes _1f, the form in which shards store revisions.
  if (o.if_match.size() >= 2 && o.if_match.front() == '"' && o.if_match.back() == '"') {
    o.if_match = o.if_match.substr(1, o.if_match.size() - 2);
  }
  return o;
}

// The counter steps before it is used, and the sum is written in hexadecimal. With first_revision
// at 255 and the counter stepping to 1, the revision is _100.
std::string DataStore::NewRevLocked() { return fmt::format("_{:x}", options_.first_revision + ++rev_counter_); }

// A key's place depends on its hash and on the length and order of c.shards: a hash of 10 over
// four shards picks index 2. Changing that list while documents are stored would make lookups
// search the wrong shard. The list must not be empty, and at() throws if a listed shard is missing
// from shards_.
Shard& DataStore::ShardFor(Collection& c, std::string_view key) {
  return shards_.at(c.shards[Fnv1a(key) % c.shards.size()]);
}

// Each document succeeds or fails by itself, and a failure does not undo the ones stored before
// it. Elements are applied in order, so a key that appears twice in one list meets its own first
// copy, and the overwrite mode decides what happens to the second.
Reply DataStore::InsertDocuments(const std::string& server, const std::string& db, const std::string& coll,
                                 std::string_view body, const WriteOptions& o) {
  bool bulk = false;
  auto elements = SplitElements(body, &bulk);
  if (!elements) return BadJSON(elements.error());
  // An explicit overwriteMode wins over the older-style overwrite flag, which can only choose
  // between "replace" and "conflict".
  std::string mode = o.overwrite_mode.empty() ? (o.overwrite ? "replace" : "conflict") : o.overwrite_mode;
  if (mode != "conflict" && mode != "ignore" && mode != "replace" && mode != "update") {
    return Err(400, kErrorBadParameter, "invalid overwriteMode '" + mode + "'");
  }
  // Documents are read and composed before the lock is taken, so that
  // concurrent bulk writes only meet for the map and the WAL.
  struct Prepared {
    // The locked loop reads two kinds of failure from this struct: doc holds an error when parsing
    // failed, and stored stays null when the document parsed but its key was refused.
    Result<IncomingDoc> doc;
    std::string key, id, rev;
    std::shared_ptr<const std::string> stored;
  };
  std::vector<Prepared> docs;
  docs.reserve(elements->size());
  for (const auto& e : *elements) {
    // A document that fails to parse is still added to docs, so that its error later appears at
    // the same position as its input.
    Prepared p{ParseDocument(e), "", "", "", nullptr};
    if (p.doc) {
      p.key = p.doc->key ? *p.doc->key : std::to_string(++next_id_);
      p.rev = o.is_restore && p.doc->rev ? *p.doc->rev : NewRevLocked();
      // coll is whatever the path named, so this id is provisional. It is corrected under the
      // lock, once Resolve has found the collection's real name.
      p.id = o.is_restore && p.doc->id ? *p.doc->id : coll + "/" + p.key;
      if (ValidKey(p.key)) {
        // A restored document that brings its own key, id and revision is stored as the text that
        // was sent. Otherwise the text is composed from the members and the values chosen above.
        p.stored = o.is_restore && p.doc->key && p.doc->id && p.doc->rev
                       ? std::make_shared<const std::string>(p.doc->raw)
                       : std::make_shared<const std::string>(ComposeDocument(p.key, p.id, p.rev, p.doc->members));
      }
    }
    docs.push_back(std::move(p));
  }
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* only;
  if (auto err = Resolve(server, db, coll, &d, &c, &only)) return *err;
  std::vector<Outcome> outcomes;
  outcomes.reserve(docs.size());
  for (auto& p : docs) {
    if (!p.doc) {
      outcomes.push_back(Failed(400, 1227, "invalid document: " + p.doc.error().Text()));
      continue;
    }
    const std::string& key = p.key;
    if (!p.stored) {
      outcomes.push_back(Failed(400, 1221, "illegal document key"));
      continue;
    }
    // If Resolve returned a shard, the document goes there and the key is not hashed.
    Shard& shard = only != nullptr ? *only : ShardFor(*c, key);
    // An empty server name means the call came through a coordinator, which needs the shard's
    // leader, the first entry of its servers. A call to a named server skips this check.
    if (server.empty() && !running_(shard.servers.front())) {
      outcomes.push_back(LeaderUnavailable(key));
      continue;
    }
    // Must stay the same condition as the one that stored the raw text above, or that text would
    // be composed anew and no longer be what was sent.
    bool kept_as_sent = o.is_restore && p.doc->key && p.doc->id && p.doc->rev;
    // An id sent with a restore is left alone. In the other cases the id is rebuilt, and the
    // stored text with it, because the text contains the id.
    if (coll != c->name && !(o.is_restore && p.doc->id)) {
      // Named by id or by shard: the document id carries the collection's name.
      p.id = c->name + "/" + key;
      if (!kept_as_sent) p.stored = std::make_shared<const std::string>(ComposeDocument(key, p.id, p.rev, p.doc->members));
    }
    auto existing = shard.docs.find(key);
    Outcome out;
    out.status = 202;
    out.key = key;
    out.id = p.id;
    if (existing != shard.docs.end()) {
      if (mode == "conflict") {
        outcomes.push_back(Failed(409, kErrorUniqueConstraintViolated,
                                  "unique constraint violated - in index primary of type primary over '_key'; "
                                  "conflicting key: " + key, key));
        continue;
      }
      // The stored document and the log stay untouched. The answer looks like a success and
      // carries the existing revision, with no _oldRev and no old or new document.
      if (mode == "ignore") {
        out.rev = existing->second.rev;
        outcomes.push_back(out);
        continue;
      }
      // Both "replace" and "update" reach this point. For "replace" nothing more is needed, since
      // p.stored already holds the full new text.
      out.old_rev = existing->second.rev;
      out.old_doc = existing->second.json;
      if (mode == "update") {
        // The old text is parsed without a check, so this relies on shards holding nothing but
        // valid JSON.
        Node merged = *Node::Parse(*existing->second.json);
        Node patch = *Node::Parse(*p.stored);
        // Key, id and revision are not open to patching. They are taken out here and skipped again
        // in the merged result, since ComposeDocument receives them as arguments of their own.
        for (const char* k : {"_key", "_id", "_rev"}) patch.members.erase(k);
        Merge(merged, patch, o.keep_null, o.merge_objects);
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& [k, v] : merged.members) {
          if (k == "_key" || k == "_id" || k == "_rev") continue;
          std::string quoted;
          json::AppendQuoted(quoted, k);
          // Member names are passed on escaped but without their outer quotes: the name a"b is
          // quoted as "a\"b" and handed over as a\"b.
          members.emplace_back(quoted.substr(1, quoted.size() - 2), v.ToJSON());
        }
        p.stored = std::make_shared<const std::string>(ComposeDocument(key, p.id, p.rev, members));
      }
    }
    out.rev = p.rev;
    out.new_doc = p.stored;
    // The map, the log event and the outcome all share this one text. An update puts a new string
    // in place and never edits the old one, so other holders of the old text are not disturbed.
    shard.docs[key] = StoredDoc{p.rev, p.stored};
    // Logged under the same lock as the change to the map, so that events stand in the order in
    // which the changes were made. Inserts and replacements share the type 2300.
    LogShardEventLocked(shard, 2300, p.stored);
    outcomes.push_back(std::move(out));
  }
  return Answer(outcomes, bulk, o, 202);
}

// With patch set, the body is merged into the stored document; without it, the body takes the
// document's place. Unlike InsertDocuments, this never creates a document: a key that is not there
// yields a 404 outcome.
Reply DataStore::ReplaceDocuments(const std::string& server, const std::string& db, const std::string& coll,
                                  const std::string& key, std::string_view body, const WriteOptions& o, bool patch) {
  bool bulk = false;
  auto elements = SplitElements(body, &bulk);
  if (!elements) return BadJSON(elements.error());
  // True for the two mismatches: a list sent to a document's path, and a single document sent
  // without a key in the path.
  if (bulk == !key.empty()) {
    return Err(400, kErrorBadParameter, bulk ? "a list needs the collection's path" : "a single document needs its key in the path");
  }
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* only;
  if (auto err = Resolve(server, db, coll, &d, &c, &only)) return *err;
  std::vector<Outcome> outcomes;
  for (const auto& e : *elements) {
    auto doc = ParseDocument(e);
    if (!doc) {
      outcomes.push_back(Failed(400, 1227, "invalid document: " + doc.error().Text()));
      continue;
    }
    // For a single document the key in the path counts, and a different _key in the body is not
    // looked at.
    std::string k = bulk ? doc->key.value_or("") : key;
    if (k.empty()) {
      outcomes.push_back(Failed(400, 1226, "document key missing"));
      continue;
    }
    Shard& shard = only != nullptr ? *only : ShardFor(*c, k);
    if (server.empty() && !running_(shard.servers.front())) {
      outcomes.push_back(LeaderUnavailable(k));
      continue;
    }
    auto existing = shard.docs.find(k);
    if (existing == shard.docs.end()) {
      outcomes.push_back(Failed(404, kErrorDocumentNotFound, "document not found", k));
      continue;
    }
    // If-Match comes first and applies to every element of a list. Next comes the document's own
    // _rev, if ignoreRevs is false. An empty result means no check, and the write goes ahead
    // whatever the stored revision is.
    std::string expected = !o.if_match.empty() ? o.if_match : (!o.ignore_revs && doc->rev ? *doc->rev : "");
    if (!expected.empty() && expected != existing->second.rev) {
      outcomes.push_back(Failed(412, kErrorConflict, "conflict, _rev values do not match", k, existing->second.rev));
      continue;
    }
    Outcome out;
    out.status = 202;
    out.key = k;
    out.id = c->name + "/" + k;
    out.old_rev = existing->second.rev;
    out.old_doc = existing->second.json;
    std::string rev = o.is_restore && doc->rev ? *doc->rev : NewRevLocked();
    std::shared_ptr<const std::string> stored;
    if (patch) {
      Node merged = *Node::Parse(*existing->second.json);
      Node p = *Node::Parse(doc->raw);
      for (const char* m : {"_key", "_id", "_rev"}) p.members.erase(m);
      Merge(merged, p, o.keep_null, o.merge_objects);
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& [mk, v] : merged.members) {
        if (mk == "_key" || mk == "_id" || mk == "_rev") continue;
        std::string quoted;
        json::AppendQuoted(quoted, mk);
        members.emplace_back(quoted.substr(1, quoted.size() - 2), v.ToJSON());
      }
      stored = std::make_shared<const std::string>(ComposeDocument(k, out.id, rev, members));
    } else if (o.is_restore && doc->key && doc->id && doc->rev && *doc->key == k) {
      // The text is kept as sent only if its _key equals k, so that the map's key and the text
      // agree. The answer then reports the id the text carries.
      out.id = *doc->id;
      stored = std::make_shared<const std::string>(doc->raw);
    } else {
      stored = std::make_shared<const std::string>(ComposeDocument(k, out.id, rev, doc->members));
    }
    out.rev = rev;
    out.new_doc = stored;
    // The iterator is still good: the lock has been held since find, and nothing in between adds
    // to or removes from the map.
    existing->second = StoredDoc{rev, stored};
    LogShardEventLocked(shard, 2300, stored);
    outcomes.push_back(std::move(out));
  }
  return Answer(outcomes, bulk, o, 202);
}

Reply DataStore::RemoveDocuments(const std::string& server, const std::string& db, const std::string& coll,
                                 const std::string& key, std::string_view body, const WriteOptions& o) {
  // keys and revs run in parallel. Each branch below must push to both, because the loop reads
  // revs at the index of the key.
  std::vector<std::string> keys;
  std::vector<std::string> revs;
  // The path decides here, not the body's shape: with a key in the path, the body is not read at
  // all.
  bool bulk = key.empty();
  if (bulk) {
    auto v = json::Parse(body);
    if (!v) return BadJSON(v.error());
    if (v->kind() != json::Kind::kArray) return Err(400, kErrorBadParameter, "expecting a list of keys or documents");
    for (const auto& item : v->items()) {
      if (item.kind() == json::Kind::kString) {
        keys.push_back(item.string());
        revs.emplace_back();
      } else if (item.kind() == json::Kind::kObject && item.Find("_key") && item.Find("_key")->kind() == json::Kind::kString) {
        keys.push_back(item.Find("_key")->string());
        const json::Value* rev = item.Find("_rev");
        // A _rev that is not a string counts as none, so such an element is removed without a
        // revision check of its own.
        revs.push_back(rev != nullptr && rev->kind() == json::Kind::kString ? rev->string() : "");
      } else {
        // An item that is neither a string nor an object with a string _key takes its place as an
        // empty key, which the loop turns into error 1226 at that position.
        keys.emplace_back();
        revs.emplace_back();
      }
    }
  } else {
    keys.push_back(key);
    // A single removal has no revision of its own, so only If-Match can make it conditional.
    revs.emplace_back();
  }
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* only;
  if (auto err = Resolve(server, db, coll, &d, &c, &only)) return *err;
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (k.empty()) {
      outcomes.push_back(Failed(400, 1226, "document key missing"));
      continue;
    }
    Shard& shard = only != nullptr ? *only : ShardFor(*c, k);
    if (server.empty() && !running_(shard.servers.front())) {
      outcomes.push_back(LeaderUnavailable(k));
      continue;
    }
    auto existing = shard.docs.find(k);
    if (existing == shard.docs.end()) {
      outcomes.push_back(Failed(404, kErrorDocumentNotFound, "document not found", k));
      continue;
    }
    std::string expected = !o.if_match.empty() ? o.if_match : (!o.ignore_revs ? revs[i] : "");
    if (!expected.empty() && expected != existing->second.rev) {
      outcomes.push_back(Failed(412, kErrorConflict, "conflict, _rev values do not match", k, existing->second.rev));
      continue;
    }
    Outcome out;
    out.status = 202;
    out.key = k;
    out.id = c->name + "/" + k;
    out.rev = existing->second.rev;
    out.old_doc = existing->second.json;
    // The log entry for a removal holds just the key and the removed revision, such as
    // {"_key":"a","_rev":"_1f"}. All that is needed from the entry is copied before erase, which
    // makes the iterator invalid.
    std::string data = "{\"_key\":";
    json::AppendQuoted(data, k);
    data += ",\"_rev\":";
    json::AppendQuoted(data, out.rev);
    data += '}';
    shard.docs.erase(existing);
    LogShardEventLocked(shard, 2302, data);
    outcomes.push_back(std::move(out));
  }
  return Answer(outcomes, bulk, o, 202);
}

// The checks run in a fixed order: leader, existence, If-None-Match, If-Match. If both headers are
// sent and If-None-Match equals the stored revision, the answer is 304 and If-Match is not looked
// at.
Reply DataStore::ReadDocument(const std::string& server, const std::string& db, const std::string& coll,
                              const std::string& key, const std::string& if_none_match, const std::string& if_match) {
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* only;
  if (auto err = Resolve(server, db, coll, &d, &c, &only)) return *err;
  Shard& shard = only != nullptr ? *only : ShardFor(*c, key);
  if (server.empty() && !running_(shard.servers.front())) {
    return Err(503, kErrorNotLeader, "the shard's leader is not available");
  }
  auto it = shard.docs.find(key);
  if (it == shard.docs.end()) return Err(404, kErrorDocumentNotFound, "document not found");
  auto unquote = [](std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  Reply r;
  r.headers.emplace_back("Etag", "\"" + it->second.rev + "\"");
  if (!if_none_match.empty() && unquote(if_none_match) == it->second.rev) {
    r.status = 304;
    return r;
  }
  if (!if_match.empty() && unquote(if_match) != it->second.rev) {
    Reply e = Err(412, kErrorConflict, "conflict, _rev values do not match");
    // The 412 answer takes over the Etag header, so the caller learns the current revision without
    // another read.
    e.headers = r.headers;
    return e;
  }
  r.status = 200;
  r.body = *it->second.json;
  return r;
}

Reply DataStore::ReadDocuments(const std::string& server, const std::string& db, const std::string& coll,
                               std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  if (v->kind() != json::Kind::kArray) return Err(400, kErrorBadParameter, "expecting a list of keys or documents");
  std::lock_guard lock(mu_);
  Database* d;
  Collection* c;
  Shard* only;
  if (auto err = Resolve(server, db, coll, &d, &c, &only)) return *err;
  std::string out = "[";
  for (const auto& item : v->items()) {
    // A length above 1 means that something already follows the opening bracket, so this item
    // needs a comma before it.
    if (out.size() > 1) out += ',';
    std::string key = item.kind() == json::Kind::kString ? item.string()
                      : item.kind() == json::Kind::kObject && item.Find("_key") && item.Find("_key")->kind() == json::Kind::kString
                          ? item.Find("_key")->string()
                          : "";
    if (key.empty()) {
      out += R"({"error":true,"errorNum":1226,"errorMessage":"document key missing"})";
      continue;
    }
    Shard& shard = only != nullptr ? *only : ShardFor(*c, key);
    auto it = shard.docs.find(key);
    if (it == shard.docs.end()) {
      out += R"({"error":true,"errorNum":1202,"errorMessage":"document not found"})";
    } else {
      // The stored text is pasted in as it is, without parsing. Found documents and errors alike
      // keep the position of their request.
      out += *it->second.json;
    }
  }
  return OkReply(out + "]");
}

// ---- cursors ---------------------------------------------------------------

namespace {

// The query forms the system sends: FOR <var> IN <collection> RETURN <var>,
// optionally with SORT <var>._key before RETURN. Answers the collection's
// name (empty when the text is another query) and whether to sort by key.
struct QueryForm {
  std::string collection;
  bool sortByKey = false;
};

// Splits the text at whitespace and compares whole tokens, so "RETURN d.name" is refused. In "FOR
// d IN @@c SORT d._key RETURN d" there are eight tokens; dropping tokens 4 and 5 leaves the plain
// six-token form, and one check serves both.
QueryForm CollectionOfQuery(const std::string& query, const json::Value* bind_vars) {
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : query) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A string that was moved from holds unspecified text, so it is cleared before the next
      // token is gathered.
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  bool sortByKey = false;
  if (tokens.size() == 8 && strings::EqualFold(tokens[4], "SORT") && tokens[5] == tokens[1] + "._key") {
    tokens.erase(tokens.begin() + 4, tokens.begin() + 6);
    sortByKey = true;
  }
  // Keywords match in any letter case, but the variable must be spelled the same both times.
  if (tokens.size() != 6 || !strings::EqualFold(tokens[0], "FOR") || !strings::EqualFold(tokens[2], "IN") ||
      !strings::EqualFold(tokens[4], "RETURN") || tokens[1] != tokens[5]) {
    return {};
  }
  std::string coll = tokens[3];
  if (coll.starts_with("@@")) {
    // The bind variable's name keeps one of the two signs: @@c is looked up as "@c". A missing or
    // non-string value gives an empty name, which CreateCursor refuses as an unsupported query.
    const json::Value* v = bind_vars != nullptr ? bind_vars->Find(coll.substr(1)) : nullptr;
    return {v != nullptr && v->kind() == json::Kind::kString ? v->string() : "", sortByKey};
  }
  if (coll.size() >= 2 && coll.front() == '`' && coll.back() == '`') coll = coll.substr(1, coll.size() - 2);
  return {coll, sortByKey};
}

}  // namespace

Reply DataStore::CreateCursor(const std::string& db, std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  const json::Value* query = v->kind() == json::Kind::kObject ? v->Find("query") : nullptr;
  if (query == nullptr || query->kind() != json::Kind::kString) return Err(400, 1502, "query is empty");
  const QueryForm form = CollectionOfQuery(query->string(), v->Find("bindVars"));
  const std::string& coll = form.collection;
  if (coll.empty()) {
    return Err(400, kErrorUnsupportedQuery,
               "this cluster only runs queries of the form FOR doc IN <collection> RETURN doc");
  }
  size_t batch = options_.cursor_batch;
  if (const json::Value* b = v->Find("batchSize"); b != nullptr && b->kind() == json::Kind::kNumber) {
    // A batch size of 0 would never move the cursor's position, and a client would be told forever
    // that there is more.
    auto n = Node::FromValue(*b).AsInteger();
    if (!n || *n < 1) return Err(400, kErrorBadParameter, "batchSize must be a positive number");
    batch = static_cast<size_t>(*n);
  }
  bool count = v->Find("count") != nullptr && v->Find("count")->raw() == "true";
  std::lock_guard lock(mu_);
  Database* d = FindDatabase(db);
  if (d == nullptr) return DatabaseNotFound(db);
  Collection* c = FindCollection(*d, coll);
  if (c == nullptr) return Err(404, kErrorCollectionNotFound, "collection or view not found: " + coll);
  Cursor cursor;
  cursor.batch_size = batch;
  cursor.count = count;
  // The cursor holds the texts as they are now. Later writes swap or drop pointers in the shard
  // but do not change these strings, so all batches show the collection at this moment.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> found;  // key, document
  for (const auto& s : c->shards) {
    const Shard& shard = shards_.at(s);
    // One shard without a running leader refuses the whole query, so a cursor never holds only
    // part of a collection.
    if (!running_(shard.servers.front())) return Err(503, kErrorNotLeader, "the leader of shard " + s + " is not available");
    for (const auto& [k, doc] : shard.docs) found.emplace_back(k, doc.json);
  }
  // Documents were gathered shard by shard. If one shard gives a and c and the next gives b, the
  // list is a, c, b until this sort makes it a, b, c.
  if (form.sortByKey) std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, doc] : found) cursor.docs.push_back(std::move(doc));
  std::string id = NewIdLocked();
  // The cursor must be in the map before the call below, which finds it by id. If everything fits
  // in the first batch, that same call takes it out again.
  cursors_[id] = std::move(cursor);
  Reply r = NextBatchLocked(id, "");
  r.status = 201;
  return r;
}

Reply DataStore::NextBatch(const std::string& db, const std::string& id, const std::string& batch) {
  (void)db;
  std::lock_guard lock(mu_);
  return NextBatchLocked(id, batch);
}

// Callers hold mu_. With batch_id at 1, asking for "1" repeats the last answer, "2" or no id at
// all moves forward, and "3" is refused as out of order.
Reply DataStore::NextBatchLocked(const std::string& id, const std::string& batch) {
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return Err(404, kErrorCursorNotFound, "cursor not found");
  Cursor& c = it->second;
  if (c.done && (batch.empty() || batch != std::to_string(c.batch_id))) {
    // Past its end a cursor is gone; only its last batch can be asked again.
    cursors_.erase(it);
    return Err(404, kErrorCursorNotFound, "cursor not found");
  }
  if (!batch.empty()) {
    // A batch asked for again by its id: the last one, answered as before.
    if (batch == std::to_string(c.batch_id) && !c.last_batch.empty()) return OkReply(c.last_batch);
    if (batch != std::to_string(c.batch_id + 1)) return Err(400, kErrorBadParameter, "batch id out of order");
  }
  // For an empty collection end equals pos, and the answer is an empty result with hasMore false.
  size_t end = std::min(c.docs.size(), c.pos + c.batch_size);
  std::string out = R"({"result":[)";
  for (size_t i = c.pos; i < end; ++i) {
    if (i > c.pos) out += ',';
    out += *c.docs[i];
  }
  out += ']';
  // Raised before the text below is written, so that nextBatchId is the number after the batch now
  // being sent.
  ++c.batch_id;
  bool more = end < c.docs.size();
  out += more ? R"(,"hasMore":true,"id":")" + id + "\",\"nextBatchId\":\"" + std::to_string(c.batch_id + 1) + "\""
              : std::string(R"(,"hasMore":false)");
  // The count covers the cursor's whole result, not this batch.
  if (c.count) out += ",\"count\":" + std::to_string(c.docs.size());
  out += R"(,"cached":false,"extra":{"warnings":[],"stats":{"writesExecuted":0,"writesIgnored":0,"scannedFull":)" +
         std::to_string(end - c.pos) + R"(,"scannedIndex":0,"filtered":0,"executionTime":0.0}},"error":false,"code":200})";
  // Moved only now, because the scannedFull figure above is computed from the old position.
  c.pos = end;
  c.last_batch = out;
  c.done = !more;
  // A cursor read to its end without batch ids cannot be asked again.
  if (!more && c.batch_id == 1 && batch.empty()) cursors_.erase(it);
  // The text is a local string, so it can still be sent after the cursor holding a copy of it has
  // been erased.
  return OkReply(out);
}

Reply DataStore::DeleteCursor(const std::string& db, const std::string& id) {
  (void)db;
  std::lock_guard lock(mu_);
  // A cursor whose only batch was already delivered by CreateCursor is no longer in the map, so
  // deleting it answers 404.
  if (cursors_.erase(id) == 0) return Err(404, kErrorCursorNotFound, "cursor not found");
  return Json(202, R"({"id":")" + id + R"(","error":false,"code":202})");
}

Reply DataStore::JavaScriptTransaction(const std::string& db, std::string_view body) {
  (void)db;
  auto v = json::Parse(body);
  if (!v) return BadJSON(v.error());
  const json::Value* action = v->kind() == json::Kind::kObject ? v->Find("action") : nullptr;
  if (action == nullptr || action->kind() != json::Kind::kString) return Err(400, kErrorBadParameter, "missing action");
  // The one action the system runs: the server's option table.
  const std::string& a = action->string();
  // No script is run. The action is recognised by two words in its text, and the answer is built
  // from this store's own options.
  if (a.find("internal") != std::string::npos && a.find("options") != std::string::npos) {
    return OkReply(fmt::format(
        R"({{"error":false,"code":200,"result":{{"cluster.min-replication-factor":{},"cluster.max-replication-factor":{},"cluster.force-unipart":{}}}}})",
        options_.min_replication_factor, options_.max_replication_factor, options_.force_unipart ? "true" : "false"));
  }
  return Err(501, 9, "this cluster runs no JavaScript but the server-options action");
}

}  // namespace vivodareze::emulator

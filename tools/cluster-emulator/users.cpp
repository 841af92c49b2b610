/*
 * Keeps the users in memory with their state, extra data and access levels, and answers the user
 * API from them. Changes are made under the mutex and passed on to the authenticator, which holds
 * the credentials, and to the user documents once UseDocuments has supplied them. Reload goes the
 * other way and rebuilds users and credentials from the documents. Methods ending in Locked expect
 * the mutex to be held. Each answer is a status with a finished JSON body, which the handlers of
 * AddUserRoutes send.
 */
#include "cluster-emulator/users.h"

#include "cluster-emulator/answer.h"
#include "cluster-emulator/document.h"
#include "cluster-emulator/routes.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

using UserAnswer = std::pair<int, std::string>;

UserAnswer UserError(int status, int num, std::string_view message) { return {status, ErrorBody(status, num, message)}; }
UserAnswer NoUser(const std::string& user) { return UserError(404, kErrorUserNotFound, "user not found: " + user); }

// Levels are matched exactly, in lower case. Grant and Access put a level into JSON text without
// escaping it, which works because just these three words are ever stored.
bool ValidLevel(std::string_view level) { return level == "rw" || level == "ro" || level == "none"; }

// The members a user shows in both its answer and its document.
void WriteUserMembers(json::Writer& w, const std::string& name, bool active, const Node& extra) {
  w.Key("user");
  w.String(name);
  w.Key("active");
  w.Bool(active);
  w.Key("extra");
  extra.WriteTo(w);
}

}  // namespace

// The store starts with root alone, whose "rw" on "*" reaches every database without a grant of
// its own. No credentials are set for root here.
UserStore::UserStore(Authenticator& auth, std::function<std::vector<std::string>()> databases)
    : auth_(auth), databases_(std::move(databases)) {
  User root;
  root.grants["*"] = "rw";
  users_["root"] = root;
}

// The key depends on the name alone, so a document can be overwritten or removed later without a
// record of its key. A name that ValidKey refuses becomes "u" and two hex digits for each byte: "a
// b" would give "u612062".
std::string UserStore::DocumentKey(const std::string& user) {
  if (ValidKey(user)) return user;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key = "u";
  // The bytes have to be unsigned: a negative char shifted right would index before kDigits.
  for (unsigned char ch : user) {
    key += kDigits[ch >> 4];
    key += kDigits[ch & 15];
  }
  return key;
}

void UserStore::UseDocuments(UserDocuments documents) {
  std::lock_guard lock(mu_);
  documents_ = std::move(documents);
  // Users made before the documents were supplied, root among them, get theirs now; later changes
  // write their own.
  for (const auto& [name, _] : users_) PersistLocked(name);
}

// {"_key", "user", "active", "extra", "databases": {db: {"permissions":
// level, "collections": {coll: level}}}, "authData": {"active", "simple":
// {"method", "salt", "hash"}}}.
void UserStore::PersistLocked(const std::string& name) {
  // Until UseDocuments has run, changes live in memory only.
  if (!documents_) return;
  // at() throws for an unknown name, so a user must be in the map before it is persisted.
  const User& u = users_.at(name);
  json::Writer w;
  w.BeginObject();
  w.Key("_key");
  w.String(DocumentKey(name));
  WriteUserMembers(w, name, u.active, u.extra);
  w.Key("databases");
  w.BeginObject();
  // The map joins the databases of both kinds of grant without duplicates. With grants on "*" and
  // collection grants on "shop", both get an entry, and that of "shop" has no "permissions".
  std::map<std::string, bool> dbs;
  for (const auto& [db, _] : u.grants) dbs[db] = true;
  for (const auto& [db, _] : u.coll_grants) dbs[db] = true;
  for (const auto& [db, _] : dbs) {
    w.Key(db);
    w.BeginObject();
    if (auto g = u.grants.find(db); g != u.grants.end()) {
      w.Key("permissions");
      w.String(g->second);
    }
    if (auto c = u.coll_grants.find(db); c != u.coll_grants.end()) {
      w.Key("collections");
      w.BeginObject();
      for (const auto& [coll, level] : c->second) {
        w.Key(coll);
        w.String(level);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("authData");
  w.BeginObject();
  // Salt and hash come from the authenticator, so a password change must reach it before this
  // runs. Without credentials "simple" is left out and the user's own flag is written.
  auto credentials = auth_.CredentialsOf(name);
  w.Key("active");
  w.Bool(credentials ? credentials->active : u.active);
  if (credentials) {
    w.Key("simple");
    w.BeginObject();
    w.Key("method");
    w.String("sha256");
    w.Key("salt");
    w.String(credentials->salt);
    w.Key("hash");
    w.String(credentials->hash);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  documents_->write(DocumentKey(name), w.Take());
}

void UserStore::UnpersistLocked(const std::string& name) {
  if (documents_) documents_->remove(DocumentKey(name));
}

// Builds the new users and credentials in local maps and puts them in place at the end. The lock
// is held throughout, so other calls see the old users or the new ones, not a mixture.
void UserStore::Reload() {
  std::lock_guard lock(mu_);
  if (!documents_) return;
  std::map<std::string, User> loaded;
  std::map<std::string, Authenticator::Credentials> credentials;
  // A missing member or one that is not a string reads as empty text, which makes a document
  // without a name be skipped and a level be ignored.
  auto text = [](const json::Value* v) { return v != nullptr && v->kind() == json::Kind::kString ? v->string() : ""; };
  for (const std::string& raw : documents_->read()) {
    auto doc = json::Parse(raw);
    if (!doc || doc->kind() != json::Kind::kObject) continue;
    std::string name = text(doc->Find("user"));
    if (name.empty()) continue;
    User u;
    const json::Value* active = doc->Find("active");
    // A user is active unless the document says false as a boolean; a missing member or another
    // type means true.
    u.active = active == nullptr || active->kind() != json::Kind::kBool || active->boolean();
    if (const json::Value* extra = doc->Find("extra"); extra != nullptr && extra->kind() == json::Kind::kObject) {
      u.extra = Node::FromValue(*extra);
    }
    if (const json::Value* dbs = doc->Find("databases"); dbs != nullptr && dbs->kind() == json::Kind::kObject) {
      for (const auto& db : dbs->members()) {
        if (db.value.kind() != json::Kind::kObject) continue;
        // An unknown level is dropped, but the collections below are still read.
        if (std::string level = text(db.value.Find("permissions")); ValidLevel(level)) u.grants[db.key] = level;
        const json::Value* colls = db.value.Find("collections");
        if (colls == nullptr || colls->kind() != json::Kind::kObject) continue;
        for (const auto& coll : colls->members()) {
          if (std::string level = text(&coll.value); ValidLevel(level)) u.coll_grants[db.key][coll.key] = level;
        }
      }
    }
    // The flag comes from the user's own "active", not from the one inside "authData". Salt and
    // hash stay empty when there is no "simple" object.
    Authenticator::Credentials c{"", "", u.active};
    if (const json::Value* auth = doc->Find("authData"); auth != nullptr && auth->kind() == json::Kind::kObject) {
      if (const json::Value* simple = auth->Find("simple"); simple != nullptr && simple->kind() == json::Kind::kObject) {
        c.salt = text(simple->Find("salt"));
        c.hash = text(simple->Find("hash"));
      }
    }
    loaded[name] = std::move(u);
    credentials[name] = std::move(c);
  }
  // The old map still names the users to take out of the authenticator, so this has to come before
  // users_ is replaced. A user whose document is gone or unreadable is dropped.
  for (const auto& [name, _] : users_) {
    if (!loaded.contains(name)) auth_.RemoveUser(name);
  }
  for (auto& [name, c] : credentials) auth_.SetCredentials(name, std::move(c));
  users_ = std::move(loaded);
}

std::string UserStore::UserJSON(const std::string& name, const User& u) const {
  json::Writer w;
  w.BeginObject();
  WriteUserMembers(w, name, u.active, u.extra);
  w.EndObject();
  return w.Take();
}

std::string UserStore::LevelLocked(const User& u, const std::string& db, const std::string& coll) const {
  if (!coll.empty()) {
    for (const std::string& d : {db, std::string("*")}) {
      auto it = u.coll_grants.find(d);
      if (it == u.coll_grants.end()) continue;
      for (const std::string& c : {coll, std::string("*")}) {
        if (auto g = it->second.find(c); g != it->second.end()) return g->second;
      }
    }
  }
  if (auto it = u.grants.find(db); it != u.grants.end()) return it->second;
  if (auto it = u.grants.find("*"); it != u.grants.end()) return it->second;
  return "none";
}

UserAnswer UserStore::Create(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || v->kind() != json::Kind::kObject) return UserError(400, kErrorCorruptedJson, "expecting a JSON object");
  const json::Value* name = v->Find("user");
  if (name == nullptr || name->kind() != json::Kind::kString || name->string().empty()) {
    return UserError(400, 1700, "invalid user name");
  }
  const json::Value* passwd = v->Find("passwd");
  const json::Value* active = v->Find("active");
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion below, so two requests for one name cannot both
  // succeed.
  if (users_.contains(name->string())) return UserError(409, kErrorUserDuplicate, "duplicate user");
  User u;
  u.active = active == nullptr || active->kind() != json::Kind::kBool || active->boolean();
  if (const json::Value* extra = v->Find("extra"); extra != nullptr && extra->kind() == json::Kind::kObject) {
    u.extra = Node::FromValue(*extra);
  }
  // A password that is missing or not a string is set as the empty one. This precedes
  // PersistLocked, which reads the credentials back.
  auth_.SetUser(name->string(), passwd != nullptr && passwd->kind() == json::Kind::kString ? passwd->string() : "", u.active);
  users_[name->string()] = u;
  PersistLocked(name->string());
  // The user's JSON is parsed again so that two members can be added. The parse cannot fail on
  // text the writer has just made, so the result is used unchecked. Members come out sorted:
  // active, code, error, extra, user.
  Node answer = *Node::Parse(UserJSON(name->string(), u));
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(201);
  return {201, answer.ToJSON()};
}

UserAnswer UserStore::List() {
  std::lock_guard lock(mu_);
  std::string out = R"({"error":false,"code":200,"result":[)";
  bool first = true;
  for (const auto& [name, u] : users_) {
    if (!first) out += ',';
    first = false;
    out += UserJSON(name, u);
  }
  return {200, out + "]}"};
}

UserAnswer UserStore::Get(const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  Node answer = *Node::Parse(UserJSON(user, it->second));
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return {200, answer.ToJSON()};
}

// With replace (PUT) a member left out goes back to its default; without it (PATCH) it keeps its
// value. A member of the wrong type counts as left out.
UserAnswer UserStore::Update(const std::string& user, std::string_view body, bool replace) {
  auto v = json::Parse(body);
  if (!v || v->kind() != json::Kind::kObject) return UserError(400, kErrorCorruptedJson, "expecting a JSON object");
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  User& u = it->second;
  if (const json::Value* active = v->Find("active"); active != nullptr && active->kind() == json::Kind::kBool) {
    u.active = active->boolean();
  } else if (replace) {
    u.active = true;
  }
  if (const json::Value* extra = v->Find("extra"); extra != nullptr && extra->kind() == json::Kind::kObject) {
    if (replace) u.extra = Node::Object();
    // The merge goes one level deep: {"a":{"x":1}} patched with {"a":{"y":2}} gives {"a":{"y":2}}.
    // After a replace it starts from an empty object.
    for (const auto& m : extra->members()) u.extra.members[m.key] = Node::FromValue(m.value);
  } else if (replace) {
    u.extra = Node::Object();
  }
  const json::Value* passwd = v->Find("passwd");
  if (passwd != nullptr && passwd->kind() == json::Kind::kString) {
    auth_.SetUser(user, passwd->string(), u.active);
  } else if (replace) {
    auth_.SetUser(user, "", u.active);
  } else if (auto c = auth_.CredentialsOf(user)) {
    // The password stays, but the authenticator keeps its own active flag, which must follow the
    // user's.
    c->active = u.active;
    auth_.SetCredentials(user, *c);
  }
  PersistLocked(user);
  Node answer = *Node::Parse(UserJSON(user, u));
  answer.members["error"] = Node::Bool(false);
  answer.members["code"] = Node::Integer(200);
  return {200, answer.ToJSON()};
}

UserAnswer UserStore::Remove(const std::string& user) {
  std::lock_guard lock(mu_);
  // erase returns how many entries it removed, so one call both tests for the user and removes it.
  if (users_.erase(user) == 0) return NoUser(user);
  auth_.RemoveUser(user);
  UnpersistLocked(user);
  return {202, R"({"error":false,"code":202})"};
}

// An empty coll means the grant is for the database itself. Neither the database nor the
// collection is checked for existence, so a level can be granted before they are made.
UserAnswer UserStore::Grant(const std::string& user, const std::string& db, const std::string& coll, std::string_view body) {
  auto v = json::Parse(body);
  const json::Value* grant = v && v->kind() == json::Kind::kObject ? v->Find("grant") : nullptr;
  if (grant == nullptr || grant->kind() != json::Kind::kString || !ValidLevel(grant->string())) {
    return UserError(400, kErrorBadParameter, "grant must be \"rw\", \"ro\" or \"none\"");
  }
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  if (coll.empty()) {
    it->second.grants[db] = grant->string();
  } else {
    it->second.coll_grants[db][coll] = grant->string();
  }
  PersistLocked(user);
  std::string out = "{";
  // The names come from the request path and need escaping, unlike the level. The answer for shop
  // and orders is {"shop/orders":"ro","error":false,"code":200}.
  json::AppendQuoted(out, coll.empty() ? db : db + "/" + coll);
  return {200, out + ":\"" + grant->string() + "\",\"error\":false,\"code\":200}"};
}

UserAnswer UserStore::Revoke(const std::string& user, const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  // Revoking a grant that was not there is no error. Afterwards the wider grants apply again,
  // which is not the same as granting "none".
  if (coll.empty()) {
    it->second.grants.erase(db);
  } else if (auto d = it->second.coll_grants.find(db); d != it->second.coll_grants.end()) {
    d->second.erase(coll);
  }
  PersistLocked(user);
  return {202, R"({"error":false,"code":202})"};
}

UserAnswer UserStore::Access(const std::string& user, const std::string& db, const std::string& coll) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  // This is the level in effect, wildcards included, so a user without any grant gets "none" and
  // not an error.
  return {200, R"({"error":false,"code":200,"result":")" + LevelLocked(it->second, db, coll) + "\"}"};
}

UserAnswer UserStore::AccessList(const std::string& user, bool full, bool configured) {
  // Asked for before the lock is taken, so the callback does not run with mu_ held and cannot
  // deadlock on it.
  std::vector<std::string> dbs = databases_();
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return NoUser(user);
  const User& u = it->second;
  std::vector<std::string> names;
  // "configured" lists the stored grants as they are; otherwise the existing databases are listed
  // with the level in effect, and "*" as well if it has a grant.
  if (configured) {
    for (const auto& [db, level] : u.grants) names.push_back(db);
    for (const auto& [db, colls] : u.coll_grants) {
      if (!u.grants.contains(db)) names.push_back(db);
    }
  } else {
    names = dbs;
    if (u.grants.contains("*")) names.push_back("*");
  }
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.Bool(false);
  w.Key("code");
  w.Int(200);
  w.Key("result");
  w.BeginObject();
  for (const auto& db : names) {
    // A database known just from its collection grants has no level of its own and shows as
    // "undefined".
    std::string level = configured ? (u.grants.contains(db) ? u.grants.at(db) : "undefined") : LevelLocked(u, db, "");
    // Databases without access are left out of the short list alone; the full one shows them with
    // their collections.
    if (!configured && !full && level == "none") continue;
    w.Key(db);
    if (!full) {
      w.String(level);
      continue;
    }
    w.BeginObject();
    w.Key("permission");
    w.String(level);
    w.Key("collections");
    w.BeginObject();
    // Collection grants are listed for exactly this name; those stored under "*" are not merged
    // in.
    if (auto c = u.coll_grants.find(db); c != u.coll_grants.end()) {
      for (const auto& [coll, l] : c->second) {
        w.Key(coll);
        w.String(l);
      }
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return {200, w.Take()};
}

// Reads the "users" of a database creation body and gives each of them "rw" on the new database.
// There is no answer to write, so a body or an entry that does not fit is passed over.
void UserStore::DatabaseCreated(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || v->kind() != json::Kind::kObject) return;
  const json::Value* name = v->Find("name");
  const json::Value* list = v->Find("users");
  if (name == nullptr || list == nullptr || list->kind() != json::Kind::kArray) return;
  for (const auto& entry : list->items()) {
    const json::Value* user = entry.kind() == json::Kind::kObject ? entry.Find("username") : nullptr;
    if (user == nullptr || user->kind() != json::Kind::kString) continue;
    const json::Value* passwd = entry.Find("passwd");
    std::lock_guard lock(mu_);
    // operator[] makes a user that does not exist yet; an existing one keeps its state and its
    // other grants.
    User& u = users_[user->string()];
    u.grants[name->string()] = "rw";
    // Without a password in the entry the authenticator is not touched, so an existing user's
    // password stays valid.
    if (passwd != nullptr && passwd->kind() == json::Kind::kString) auth_.SetUser(user->string(), passwd->string(), u.active);
    PersistLocked(user->string());
  }
}

// The handlers keep a plain pointer to the store, which must therefore outlive the routes.
void AddUserRoutes(Routes& routes, UserStore& users) {
  using http::Params;
  using http::Request;
  using http::ResponseWriter;
  UserStore* u = &users;
  auto send = [](ResponseWriter& w, const std::pair<int, std::string>& a) { WriteJSON(w, a.first, a.second); };
  routes.Add("POST", "/_api/user", [u, send](ResponseWriter& w, Request& r, const Params&) { send(w, u->Create(r.body)); });
  routes.Add("GET", "/_api/user", [u, send](ResponseWriter& w, Request&, const Params&) { send(w, u->List()); });
  routes.Add("GET", "/_api/user/:user",
             [u, send](ResponseWriter& w, Request&, const Params& p) { send(w, u->Get(p.ByName("user"))); });
  routes.Add("PATCH", "/_api/user/:user", [u, send](ResponseWriter& w, Request& r, const Params& p) {
    send(w, u->Update(p.ByName("user"), r.body, false));
  });
  routes.Add("PUT", "/_api/user/:user", [u, send](ResponseWriter& w, Request& r, const Params& p) {
    send(w, u->Update(p.ByName("user"), r.body, true));
  });
  routes.Add("DELETE", "/_api/user/:user",
             [u, send](ResponseWriter& w, Request&, const Params& p) { send(w, u->Remove(p.ByName("user"))); });
  routes.Add("GET", "/_api/user/:user/database", [u, send](ResponseWriter& w, Request& r, const Params& p) {
    send(w, u->AccessList(p.ByName("user"), r.Query("full") == "true", r.Query("configured") == "true"));
  });
  routes.Add("GET", "/_api/user/:user/database/:dbname", [u, send](ResponseWriter& w, Request&, const Params& p) {
    // The empty collection asks for the level of the database itself; the PUT and DELETE routes
    // without :coll do the same.
    send(w, u->Access(p.ByName("user"), p.ByName("dbname"), ""));
  });
  routes.Add("GET", "/_api/user/:user/database/:dbname/:coll", [u, send](ResponseWriter& w, Request&, const Params& p) {
    send(w, u->Access(p.ByName("user"), p.ByName("dbname"), p.ByName("coll")));
  });
  routes.Add("PUT", "/_api/user/:user/database/:dbname", [u, send](ResponseWriter& w, Request& r, const Params& p) {
    send(w, u->Grant(p.ByName("user"), p.ByName("dbname"), "", r.body));
  });
  routes.Add("PUT", "/_api/user/:user/database/:dbname/:coll", [u, send](ResponseWriter& w, Request& r, const Params& p) {
    send(w, u->Grant(p.ByName("user"), p.ByName("dbname"), p.ByName("coll"), r.body));
  });
  routes.Add("DELETE", "/_api/user/:user/database/:dbname", [u, send](ResponseWriter& w, Request&, const Params& p) {
    send(w, u->Revoke(p.ByName("user"), p.ByName("dbname"), ""));
  });
  routes.Add("DELETE", "/_api/user/:user/database/:dbname/:coll", [u, send](ResponseWriter& w, Request&, const Params& p) {
    send(w, u->Revoke(p.ByName("user"), p.ByName("dbname"), p.ByName("coll")));
  });
}

}  // namespace vivodareze::emulator

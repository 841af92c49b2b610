/*
 * Reads and changes one user account over a shared connection. NewUser wraps a record in a handle
 * whose simple getters answer from that record without a request. Access calls turn their target
 * into a route below the user's path, then pass through Send, which names the accepted statuses
 * and where the answer is decoded. Update and Replace share Change, which swaps in the record the
 * server answers with. UserOptionsJSON builds their body and can add a user name.
 */
#include "quorvex/user.h"

#include "platform/json/writer.h"
#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

// The body of an access PUT, for example {"grant":"rw"}.
struct GrantBody {
  Grant grant;
  static constexpr auto Fields() { return record::Table(record::MakeField("grant", &GrantBody::grant)); }
};

struct AccessResponse {
  std::string result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &AccessResponse::result)); }
};

// Only the keys, the database names, are used. The values stay raw JSON, so a grant of any form
// does not fail the decoding.
struct AccessibleResponse {
  std::map<std::string, record::RawJSON> result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &AccessibleResponse::result)); }
};

// Database and collection names of a target; "*" stands for all.
Result<std::pair<std::string, std::string>> DatabaseAndCollectionName(const AccessTarget* target) {
  // Null must be handled first: a dynamic_cast of null also gives null, which would end in the
  // refusal below instead of "*" for both names.
  if (target == nullptr) return std::pair<std::string, std::string>{"*", "*"};
  if (const auto* col = dynamic_cast<const Collection*>(target)) {
    return std::pair<std::string, std::string>{col->Database()->Name(), col->Name()};
  }
  // A database as a collection target stands for all its collections: database "d" gives "d" and
  // "*".
  if (dynamic_cast<const Database*>(target) != nullptr) return std::pair<std::string, std::string>{target->Name(), "*"};
  return Failure(ApplyWithStack(NewInvalidArgumentError("Need Collection or Database or nil")));
}

// Holds the last known record and the connection. Only a successful Update or Replace changes the
// record, so the getters may lag behind the server.
class UserHandle : public User {
 public:
  UserHandle(UserData data, ConnectionPtr conn) : data_(std::move(data)), conn_(std::move(conn)) {}

  std::string Name() const override { return data_.Name; }
  bool IsActive() const override { return data_.Active; }
  bool IsPasswordChangeNeeded() const override { return data_.ChangePassword; }

  Result<void> Extra(const Target& result) override {
    if (data_.Extra.empty()) return Ok();
    auto r = conn_->Unmarshal(RawObject{data_.Extra.text}, result);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

  // Only 202 counts as success, and the local record stays as it was, so Name still answers after
  // a removal.
  Result<void> Remove(const Context& ctx) override { return Send(ctx, "DELETE", RelPath(), nullptr, false, {202}, Target()); }

  Result<void> Update(const Context& ctx, const UserOptions& options) override { return Change(ctx, "PATCH", options); }
  Result<void> Replace(const Context& ctx, const UserOptions& options) override { return Change(ctx, "PUT", options); }

  Result<std::vector<DatabasePtr>> AccessibleDatabases(const Context& ctx) override {
    AccessibleResponse answer;
    auto r = Send(ctx, "GET", JoinPath({RelPath(), "database"}), nullptr, false, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    // Every listed database, whatever its grant.
    std::vector<DatabasePtr> out;
    // The map is ordered, so the databases come out sorted by name. One name that NewDatabase
    // refuses fails the whole call, and the handles made before it are dropped.
    for (const auto& [name, grant] : answer.result) {
      auto db = NewDatabase(name, conn_);
      if (!db) return Failure(ApplyWithStack(db.error()));
      out.push_back(*db);
    }
    return out;
  }

  ValueWithError<Grant> GetDatabaseAccess(const Context& ctx, const Database* db) override {
    return GetAccess(ctx, db, false);
  }
  ValueWithError<Grant> GetCollectionAccess(const Context& ctx, const AccessTarget* target) override {
    return GetAccess(ctx, target, true);
  }

  // A null database reaches AccessPath as a null target and so addresses "*", every database,
  // rather than being refused.
  Result<void> SetDatabaseAccess(const Context& ctx, const Database* db, const Grant& grant) override {
    return SetAccess(ctx, db, false, grant);
  }
  Result<void> SetCollectionAccess(const Context& ctx, const AccessTarget* target, const Grant& grant) override {
    return SetAccess(ctx, target, true, grant);
  }
  Result<void> RemoveDatabaseAccess(const Context& ctx, const Database* db) override {
    return RemoveAccess(ctx, db, false);
  }
  Result<void> RemoveCollectionAccess(const Context& ctx, const AccessTarget* target) override {
    return RemoveAccess(ctx, target, true);
  }
  Result<void> GrantReadWriteAccess(const Context& ctx, const Database* db) override {
    auto r = SetDatabaseAccess(ctx, db, GrantReadWrite);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }
  // Writes the grant "none" with a PUT; RemoveDatabaseAccess instead deletes the entry.
  Result<void> RevokeAccess(const Context& ctx, const Database* db) override {
    auto r = SetDatabaseAccess(ctx, db, GrantNone);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

 private:
  // The name is escaped so that it stays one path segment: "a/b" gives _api/user/a%2Fb.
  std::string RelPath() const { return JoinPath({"_api/user", url::PathEscape(data_.Name)}); }

  Result<std::string> AccessPath(const AccessTarget* target, bool with_collection) {
    auto names = DatabaseAndCollectionName(target);
    if (!names) return Failure(names.error());
    // The wildcard is escaped like any name: a null target gives .../database/%2A, and with a
    // collection .../database/%2A/%2A.
    std::string path = JoinPath({RelPath(), "database", url::PathEscape(names->first)});
    if (with_collection) path = JoinPath({path, url::PathEscape(names->second)});
    return path;
  }

  // One request: body when given, context options when asked, accepted
  // statuses, and the whole answer into target.
  Result<void> Send(const Context& ctx, std::string_view method, const std::string& path, const Body* body,
                    bool options, std::initializer_list<int> accepted, const Target& target) {
    return CallRoute(*conn_, ctx, method, path, body, options, accepted, target);
  }

  // Encodes the options before sending, so options that cannot be encoded cause no request and
  // leave the record alone.
  Result<void> Change(const Context& ctx, std::string_view method, const UserOptions& options) {
    auto text = UserOptionsJSON(options);
    if (!text) return Failure(ApplyWithStack(text.error()));
    Body body = Body::FromJSON(std::move(*text));
    // Starts from defaults rather than from data_, so a member the answer leaves out is reset, not
    // carried over. Later paths use the name from this answer.
    UserData fresh;
    auto r = Send(ctx, method, RelPath(), &body, false, {200}, TargetOf(&fresh));
    if (!r) return r;
    // Only a fully decoded answer replaces the record.
    data_ = std::move(fresh);
    return Ok();
  }

  // The access reads are the only calls here that pass true for options, which lets the context
  // add query values such as configured=true.
  ValueWithError<Grant> GetAccess(const Context& ctx, const AccessTarget* target, bool with_collection) {
    auto path = AccessPath(target, with_collection);
    if (!path) return {GrantNone, path.error()};
    AccessResponse answer;
    auto r = Send(ctx, "GET", *path, nullptr, true, {200}, TargetOf(&answer));
    if (!r) return {GrantNone, r.error()};
    return {Grant(answer.result), Error()};
  }

  Result<void> SetAccess(const Context& ctx, const AccessTarget* target, bool with_collection, const Grant& grant) {
    auto path = AccessPath(target, with_collection);
    if (!path) return Failure(path.error());
    Body body = BodyOf(GrantBody{grant});
    return Send(ctx, "PUT", *path, &body, false, {200}, Target());
  }

  // Unlike Remove, this takes 200 as well as 202.
  Result<void> RemoveAccess(const Context& ctx, const AccessTarget* target, bool with_collection) {
    auto path = AccessPath(target, with_collection);
    if (!path) return Failure(path.error());
    return Send(ctx, "DELETE", *path, nullptr, false, {200, 202}, Target());
  }

  UserData data_;
  ConnectionPtr conn_;
};

}  // namespace

// Checks the name before the connection, so with both missing the name error is the one returned.
// Sends no request.
Result<UserPtr> NewUser(UserData data, ConnectionPtr conn) {
  if (data.Name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("data.Name is empty")));
  if (!conn) return Failure(ApplyWithStack(NewInvalidArgumentError("conn is nil")));
  return UserPtr(std::make_shared<UserHandle>(std::move(data), std::move(conn)));
}

// Leaves out what is not set. Active is optional so that false can be sent apart from "not given",
// while an empty password counts as not given. Password "pw", Active true and name "new" give
// {"passwd":"pw","active":true,"user":"new"}.
Result<std::string> UserOptionsJSON(const UserOptions& options, std::optional<std::string_view> name) {
  json::Writer w;
  w.BeginObject();
  if (!options.Password.empty()) {
    w.Key("passwd");
    w.String(options.Password);
  }
  if (options.Active) {
    w.Key("active");
    w.Bool(*options.Active);
  }
  if (options.Extra) {
    auto extra = options.Extra->JSON();
    if (!extra) return Failure(extra.error());
    w.Key("extra");
    // The extra value is already JSON and goes in unquoted; text the writer refuses fails the
    // whole body.
    if (auto r = w.Raw(*extra); !r) return Failure(r.error());
  }
  if (name) {
    w.Key("user");
    w.String(*name);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace vivodareze::quorvex

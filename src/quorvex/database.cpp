#include "quorvex/database.h"

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

class DatabaseHandle : public Database {
 public:
  DatabaseHandle(std::string name, ConnectionPtr conn) : name_(std::move(name)), conn_(std::move(conn)) {}
  std::string Name() const override { return name_; }
  ConnectionPtr Connection() const override { return conn_; }

  Result<DatabaseInfo> Info(const Context& ctx) override {
    DatabaseInfo info;
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/database/current"}), true, {200}, "result", TargetOf(&info));
    if (!r) return Failure(r.error());
    return info;
  }

  Result<quorvex::EngineInfo> EngineInfo(const Context& ctx) override {
    auto req = conn_->NewRequest("GET", JoinPath({RelPath(), "_api/engine"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200, 404}); !r) return Failure(ApplyWithStack(r.error()));
    quorvex::EngineInfo info;
    if ((*resp)->StatusCode() == 404) {
      info.Type = EngineType("mmfiles");
      return info;
    }
    if (auto r = (*resp)->ParseBody("", TargetOf(&info)); !r) return Failure(ApplyWithStack(r.error()));
    return info;
  }

  Result<void> Remove(const Context& ctx) override {
    return Call(ctx, "DELETE", JoinPath({"_db/_system/_api/database", EscapeName(name_)}), false, {200}, "", Target());
  }

 private:
  std::string RelPath() const { return JoinPath({"_db", EscapeName(name_)}); }

  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path, bool options,
                    std::initializer_list<int> accepted, std::string_view field, const Target& target) {
    auto req = conn_->NewRequest(method, path);
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (options) ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus(accepted); !r) return Failure(ApplyWithStack(r.error()));
    if (target.empty()) return Ok();
    if (auto r = (*resp)->ParseBody(field, target); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

  std::string name_;
  ConnectionPtr conn_;
};

class CollectionHandle : public Collection {
 public:
  CollectionHandle(std::string name, DatabasePtr db) : name_(std::move(name)), db_(std::move(db)) {}
  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

 private:
  std::string name_;
  DatabasePtr db_;
};

}  // namespace

Result<DatabasePtr> NewDatabase(std::string name, ConnectionPtr conn) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!conn) return Failure(ApplyWithStack(NewInvalidArgumentError("conn is nil")));
  return DatabasePtr(std::make_shared<DatabaseHandle>(std::move(name), std::move(conn)));
}

Result<CollectionPtr> NewCollection(std::string name, DatabasePtr db) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!db) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
  return CollectionPtr(std::make_shared<CollectionHandle>(std::move(name), std::move(db)));
}

}  // namespace vivodareze::quorvex

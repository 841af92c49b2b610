// Database and collection handles: names over the client's connection.
// Handles cache nothing of the server and never change after they are made.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "platform/record/fields.h"
#include "quorvex/connection.h"
#include "quorvex/content_type.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

// What access grants are given on: a database, a collection, or (null) all.
class AccessTarget {
 public:
  virtual ~AccessTarget() = default;
  virtual std::string Name() const = 0;
};

struct DatabaseSharding : record::TextType {
  using TextType::TextType;
};
struct DatabaseReplicationVersion : record::TextType {
  using TextType::TextType;
};

struct DatabaseInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  bool IsSystem = false;
  int64_t ReplicationFactor = 0;
  int64_t WriteConcern = 0;
  DatabaseSharding Sharding;
  DatabaseReplicationVersion ReplicationVersion;
  static constexpr auto Fields() {
    using R = DatabaseInfo;
    return std::tuple{record::MakeField("id", &R::ID, record::kOmitEmpty),
                      record::MakeField("name", &R::Name, record::kOmitEmpty),
                      record::MakeField("path", &R::Path, record::kOmitEmpty),
                      record::MakeField("isSystem", &R::IsSystem, record::kOmitEmpty),
                      record::MakeField("replicationFactor", &R::ReplicationFactor, record::kOmitEmpty),
                      record::MakeField("writeConcern", &R::WriteConcern, record::kOmitEmpty),
                      record::MakeField("sharding", &R::Sharding, record::kOmitEmpty),
                      record::MakeField("replicationVersion", &R::ReplicationVersion, record::kOmitEmpty)};
  }
};

struct EngineInfo {
  EngineType Type;
  std::map<std::string, record::RawJSON> Supports;
  static constexpr auto Fields() {
    using R = EngineInfo;
    return std::tuple{record::MakeField("name", &R::Type),
                      record::MakeField("supports", &R::Supports, record::kOmitEmpty)};
  }
};

class Database : public AccessTarget {
 public:
  // The properties of the database (the answer's "result").
  virtual Result<DatabaseInfo> Info(const Context& ctx) = 0;
  // The storage engine; a server without the engine route runs "mmfiles".
  virtual Result<quorvex::EngineInfo> EngineInfo(const Context& ctx) = 0;
  // Drops the database.
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual ConnectionPtr Connection() const = 0;
};
using DatabasePtr = std::shared_ptr<Database>;

// "name is empty" / "conn is nil".
Result<DatabasePtr> NewDatabase(std::string name, ConnectionPtr conn);

class Collection : public AccessTarget {
 public:
  virtual DatabasePtr Database() const = 0;
};
using CollectionPtr = std::shared_ptr<Collection>;

// "name is empty" / "db is nil".
Result<CollectionPtr> NewCollection(std::string name, DatabasePtr db);

}  // namespace vivodareze::quorvex

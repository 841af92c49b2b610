// What the send-shard state machine reads of the shard's leader DB server:
// the database's existence, the replication interface (batches, key
// exchanges, keys and documents), and the shard's globally unique ID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/replication.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {
class Client;
}

namespace vivodareze::tasks::shard {

class ShardLeader {
 public:
  virtual ~ShardLeader() = default;
  // Fails (testable with IsDatabaseNotFound) when the database is not there.
  virtual Result<void> OpenDatabase(const Context& ctx, const std::string& database) = 0;
  virtual std::shared_ptr<sorveldb::Replication> Replication() = 0;
  // The name and globally unique ID that the properties of the collection or
  // shard `name` report. Fails with "could not fetch database: <db>", "could
  // not fetch collection: <name>" or "could not fetch properties for
  // collection: <name>" in front of the cause.
  struct CollectionIdentity {
    std::string Name;
    std::string GloballyUniqueID;
  };
  virtual Result<CollectionIdentity> CollectionProperties(const Context& ctx, const std::string& database,
                                                          const std::string& name) = 0;
  // The endpoints of the leader's connection (for the log).
  virtual std::vector<std::string> Endpoints() const = 0;
};

// The leader reached through its DB-server client.
std::shared_ptr<ShardLeader> NewClientShardLeader(std::shared_ptr<sorveldb::Client> client);

}  // namespace vivodareze::tasks::shard

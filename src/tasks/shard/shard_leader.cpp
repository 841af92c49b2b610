/*
 * Answers questions about a shard's leader by passing each call to one shared DB-server client:
 * its v2 interface serves the database, property and endpoint lookups, while replication comes
 * from the client itself.
 */
#include "tasks/shard/shard_leader.h"

#include "pkg/sorveldb/client.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::tasks::shard {
namespace {

class ClientShardLeader final : public ShardLeader {
 public:
  explicit ClientShardLeader(std::shared_ptr<sorveldb::Client> client) : client_(std::move(client)) {}

  Result<void> OpenDatabase(const Context& ctx, const std::string& database) override {
    auto db = client_->ClientV2()->Database(ctx, database);
    // The handle is dropped, as only the lookup's success counts; the error goes back without
    // added text.
    if (!db) return Failure(db.error());
    return Ok();
  }

  std::shared_ptr<sorveldb::Replication> Replication() override { return client_->Replication(); }

  Result<CollectionIdentity> CollectionProperties(const Context& ctx, const std::string& database,
                                                  const std::string& name) override {
    auto db = client_->ClientV2()->Database(ctx, database);
    if (!db) return Failure(Wrapf(db.error(), "could not fetch database: {}", database));
    auto col = (*db)->Collection(ctx, name);
    // Each of the three lookups needs the one before it and names itself on failure: for shard
    // "s12" this one gives "could not fetch collection: s12".
    if (!col) return Failure(Wrapf(col.error(), "could not fetch collection: {}", name));
    auto props = (*col)->Properties(ctx);
    if (!props) return Failure(Wrapf(props.error(), "could not fetch properties for collection: {}", name));
    return CollectionIdentity{props->Extended.Info.Name, props->Extended.Info.GloballyUniqueId};
  }

  std::vector<std::string> Endpoints() const override {
    auto v2 = client_->ClientV2();
    // Without a connection the list is empty, not an error.
    if (!v2 || !v2->Connection()) return {};
    auto endpoint = v2->Connection()->GetEndpoint();
    return endpoint ? endpoint->List() : std::vector<std::string>{};
  }

 private:
  std::shared_ptr<sorveldb::Client> client_;
};

}  // namespace

std::shared_ptr<ShardLeader> NewClientShardLeader(std::shared_ptr<sorveldb::Client> client) {
  // A null client gives a null leader, so the methods use client_ unchecked.
  if (!client) return nullptr;
  return std::make_shared<ClientShardLeader>(std::move(client));
}

}  // namespace vivodareze::tasks::shard

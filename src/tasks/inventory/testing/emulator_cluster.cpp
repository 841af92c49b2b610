/*
 * Runs an emulated cluster and presents it to the inventory tasks as their local cluster. Start
 * brings up the emulator, connects a real client to its coordinators and wraps that client in a
 * recorder, which forwards calls and keeps a copy of the index definitions passing through.
 * Inventory reads go through the same wrapped client. The replication limit and the plan-version
 * signal are not asked of the emulator: the first is the DB server count given to Start, the
 * second is fired by the test.
 */
#include "pkg/sorveldb/client_config.h"
#include "platform/prom/model.h"
#include "quorvex/v2/sorveldb/client.h"
#include "tasks/inventory/testing/emulator_cluster.h"

namespace vivodareze::tasks::inventory::testing {
namespace {

// The secret has to equal the jwt_secret given to the emulator in Start, or the client's tokens
// would not match it. Setting another one is ignored, so the two cannot drift apart.
class Credentials final : public sorveldb::ClientAuthProvider {
 public:
  std::string GetJWTSecret() const override { return "inventory-secret"; }
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return "root"; }
  void SetJWTSecret(std::string) override {}
};

}  // namespace

// Hands every call to the real client and notes the ensured indexes.
class EmulatorCluster::RecordingClient final : public sorveldb::Client {
 public:
  explicit RecordingClient(std::shared_ptr<sorveldb::Client> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<quorvex::agency::Agency> Agency() const override { return inner_->Agency(); }
  // Hands out the inner client itself, so an index created directly through it is not recorded;
  // only calls to EnsureIndex are.
  std::shared_ptr<::vivodareze::quorvex::v2::sorveldb::Client> ClientV2() const override { return inner_->ClientV2(); }
  std::shared_ptr<quorvex::Client> ClientV1() const override { return inner_->ClientV1(); }
  Result<sorveldb::CollectionStatistics> GetCollectionStatistics(const Context& ctx, const std::string& database,
                                                                      const std::string& collection) override {
    return inner_->GetCollectionStatistics(ctx, database, collection);
  }
  Result<bool> CreateView(const Context& ctx, sorveldb::V2Database& db,
                          const sorveldb::InventoryView& view) override {
    return inner_->CreateView(ctx, db, view);
  }
  Result<sorveldb::DatabaseInventory> DatabaseInventory(const Context& ctx, const std::string& database) override {
    return inner_->DatabaseInventory(ctx, database);
  }
  Result<bool> EnsureAnalyzer(const Context& ctx, sorveldb::V2Database& db,
                              const std::string& definition) override {
    return inner_->EnsureAnalyzer(ctx, db, definition);
  }
  Result<bool> EnsureIndex(const Context& ctx, sorveldb::V2Database& db, const std::string& collection,
                           const sorveldb::InventoryIndex& index) override {
    {
      // The lock covers the list alone and is released before the call goes on, so concurrent
      // calls do not wait for each other's requests. Noting the definition first means that it is
      // listed even when the call then fails.
      std::lock_guard lock(mu_);
      ensured_.push_back(index.object().ToJSON());
    }
    return inner_->EnsureIndex(ctx, db, collection, index);
  }
  Result<std::string> GetChecksumViewSynchronization(const Context& ctx, const std::string& database,
                                                     const std::string& view) override {
    return inner_->GetChecksumViewSynchronization(ctx, database, view);
  }
  Result<sorveldb::MetricFamilies> Metrics(const Context& ctx, const std::string& server_id) override {
    return inner_->Metrics(ctx, server_id);
  }
  Result<void> ReloadAuthentication(const Context& ctx) override { return inner_->ReloadAuthentication(ctx); }
  std::shared_ptr<sorveldb::Replication> Replication() const override { return inner_->Replication(); }
  ValueWithError<sorveldb::ServerOptions> GetServerOptions(const Context& ctx) override {
    return inner_->GetServerOptions(ctx);
  }
  Result<void> SetViewProperties(const Context& ctx, sorveldb::V2Database& db,
                                 const sorveldb::InventoryView& view) override {
    return inner_->SetViewProperties(ctx, db, view);
  }

  // Returns a copy made under the lock, so a caller can go through it while further indexes are
  // being ensured.
  std::vector<std::string> Ensured() const {
    std::lock_guard lock(mu_);
    return ensured_;
  }

 private:
  std::shared_ptr<sorveldb::Client> inner_;
  // Mutable so that the const Ensured can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> ensured_;
};

// The emulator has to be running before the client is configured, because its coordinator
// endpoints are known only then. A failure of either step is returned as the error, and no cluster
// object is handed out.
Result<std::shared_ptr<EmulatorCluster>> EmulatorCluster::Start(int dbservers, int min_replication_factor) {
  emulator::EmulatorOptions options;
  options.agents = 1;
  options.coordinators = 1;
  options.dbservers = dbservers;
  options.jwt_secret = "inventory-secret";
  options.data.min_replication_factor = min_replication_factor;
  auto started = emulator::Cluster::Start(options);
  if (!started) return Failure(started.error());
  auto c = std::make_shared<EmulatorCluster>();
  c->emulator_ = std::move(*started);
  c->dbservers_ = dbservers;
  sorveldb::ClientConfig config;
  config.Auth = std::make_shared<Credentials>();
  config.Endpoints = c->emulator_->endpoints().coordinators;
  auto client = sorveldb::InitSorvelDBClient(config);
  if (!client) return Failure(client.error());
  // The same object is kept under two types: client_ is what the tasks get through the interface,
  // recorder_ gives access to Ensured.
  c->recorder_ = std::make_shared<RecordingClient>(*client);
  c->client_ = c->recorder_;
  return c;
}

Result<sorveldb::DatabaseInventory> EmulatorCluster::GetDatabaseInventory(const Context& ctx,
                                                                         const std::string& database) {
  return client_->DatabaseInventory(ctx, database);
}

// Each DB server can hold one copy of a shard, so the server count is the limit: a cluster started
// with 2 servers reports 2. It sends no request and does not fail.
Result<int> EmulatorCluster::MaxReplicationFactor(const Context&) { return dbservers_; }

Event EmulatorCluster::PlanVersionChange() {
  std::lock_guard lock(plan_mu_);
  return plan_changed_;
}

// The new event is put in place before the old one fires, so whoever is woken and asks for the
// next signal gets one that has not fired yet. Firing happens outside the lock, so
// PlanVersionChange can be called in response without blocking on it.
void EmulatorCluster::FirePlanVersionChange() {
  Event fired;
  {
    std::lock_guard lock(plan_mu_);
    fired = plan_changed_;
    plan_changed_ = Event();
  }
  fired.Fire();
}

std::vector<std::string> EmulatorCluster::EnsuredIndexes() const { return recorder_->Ensured(); }

}  // namespace vivodareze::tasks::inventory::testing

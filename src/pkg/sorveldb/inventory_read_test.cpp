// Inventories read from the cluster emulator.
#include "pkg/sorveldb/inventory_read.h"

#include <set>

#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/client_config.h"
#include "pkg/sorveldb/errors.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {
namespace {

class InventoryReadCredentials final : public sorveldb::ClientAuthProvider {
 public:
  // Has to equal the jwt_secret the emulator is started with below.
  std::string GetJWTSecret() const override { return "secret"; }
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return "root"; }
  // A new secret is dropped, so the provider keeps handing out the one the emulator was started
  // with.
  void SetJWTSecret(std::string) override {}
};

TEST(InventoryRead, ModeInventoriesAndIteration) {
  emulator::EmulatorOptions options;
  options.jwt_secret = "secret";
  auto cluster = emulator::Cluster::Start(options);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
  sorveldb::ClientConfig config;
  config.Auth = std::make_shared<InventoryReadCredentials>();
  // Only coordinators are listed, which is why the mode found below has to be full.
  config.Endpoints = (*cluster)->endpoints().coordinators;
  auto client = sorveldb::InitSorvelDBClient(config);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  Context ctx = Context::Background();

  auto mode = GetClusterMode(ctx, **client);
  ASSERT_TRUE(mode.has_value()) << mode.error().Text();
  EXPECT_EQ(*mode, kClusterModeFull);

  for (const char* name : {"one", "two"}) {
    auto db = (*client)->ClientV2()->CreateDatabase(ctx, name, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
  }
  auto db = (*client)->ClientV2()->Database(ctx, "one");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->CreateCollection(ctx, "docs", nullptr).has_value());

  auto inv = GetDatabaseInventory(ctx, **client, *mode, "one");
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  EXPECT_NE(inv->CollectionByName("docs"), nullptr);

  // The database exists, so the refusal comes from the mode alone. The wrapped error must still be
  // recognized as a failed precondition, with the mode message at the front of its text.
  auto unknown = GetDatabaseInventory(ctx, **client, kClusterModeUnknown, "one");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(sorveldb::IsPreconditionFailed(unknown.error()));
  EXPECT_TRUE(unknown.error().Text().starts_with("Unknown cluster mode")) << unknown.error().Text();

  std::set<std::string> seen;
  auto all = IterateDatabasesInventories(ctx, **client, *mode, [&](const std::string& name, const DatabaseInventory&) {
    // insert reports false for a name already in the set, so a database visited twice fails here.
    // The set needs no lock of its own, because IterateDatabasesInventories holds a mutex around
    // each visitor call.
    EXPECT_TRUE(seen.insert(name).second);
  });
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // The test creates only "one" and "two"; "_system" comes with the cluster and is iterated like
  // the others.
  EXPECT_TRUE(seen.contains("_system") && seen.contains("one") && seen.contains("two"));

  // Here the mode is valid, so the failure has to come from the client's own request for a
  // database that does not exist.
  auto missing = GetDatabaseInventory(ctx, **client, *mode, "nope");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace vivodareze::sorveldb

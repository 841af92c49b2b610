/*
 * Drives the replication calls against a scripted connection: each test pushes a reply, makes a
 * call, then inspects the request recorded in sent. Replies must be pushed before the call that
 * uses them, and the indexes into sent follow the order of the calls.
 */
#include "quorvex/replication.h"

#include <gtest/gtest.h>

#include "quorvex/client.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// Follows one batch from creation through extension to a failed delete, then creates a second one
// to check a fractional time to live.
TEST(ReplicationTest, BatchLifecycle) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto client = *NewClient({.Connection = conn});
  auto db = *NewDatabase("my db", conn);
  auto repl = client->Replication();

  // The reply has no "lastTick", which is why the tick is expected to be empty below.
  conn->Push({200, R"({"id":"b7"})"});
  auto batch = repl->CreateBatch(Context::Background(), *db, -5, std::chrono::seconds(300));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->BatchID(), "b7");
  EXPECT_EQ((*batch)->LastTick().value, "");
  EXPECT_EQ(conn->sent[0].Path(), "_db/my%20db/_api/replication/batch");
  EXPECT_EQ(conn->sent[0].query["serverId"], "-5");
  EXPECT_EQ(*conn->sent[0].bodies_[0].JSON(), R"({"ttl":300})");

  conn->Push({204, "{}"});
  // 2500 ms is 2.5 seconds, and Extend drops the fraction, so the body carries 2.
  ASSERT_TRUE((*batch)->Extend(Context::Background(), std::chrono::milliseconds(2500)).has_value());
  EXPECT_EQ(conn->sent[1].Method(), "PUT");
  EXPECT_EQ(conn->sent[1].Path(), "_db/my%20db/_api/replication/batch/b7");
  EXPECT_EQ(conn->sent[1].query["serverId"], "-5");
  EXPECT_EQ(*conn->sent[1].bodies_[0].JSON(), R"({"ttl":2})");

  // A failed delete still closes the batch: exactly one delete is sent.
  conn->Push({500, "{}"});
  EXPECT_FALSE((*batch)->Delete(Context::Background()).has_value());
  auto again = (*batch)->Delete(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrBatchClosed));
  EXPECT_EQ(again.error().Text(), "Batch already closed");
  EXPECT_TRUE(Is((*batch)->Extend(Context::Background(), std::chrono::seconds(1)).error(), ErrBatchClosed));
  // The three requests are the create, the extend and the failed delete. The second Delete and the
  // late Extend were refused before reaching the connection.
  EXPECT_EQ(conn->sent.size(), 3u);

  conn->Push({200, "{}"});
  ASSERT_TRUE(repl->CreateBatch(Context::Background(), *db, 1, std::chrono::milliseconds(1500)).has_value());
  // Creation keeps the fraction that Extend drops.
  EXPECT_EQ(*conn->sent.back().bodies_[0].JSON(), R"({"ttl":1.5})");
}

// The inventory call has no batch or server arguments, so the query must come from the context
// alone: empty without options, both parameters with them.
TEST(ReplicationTest, InventoryTakesTheRequestOptions) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  auto repl = NewReplication(conn);
  conn->Push({200, R"({"collections":[{"parameters":{"name":"c"}}],"views":[],"state":{},"tick":"123"})"});
  auto inv = repl->GetDatabaseInventory(Context::Background(), *db);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->Tick, "123");
  EXPECT_TRUE(inv->CollectionByName("c").second);
  EXPECT_TRUE(conn->sent[0].query.empty());

  Context ctx = WithOption(WithOption(Context::Background(), kKeyBatchID, std::string("b7")), kKeyDBServerID,
                           std::string("PRMR-1"));
  // A 404 fails the call, yet the request is still recorded, so its query can be checked.
  conn->Push({404, "{}"});
  EXPECT_FALSE(repl->GetDatabaseInventory(ctx, *db).has_value());
  EXPECT_EQ(conn->sent[1].query, (std::map<std::string, std::string>{{"DBserver", "PRMR-1"}, {"batchId", "b7"}}));
}

}  // namespace
}  // namespace vivodareze::quorvex

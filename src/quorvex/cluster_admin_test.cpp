/*
 * Checks the requests that the cluster calls send and how they treat the answers, without a
 * network. Each test pushes one scripted answer per expected request, makes the call, and then
 * inspects the recorded request in the connection's sent list. That list grows over the whole
 * test, so its indexes follow the order of the calls. Answers must be pushed before the call that
 * consumes them.
 */
#include "quorvex/cluster_admin.h"

#include <gtest/gtest.h>

#include "quorvex/client.h"
#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

TEST(ClusterAdminTest, MoveShardAcceptsOnly202) {
  auto conn = std::make_shared<ScriptedConnection>();
  // The slash in the name shows that the request body carries it unescaped. Creating the database
  // and the collection sends nothing, which is why the move is sent[0] below.
  auto db = *NewDatabase("my/db", conn);
  auto col = *NewCollection("col", db);
  auto cluster = NewCluster(conn);
  // The context stores the address of this string, so it has to outlive the calls that use the
  // context.
  std::string job;
  Context ctx = WithOption(Context::Background(), kKeyJobIDResponse, &job);

  conn->Push({202, R"({"id":"j1"})"});
  ASSERT_TRUE(cluster->MoveShard(ctx, *col, "s1", "PRMR-a", "PRMR-b").has_value());
  EXPECT_EQ(job, "j1");
  EXPECT_EQ(conn->sent[0].Method(), "POST");
  EXPECT_EQ(conn->sent[0].Path(), "_admin/cluster/moveShard");
  EXPECT_EQ(*conn->sent[0].bodies_[0].JSON(),
            R"({"database":"my/db","collection":"col","shard":"s1","fromServer":"PRMR-a","toServer":"PRMR-b"})");

  // A 200 means the move was not started: an error, and no job id.
  job.clear();
  conn->Push({200, R"({"id":"j2"})"});
  auto r = cluster->MoveShard(ctx, *col, "s1", "PRMR-a", "PRMR-b");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Unexpected status code 200"), std::string::npos);
  EXPECT_EQ(job, "");
}

TEST(ClusterAdminTest, JobCalls) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto cluster = NewCluster(conn);
  std::string job;
  Context ctx = WithOption(Context::Background(), kKeyJobIDResponse, &job);

  // The same kind of answer that fails a shard move is a success here: cleaning out a server
  // accepts 200 as well as 202.
  conn->Push({200, R"({"id":"c1"})"});
  ASSERT_TRUE(cluster->CleanOutServer(ctx, "PRMR-x").has_value());
  EXPECT_EQ(job, "c1");
  EXPECT_EQ(conn->sent[0].Path(), "_admin/cluster/cleanOutServer");
  EXPECT_EQ(*conn->sent[0].bodies_[0].JSON(), R"({"server":"PRMR-x"})");

  // Replaces the "c1" stored by the previous call, as both share one context and one slot.
  conn->Push({202, R"({"id":"r1"})"});
  ASSERT_TRUE(cluster->ResignServer(ctx, "PRMR-y").has_value());
  EXPECT_EQ(job, "r1");
  EXPECT_EQ(conn->sent[1].Path(), "_admin/cluster/resignLeadership");

  // The job answer is read even when nobody asked for the id.
  conn->Push({202, "[1,2]"});
  EXPECT_FALSE(cluster->CleanOutServer(Context::Background(), "PRMR-x").has_value());

  // This body is not even JSON; success proves that removing a server looks at the status alone.
  conn->Push({202, "not read"});
  ASSERT_TRUE(cluster->RemoveServer(Context::Background(), "PRMR-z").has_value());
  EXPECT_EQ(conn->sent.back().Path(), "_admin/cluster/removeServer");
  // The quotes are part of the expected body, which is a plain JSON string and not an object.
  EXPECT_EQ(*conn->sent.back().bodies_[0].JSON(), R"("PRMR-z")");
  conn->Push({404, "{}"});
  EXPECT_FALSE(cluster->RemoveServer(Context::Background(), "PRMR-z").has_value());
}

TEST(ClusterAdminTest, HealthInventoryAndCleanedOut) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto cluster = NewCluster(conn);

  // The health record mixes spellings, with "ClusterId" read into ID, so this answer also pins
  // down the member names.
  conn->Push({200, R"({"ClusterId":"cid","Health":{"PRMR-1":{"Endpoint":"tcp://a:1","Role":"DBServer",)"
                   R"("Status":"GOOD","CanBeDeleted":false,"LastHeartbeatAcked":"2024-01-02T03:04:05Z","Leading":true}}})"});
  auto health = cluster->Health(Context::Background());
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->ID, "cid");
  EXPECT_EQ(health->Health.at("PRMR-1").Status.value, "GOOD");
  // Leading is optional, so the comparison asks for a value that is present and true, not merely
  // for a default.
  EXPECT_EQ(health->Health.at("PRMR-1").Leading, std::optional<bool>(true));
  EXPECT_EQ(conn->sent[0].Path(), "_admin/cluster/health");

  // A space and a slash in the name exercise the path escaping: they have to come out as %20 and
  // %2F.
  auto db = *NewDatabase("a b/c", conn);
  // The state "unused" is a text where a record could stand; the inventory has to accept it.
  conn->Push({200, R"({"collections":[{"parameters":{"name":"c","replicationFactor":3},"isReady":true}],"state":"unused"})"});
  auto inv = cluster->DatabaseInventory(Context::Background(), *db);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(conn->sent[1].Path(), "_db/a%20b%2Fc/_api/replication/clusterInventory");
  EXPECT_EQ(inv->Collections.at(0).Parameters.ReplicationFactor, 3);
  // Holds because the single collection in the answer reports isReady as true.
  EXPECT_TRUE(inv->IsReady());
  conn->Push({500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})"});
  EXPECT_FALSE(cluster->DatabaseInventory(Context::Background(), *db).has_value());

  conn->Push({200, R"({"numberOfDBServers":3,"cleanedServers":["PRMR-1","PRMR-2"]})"});
  auto listed = cluster->IsCleanedOut(Context::Background(), "PRMR-2");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(*listed);
  conn->Push({200, R"({"cleanedServers":["PRMR-1"]})"});
  // Differs from the listed "PRMR-1" only in case, and has to count as a different server.
  auto other_case = cluster->IsCleanedOut(Context::Background(), "prmr-1");
  ASSERT_TRUE(other_case.has_value());
  EXPECT_FALSE(*other_case);
  EXPECT_EQ(conn->sent.back().Path(), "_admin/cluster/numberOfServers");
  // A failed query comes back as an error, so it cannot be mistaken for "not cleaned out".
  conn->Push({503, "{}"});
  EXPECT_FALSE(cluster->IsCleanedOut(Context::Background(), "PRMR-1").has_value());
}

// The client asks the server for its role before it hands out a cluster. The second call needs its
// own role answer and succeeds, so the earlier SINGLE result was not kept.
TEST(ClusterAdminTest, ClientRefusesSingleServers) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto client = *NewClient({.Connection = conn});
  conn->Push({200, R"({"role":"SINGLE","mode":"default"})"});
  auto single = client->Cluster(Context::Background());
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().Text(), "Cluster expected, found SINGLE server");
  conn->Push({200, R"({"role":"COORDINATOR","mode":"default"})"});
  EXPECT_TRUE(client->Cluster(Context::Background()).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex

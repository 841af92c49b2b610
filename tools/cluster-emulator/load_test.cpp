/*
 * Runs the load against an emulated cluster in the same process and compares its statistics with
 * the documents the shards hold. The fixture starts a new cluster for each test, so the counts
 * begin at zero. The tests cover an undisturbed load, a second load with other keys, a load with
 * one DB server down, and collections that stop the load before it starts.
 */
#include "cluster-emulator/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "pkg/jwt/jwt.h"

namespace vivodareze::emulator {
namespace {

using ::testing::HasSubstr;

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Cluster::Start({.agents = 1, .coordinators = 2, .dbservers = 2});
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    o_.endpoints = cluster_->endpoints().coordinators;
    o_.collections = {"a", "b"};
    // No pacing, so the request limit alone ends the load and the test does not wait on a clock.
    o_.rate = 0;
    o_.batch = 10;
    o_.authorization = *jwt::CreateSorveldJwtAuthorizationHeader(cluster_->jwt_secret());
    o_.max_requests = 40;
  }

  // Adds up the documents in all shards of the loaded collections, independently of what the load
  // counted.
  uint64_t Stored() {
    uint64_t stored = 0;
    for (const auto& c : o_.collections) {
      for (const auto& s : cluster_->data().ShardsOf("_system", c)) stored += cluster_->data().GetShard(s)->docs.size();
    }
    return stored;
  }

  std::unique_ptr<Cluster> cluster_;
  LoadOptions o_;
};

TEST_F(Load, WritesReplacesAndRemovesAndTheCountsAddUp) {
  auto stats = RunLoad(Context::Background(), o_, nullptr);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->failed, 0u);
  EXPECT_EQ(stats->failed_requests, 0u);
  EXPECT_EQ(stats->first_error, "");
  EXPECT_GT(stats->inserted, 0u);
  EXPECT_GT(stats->replaced, 0u);
  EXPECT_GT(stats->removed, 0u);
  // 40 requests of 10 documents. Each collection gets 20 batches, two turns of the default mix: 12
  // inserts, 6 replaces and 2 removes. Over both collections that makes 240 inserted, 120 replaced
  // and 40 removed, which leaves 200 stored.
  EXPECT_EQ(stats->documents(), 400u);
  EXPECT_EQ(Stored(), stats->inserted - stats->removed);
}

TEST_F(Load, ASecondLoadWithAnotherKeyPrefixAddsToTheFirst) {
  auto first = RunLoad(Context::Background(), o_, nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  // Each run numbers its keys from 0 again, so the prefix is what keeps the second load's
  // documents apart from the first's.
  o_.key_prefix = "again-";
  auto second = RunLoad(Context::Background(), o_, nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->failed, 0u) << second->first_error;
  EXPECT_EQ(Stored(), first->inserted - first->removed + second->inserted - second->removed);
  size_t again = 0;
  for (const auto& s : cluster_->data().ShardsOf("_system", "a")) {
    auto shard = cluster_->data().GetShard(s);
    for (const auto& [key, _] : shard->docs) again += key.starts_with("again-");
  }
  EXPECT_GT(again, 0u);
}

TEST_F(Load, DocumentsRefusedInAnAcceptedAnswerCountAsFailedAndTheTotalsMatchTheCluster) {
  // Three shards per collection, led in turn by the two DB servers: the
  // killed one leads shards of both, and with one copy nobody takes over.
  std::string killed;
  for (const auto& s : cluster_->servers()) {
    if (s.role == Role::kDBServer) killed = s.id;
  }
  ASSERT_TRUE(cluster_->Kill(killed));
  // 30 batches per collection, three turns of the mix, so replaces and removes also run over
  // ranges with holes from failed inserts.
  o_.max_requests = 60;
  auto stats = RunLoad(Context::Background(), o_, nullptr);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_GT(stats->failed, 0u);
  EXPECT_EQ(stats->failed_requests, 0u) << "the answers were accepted; only documents failed";
  EXPECT_GT(stats->inserted, 0u);
  EXPECT_GT(stats->replaced, 0u);
  EXPECT_GT(stats->removed, 0u);
  EXPECT_THAT(stats->first_error, HasSubstr("the shard's leader is not available (error 1496)"));
  ASSERT_TRUE(cluster_->Restart(killed));
  // Holds only if replaces that fill a hole are counted as inserted and failed removes are not
  // counted as removed.
  EXPECT_EQ(Stored(), stats->inserted - stats->removed);
}

TEST_F(Load, ARefusedCollectionOrAMissingOneStopsTheLoadAndSaysWhy) {
  o_.create = false;
  auto missing = RunLoad(Context::Background(), o_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("collection a not found in database _system"));
  EXPECT_THAT(missing.error().Text(), HasSubstr("--no-create"));

  o_.create = true;
  o_.collections = {"bad/name"};
  auto refused = RunLoad(Context::Background(), o_, nullptr);
  // The status is neither 200 nor 409, so the collection check ends the run before any document is
  // sent.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("creating collection bad/name: status 400"));
}

}  // namespace
}  // namespace vivodareze::emulator

#include "cluster-emulator/load.h"

#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "pkg/jwt/jwt.h"

namespace vivodareze::emulator {
namespace {

TEST(Load, WritesReplacesAndRemovesAndTheCountsAddUp) {
  auto cluster = Cluster::Start({.agents = 1, .coordinators = 2, .dbservers = 2});
  ASSERT_TRUE(cluster);
  LoadOptions o;
  o.endpoints = (*cluster)->endpoints().coordinators;
  o.collections = {"a", "b"};
  o.rate = 0;
  o.batch = 10;
  o.authorization = *jwt::CreateSorveldJwtAuthorizationHeader((*cluster)->jwt_secret());
  o.max_requests = 40;
  auto stats = RunLoad(Context::Background(), o, nullptr);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->failed_requests, 0u);
  EXPECT_GT(stats->inserted, 0u);
  EXPECT_GT(stats->replaced, 0u);
  EXPECT_GT(stats->removed, 0u);
  EXPECT_EQ(stats->documents(), 400u);
  uint64_t stored = 0;
  for (const char* c : {"a", "b"}) {
    for (const auto& s : (*cluster)->data().ShardsOf("_system", c)) stored += (*cluster)->data().GetShard(s)->docs.size();
  }
  EXPECT_EQ(stored, stats->inserted - stats->removed);
}

}  // namespace
}  // namespace vivodareze::emulator

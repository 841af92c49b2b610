/*
 * Checks the mapping from a source definition to creation properties as JSON text in and JSON text
 * out. Each case passes through the real inventory reader, CreationProperties and the JSON writer,
 * so a change in any of the three can alter the result.
 */
#include "tasks/inventory/collection_properties.h"

#include <gtest/gtest.h>

#include "platform/json/binding.h"

namespace vivodareze::tasks::inventory {
namespace {

// Wraps the parameters in an inventory of one collection. A failure at any step yields an empty
// string, which matches no case's expected text.
std::string Created(std::string_view parameters) {
  auto inv = sorveldb::ReadDatabaseInventory(std::string(R"({"collections":[{"parameters":)") + std::string(parameters) +
                                           "}]}");
  EXPECT_TRUE(inv.has_value()) << inv.error().Text();
  // EXPECT_TRUE doesn't end the function, so this return keeps the failed result from being
  // dereferenced below.
  if (!inv) return "";
  auto props = CreationProperties(inv->Collections[0].Parameters);
  EXPECT_TRUE(props.has_value()) << props.error().Text();
  if (!props) return "";
  auto text = json::Write(*props);
  return text.value_or("");
}

TEST(CreationProperties, WhatASourceDefinitionPassesToTheTarget) {
  // Expected texts are compared as strings, so field order and omitted fields count. In the last
  // case computeOn comes out before overwrite although the input has them the other way round.
  // doCompact is written even when false, which is why it appears in cases that never set it,
  // while other unset fields are left out. The follower case supplies 3 shards and factor 2 to
  // show that both are dropped.
  struct Case {
    const char* name;
    const char* parameters;
    const char* created;
  } cases[] = {
      {"a plain collection keeps its shards and copies; key options and cache stay the target's",
       R"({"name":"c","type":2,"numberOfShards":3,"replicationFactor":2,"minReplicationFactor":2,"writeConcern":2,
           "waitForSync":true,"shardKeys":["_key"],"shardingStrategy":"hash","keyOptions":{"type":"uuid"},
           "cacheEnabled":true,"syncByRevision":true,"doCompact":true})",
       R"({"doCompact":true,"minReplicationFactor":2,"numberOfShards":3,"replicationFactor":2,)"
       R"("shardingStrategy":"hash","shardKeys":["_key"],"syncByRevision":true,"type":2,"waitForSync":true,"writeConcern":2})"},
      {"a follower takes shard count and factor from its prototype",
       R"({"name":"f","type":3,"distributeShardsLike":"p","numberOfShards":3,"replicationFactor":2})",
       R"({"distributeShardsLike":"p","doCompact":false,"type":3})"},
      {"graph attributes go only with isPryne",
       R"({"name":"g","numberOfShards":1,"pryneGraphAttribute":"region","pryneJoinAttribute":"j"})",
       R"({"doCompact":false,"numberOfShards":1})"},
      {"a pryne collection carries them",
       R"({"name":"g","isPryne":true,"numberOfShards":1,"pryneGraphAttribute":"region","pryneJoinAttribute":"j"})",
       R"({"doCompact":false,"isPryne":true,"numberOfShards":1,"pryneGraphAttribute":"region","pryneJoinAttribute":"j"})"},
      {"an outrider collection, a schema and computed values",
       R"({"name":"s","replicationFactor":"outrider","schema":{"rule":{"type":"object"},"level":"strict","message":"m"},
           "computedValues":[{"name":"v","expression":"RETURN 1","overwrite":true,"computeOn":["insert"]}]})",
       R"({"doCompact":false,"replicationFactor":"outrider",)"
       R"("schema":{"rule":{"type":"object"},"level":"strict","message":"m"},)"
       R"("computedValues":[{"name":"v","expression":"RETURN 1","computeOn":["insert"],"overwrite":true}]})"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Created(c.parameters), c.created);
  }
}

}  // namespace
}  // namespace vivodareze::tasks::inventory

/*
 * Checks the update message from both ends: the exact text and hash of a ping, hashes that ignore
 * member order but notice real changes, a write and read round trip, and the rejection of
 * malformed input. Inventories are written as JSON and parsed by the shared test helper, then
 * wrapped by Message, which fills in the version. JSON and HashOf report encoding errors as test
 * failures, so the tests can compare plain strings.
 */
#include "tasks/inventory/update_message.h"

#include <gtest/gtest.h>

#include "tasks/inventory/testing/inventory_json.h"

namespace vivodareze::tasks::inventory {
namespace {

sorveldb::DatabaseInventory MessageInventory(std::string_view json) { return testing::InventoryFromJSON(json); }

UpdateMessage Message(std::vector<DatabaseInventory> databases) {
  UpdateMessage m;
  // A default-constructed message has an empty version, so it is set here.
  m.MessageVersion = std::string(kUpdateMessageVersion);
  m.Databases = std::move(databases);
  return m;
}

std::string JSON(const UpdateMessage& m) {
  std::string out;
  auto r = m.AppendJSON(out);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out;
}

std::string HashOf(const UpdateMessage& m) {
  auto h = m.Hash();
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return h.value_or("");
}

TEST(UpdateMessage, APingIsTheVersionAloneAndStillHasAHash) {
  UpdateMessage ping = Message({});
  EXPECT_TRUE(ping.IsPing());
  EXPECT_EQ(ping.GetType(), 0);
  EXPECT_EQ(JSON(ping), R"({"version":"0.1"})");
  // The SHA-1 of {"version":"0.1"}, in lower-case hexadecimal.
  EXPECT_EQ(HashOf(ping), "29ab81fd79c306a15a32e692dba71e85dee7d5ea");
  EXPECT_EQ(ping.PlanVersion(), 0);
}

TEST(UpdateMessage, PlanVersionComesFromTheFirstCollectionOfTheFirstDatabase) {
  auto with = MessageInventory(R"({"collections":[{"parameters":{"name":"a"},"planVersion":7},
                                          {"parameters":{"name":"b"},"planVersion":9}]})");
  auto without = MessageInventory(R"({"collections":[]})");
  EXPECT_EQ(Message({{"one", with}, {"two", without}}).PlanVersion(), 7);
  // Only the first database is looked at: with no collections there the answer is 0, although the
  // second one has a collection at version 7.
  EXPECT_EQ(Message({{"one", without}, {"two", with}}).PlanVersion(), 0);
}

TEST(UpdateMessage, EqualInventoriesHashAlikeWhateverTheMemberOrderOfTheirDefinitions) {
  auto a = MessageInventory(R"({"properties":{"name":"db"},"collections":[{"parameters":{"name":"c","numberOfShards":2},
      "indexes":[{"id":"c/1","type":"persistent","fields":["x"],"opts":{"b":1,"a":2}}]}],
      "views":[{"name":"v","type":"search-alias","indexes":[{"collection":"c","index":"i"}]}]})");
  // The same content as above with members reordered in the collection parameters, the index with
  // its nested opts, and the view, so sorting only the top level would not pass.
  auto b = MessageInventory(R"({"properties":{"name":"db"},"collections":[{"parameters":{"numberOfShards":2,"name":"c"},
      "indexes":[{"opts":{"a":2,"b":1},"fields":["x"],"type":"persistent","id":"c/1"}]}],
      "views":[{"indexes":[{"index":"i","collection":"c"}],"type":"search-alias","name":"v"}]})");
  UpdateMessage ma = Message({{"db", a}}), mb = Message({{"db", b}});
  EXPECT_EQ(JSON(ma), JSON(mb));
  EXPECT_EQ(HashOf(ma), HashOf(mb));
  // Stable across runs of the encoder, and sensitive to a change.
  EXPECT_EQ(HashOf(ma), HashOf(ma));
  // Both messages hold copies, so this edit reaches only the message built from b afterwards.
  // Going from 2 shards to 3 must alter the hash.
  b.Collections[0].Parameters.NumberOfShards = 3;
  EXPECT_NE(HashOf(ma), HashOf(Message({{"db", b}})));
  EXPECT_NE(HashOf(ma), HashOf(Message({})));
}

TEST(UpdateMessage, ReadsBackWhatItWrites) {
  auto inv = MessageInventory(R"({"properties":{"name":"db","replicationFactor":2},
      "collections":[{"parameters":{"name":"c","numberOfShards":3,"shards":{"s1":["P1"]}},
                      "indexes":[{"type":"primary","fields":["_key"]}],"planVersion":4,"isReady":true}],
      "views":[{"name":"v"}],"tick":"12"})");
  UpdateMessage sent = Message({{"db", inv}});
  UpdateMessage read;
  // Has to stop the test on failure, since the lines below use the contents read.
  ASSERT_TRUE(read.ReadJSON(JSON(sent)).has_value());
  EXPECT_EQ(read.MessageVersion, "0.1");
  ASSERT_EQ(read.Databases.size(), 1u);
  EXPECT_EQ(read.Databases[0].Name, "db");
  EXPECT_EQ(read.PlanVersion(), 4);
  EXPECT_TRUE(read.Databases[0].Inventory.Collections[0].IsReady);
  // Comparing the rewritten text also covers written members that have no check of their own
  // above.
  EXPECT_EQ(JSON(read), JSON(sent));

  UpdateMessage ping;
  // ReadJSON does not compare the version with kUpdateMessageVersion; it hands over "0.2" for the
  // caller to judge.
  ASSERT_TRUE(ping.ReadJSON(R"({"version":"0.2"})").has_value());
  EXPECT_EQ(ping.MessageVersion, "0.2");
  EXPECT_TRUE(ping.IsPing());
}

TEST(UpdateMessage, MalformedMessagesAreErrors) {
  // In turn: a root that is not an object, a numeric version, an object in place of the database
  // list, an inventory that does not read, and text that breaks off.
  for (const char* text : {R"([])", R"({"version":1})", R"({"version":"0.1","database":{}})",
                           R"({"version":"0.1","database":[{"name":"x","inventory":{"collections":3}}]})", "{"}) {
    UpdateMessage m;
    EXPECT_FALSE(m.ReadJSON(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vivodareze::tasks::inventory

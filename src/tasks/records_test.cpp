/*
 * Pins down the JSON of the task records and how they compare and print. ShardTask and Auth supply
 * filled-in records, which the tests marshal against exact strings, read back, or change in one
 * field to see whether equality notices. Other cases cover lenient reading, error texts that name
 * the key, and the masking of secrets.
 */
#include <gtest/gtest.h>

#include "tasks/task_data.h"
#include "tasks/tls_authentication.h"

namespace vivodareze::tasks {
namespace {

TaskData ShardTask() {
  TaskData t;
  t.Type = TaskTypeSendShard;
  t.Persistent = true;
  t.Channels = {"data-1", "control-1"};
  t.TargetID = "target<1>";
  t.Database = "db";
  t.Collection = "coll";
  t.ShardIndex = 3;
  return t;
}

TLSAuthentication Auth() {
  TLSAuthentication a;
  // The third value is the client token, left empty so that tests can show how an unset one is
  // written and printed.
  a.Client = {"CERT", "KEY", ""};
  a.CACertificate = "CA";
  return a;
}

TEST(TaskRecordsTest, GoldenJSON) {
  TaskData inventory;
  inventory.Type = TaskTypeReceiveInventory;
  TaskData index_zero = ShardTask();
  // Zero is dropped from the JSON just like an unset index, so a reader cannot tell the two apart.
  index_zero.ShardIndex = 0;
  struct Case {
    std::string name;
    Result<std::string> json;
    std::string want;
  };
  const Case cases[] = {
      {"shard task", MarshalJSON(ShardTask()),
       R"({"type":"send-shard","persistent":true,"channels":{"data":"data-1","control":"control-1"},)"
       R"("target_id":"target\u003c1\u003e","database":"db","collection":"coll","shardIndex":3})"},
      {"inventory task omits empties", MarshalJSON(inventory), R"({"type":"receive-inventory","channels":{}})"},
      {"shard index 0 is omitted", MarshalJSON(index_zero),
       R"({"type":"send-shard","persistent":true,"channels":{"data":"data-1","control":"control-1"},)"
       R"("target_id":"target\u003c1\u003e","database":"db","collection":"coll"})"},
      {"tls authentication is flat, empties included", MarshalJSON(Auth()),
       R"({"clientCertificate":"CERT","clientKey":"KEY","clientToken":"","caCertificate":"CA"})"},
      {"empty tls authentication", MarshalJSON(TLSAuthentication{}),
       R"({"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""})"},
  };
  for (const Case& c : cases) {
    // Stops before the next line dereferences a failed result.
    ASSERT_TRUE(c.json) << c.name;
    EXPECT_EQ(*c.json, c.want) << c.name;
  }
}

TEST(TaskRecordsTest, RoundTrips) {
  // The empty record shows that omitted members read back as their defaults.
  for (const TaskData& t : {ShardTask(), TaskData{}}) {
    auto back = json::Unmarshal<TaskData>(*MarshalJSON(t));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(t));
  }
  TLSAuthentication full = Auth();
  full.Client.ClientToken = "TOKEN";
  auto back = json::Unmarshal<TLSAuthentication>(*MarshalJSON(full));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equals(full));
}

TEST(TaskRecordsTest, ReadingToleratesCaseUnknownKeysAndNulls) {
  // Keys match in any letter case, the unknown "extra" is skipped whole, and nulls leave "control"
  // and "database" at their empty defaults.
  auto t = json::Unmarshal<TaskData>(
      R"({"TYPE":"send-shard","channels":{"Data":"d","control":null},"shardindex":2,"extra":[1,{}],"database":null})");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Type, TaskTypeSendShard);
  EXPECT_EQ(t->Channels.Data, "d");
  EXPECT_EQ(t->Channels.Control, "");
  EXPECT_EQ(t->ShardIndex, 2);
  EXPECT_EQ(t->Database, "");
  auto bad = json::Unmarshal<TaskData>(R"({"type":"send-shard","channels":{"data":7}})");
  ASSERT_FALSE(bad);
  // The error gives the dotted path down to the nested key, not just "data".
  EXPECT_EQ(bad.error().Text(), R"(cannot read JSON key "channels.data": expected a string, found number)");
}

TEST(TaskRecordsTest, EqualityAndShardSpecificity) {
  TaskData a = ShardTask(), b = ShardTask();
  b.Persistent = false;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.IsShardSpecific());
  TaskData db_only;
  // A database name alone does not make a task shard specific.
  db_only.Database = "db";
  EXPECT_FALSE(db_only.IsShardSpecific());
  EXPECT_FALSE(TaskData{}.IsShardSpecific());
  TLSAuthentication x = Auth(), y = Auth();
  y.Client.ClientToken = "other";
  EXPECT_FALSE(x.Equals(y));
  EXPECT_EQ(TaskTypeSendShard.String(), "send-shard");
}

TEST(TaskRecordsTest, PrintedFormsNeverShowSecrets) {
  TLSAuthentication a = Auth();
  // The parts are certificate, key, token and CA, joined by slashes. An unset token prints as
  // nothing, hence the double slash, while a set one prints as the mask.
  EXPECT_EQ(a.String(), "CERT/<masked>//CA");
  a.Client.ClientToken = "TOKEN";
  EXPECT_EQ(a.String(), "CERT/<masked>/<masked>/CA");
  EXPECT_EQ(TLSAuthentication{}.String(), "///");
  const std::string masked = MaskedJSON(a);
  // The search is case-sensitive, so the member names clientKey and clientToken do not match; only
  // leaked values would.
  EXPECT_EQ(masked.find("KEY"), std::string::npos);
  EXPECT_EQ(masked.find("TOKEN"), std::string::npos);
  EXPECT_NE(masked.find("CERT"), std::string::npos);
}

}  // namespace
}  // namespace vivodareze::tasks

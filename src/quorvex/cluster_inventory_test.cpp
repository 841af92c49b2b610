/*
 * Checks the inventory records by feeding them JSON text and comparing fields, and by writing them
 * back and searching the text that comes out. The look-up tests build their records by hand, while
 * the others go through UnmarshalJSON, MarshalJSON or both. Several tests fill a record before
 * reading into it, so that a field the input leaves out shows whether the old value was dropped.
 * The inventory logger outlives a single test, so the test that swaps in a memory sink sets a
 * default logger again afterwards.
 */
#include "quorvex/cluster_inventory.h"

#include <gtest/gtest.h>

#include "platform/log/writer.h"

namespace vivodareze::quorvex {
namespace {

// Sets only the two fields the look-ups compare; the rest keep their defaults.
InventoryIndex IndexWith(std::string type, std::vector<std::string> fields) {
  InventoryIndex idx;
  idx.Type = std::move(type);
  idx.IndexFields = std::move(fields);
  return idx;
}

TEST(ClusterInventoryTest, FieldsEqualIsAMultisetOfGivenFields) {
  const std::vector<std::string> ab = {"a", "b"};
  struct Case {
    std::vector<std::string> index_fields;
    bool want;
  } cases[] = {
      {{"b", "a"}, true},
      {{"a", "b"}, true},
      {{"a", "a"}, true},  // repetitions do not count, only membership and length
      {{"a"}, false},
      {{"a", "b", "c"}, false},
      {{"a", "c"}, false},
  };
  // Each row is the index's own list, held against the given {"a", "b"}. {"a", "a"} passes because
  // both lengths are 2 and each "a" is among the given fields, while {"a"} already fails on
  // length.
  for (const auto& c : cases) {
    EXPECT_EQ(IndexWith("persistent", c.index_fields).FieldsEqual(ab), c.want) << ::testing::PrintToString(c.index_fields);
  }
  // Two empty lists have equal length and leave no entry to look up, so they match.
  EXPECT_TRUE(IndexWith("primary", {}).FieldsEqual({}));
}

TEST(ClusterInventoryTest, LookUps) {
  // Without collections readiness holds vacuously and the plan version falls back to 0.
  DatabaseInventory empty;
  EXPECT_TRUE(empty.IsReady());
  EXPECT_EQ(empty.PlanVersion(), 0);

  DatabaseInventory inv;
  InventoryCollection c1, c2;
  c1.Parameters.Name = "Users";
  c1.PlanVersion = 7;
  c1.IsReady = true;
  // The order matters for the index look-ups below: a wrong type comes first, then the right type
  // without fields, then the index that fits {"a", "b"}.
  c1.Indexes = {IndexWith("hash", {"x"}), IndexWith("persistent", {}), IndexWith("persistent", {"b", "a"})};
  c2.Parameters.Name = "orders";
  inv.Collections = {c1, c2};
  InventoryView v;
  v.Name = "search";
  inv.Views = {v};

  // c2 keeps the default IsReady of false, and one such collection is enough to make the whole
  // inventory not ready.
  EXPECT_FALSE(inv.IsReady());
  EXPECT_EQ(inv.PlanVersion(), 7);
  auto [found, ok] = inv.CollectionByName("Users");
  ASSERT_TRUE(ok);
  EXPECT_EQ(found.PlanVersion, 7);
  // Differs from "Users" in case only; a miss yields a default record beside the false flag, hence
  // the empty name.
  auto [none, none_ok] = inv.CollectionByName("users");
  EXPECT_FALSE(none_ok);
  EXPECT_EQ(none.Parameters.Name, "");
  EXPECT_TRUE(inv.ViewByName("search").second);
  EXPECT_FALSE(inv.ViewByName("Search").second);

  auto [idx, idx_ok] = c1.IndexByFieldsAndType({"a", "b"}, "persistent");
  ASSERT_TRUE(idx_ok);
  EXPECT_EQ(idx.IndexFields, (std::vector<std::string>{"b", "a"}));
  auto [empty_idx, empty_ok] = c1.IndexByFieldsAndType({}, "persistent");
  ASSERT_TRUE(empty_ok);
  EXPECT_TRUE(empty_idx.IndexFields.empty());
  // The hash index has exactly these fields but the wrong type, and the persistent ones have 0 and
  // 2 fields instead of 1.
  EXPECT_FALSE(c1.IndexByFieldsAndType({"x"}, "persistent").second);
}

TEST(ClusterInventoryTest, ReplicationFactorForms) {
  struct Case {
    std::string json;
    bool ok;
    int want;
  } cases[] = {
      {R"({"replicationFactor":2.9})", true, 2},
      {R"({"replicationFactor":"outrider"})", true, -1},
      {R"({"replicationFactor":"2"})", false, 0},
      {R"({"replicationFactor":true})", false, 0},
      {R"({"replicationFactor":null})", false, 0},
      {R"({"replicationFactor":1e1})", true, 10},
      {R"({"replicationFactor":1e300})", false, 0},
      {R"({"replicationFactor":-3e9})", false, 0},
      {R"({})", true, 0},
  };
  for (const auto& c : cases) {
    InventoryCollectionParameters p;
    // A starting value that no row expects: the {} row must come out as 0, which shows that
    // reading does not keep the old 5.
    p.ReplicationFactor = 5;
    auto r = p.UnmarshalJSON(c.json);
    // A fraction is cut (2.9 gives 2) and an exponent is worked out (1e1 gives 10). 1e300 and -3e9
    // fail because they lie outside a 32-bit int, whose lowest value is -2147483648.
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(p.ReplicationFactor, c.want) << c.json;
      EXPECT_EQ(p.IsOutrider(), c.want == -1);
    }
  }

  InventoryCollectionParameters p;
  p.ReplicationFactor = -1;
  EXPECT_NE(p.MarshalJSON()->find(R"("replicationFactor":"outrider")"), std::string::npos);
  // 0 counts as empty for this codec, so the member disappears instead of being written as 0.
  p.ReplicationFactor = 0;
  // Nothing set but the key options, which are always written.
  EXPECT_EQ(*p.MarshalJSON(), R"({"keyOptions":{}})");
}

TEST(ClusterInventoryTest, KeyOptionsLastValueRoundTrip) {
  InventoryCollectionParameters p;
  p.Name = "c";
  // LastValueV2 is still 0 here, so the written "lastValue" is taken from LastValue.
  p.KeyOptions.LastValue = 42;
  p.KeyOptions.Type = "traditional";
  auto text = p.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"keyOptions":{"lastValue":42,"type":"traditional"},"name":"c"})");
  InventoryCollectionParameters back;
  back.Status = 3;  // reading replaces the record whole
  ASSERT_TRUE(back.UnmarshalJSON(*text).has_value());
  EXPECT_EQ(back.KeyOptions.LastValue, 42);
  EXPECT_EQ(back.KeyOptions.LastValueV2, 42u);
  EXPECT_EQ(back.Status, 0);

  // The largest uint64_t, beyond what int64_t can hold. It must win over the 42 still in LastValue
  // and be written unsigned.
  p.KeyOptions.LastValueV2 = 18446744073709551615u;
  EXPECT_NE(p.MarshalJSON()->find(R"("lastValue":18446744073709551615)"), std::string::npos);
}

TEST(ClusterInventoryTest, StateTextsAreLoggedNotPrinted) {
  auto sink = std::make_shared<log::MemoryWriter>();
  log::LoggerOptions options;
  options.outputs.push_back(log::Output{log::Format::kJSON, false, sink});
  SetInventoryLogger(log::Logger(std::move(options)));

  ::testing::internal::CaptureStdout();
  State s;
  // Set beforehand so that the check after the read proves the text reset the state.
  s.Running = true;
  ASSERT_TRUE(s.UnmarshalJSON(R"("unused")").has_value());
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(sink->Lines().empty());
  s.TotalEvents = 9;
  ASSERT_TRUE(s.UnmarshalJSON(R"("weird")").has_value());
  EXPECT_EQ(s.TotalEvents, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("unrecognized State value: weird"), std::string::npos);
  // Detaches the local sink, so later warnings do not land in it.
  SetInventoryLogger(log::Logger());

  s.LastLogTick = "5";
  ASSERT_TRUE(s.UnmarshalJSON(R"({"running":true})").has_value());
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.LastLogTick, "");
  ASSERT_TRUE(s.UnmarshalJSON("null").has_value());
  EXPECT_FALSE(s.Running);

  // The error has to carry both the offending input and the name of the type, so that a log line
  // alone shows what failed.
  auto bad = s.UnmarshalJSON(R"({"running":"yes"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find(R"({"running":"yes"})"), std::string::npos);
  EXPECT_NE(bad.error().Text().find("State"), std::string::npos);
  EXPECT_FALSE(s.UnmarshalJSON("{").has_value());
}

TEST(ClusterInventoryTest, InventoryRoundTrip) {
  const std::string text = R"({"properties":{"name":"db"},)"
                           R"("collections":[{"parameters":{"name":"c","replicationFactor":"outrider",)"
                           R"("shards":{"s1":["PRMR-1","PRMR-2"]},"keyOptions":{"lastValue":3}},)"
                           R"("indexes":[{"type":"primary","fields":["_key"],"unique":true}],"planVersion":4,"isReady":true}],)"
                           R"("views":[{"name":"v","type":"search","links":{"c":{}},"consolidationIntervalMsec":10}],)"
                           R"("state":{"running":true,"lastLogTick":"77","time":"2024-01-02T03:04:05Z"},"tick":"99"})";
  DatabaseInventory inv;
  ASSERT_TRUE(inv.UnmarshalJSON(text).has_value());
  EXPECT_EQ(inv.Info.Name, "db");
  ASSERT_EQ(inv.Collections.size(), 1u);
  const auto& c = inv.Collections[0];
  EXPECT_TRUE(c.Parameters.IsOutrider());
  EXPECT_EQ(c.Parameters.Shards.at("s1"), (std::vector<std::string>{"PRMR-1", "PRMR-2"}));
  EXPECT_EQ(c.Parameters.KeyOptions.LastValueV2, 3u);
  EXPECT_TRUE(c.IndexByFieldsAndType({"_key"}, "primary").second);
  EXPECT_EQ(inv.PlanVersion(), 4);
  ASSERT_EQ(inv.Views.size(), 1u);
  EXPECT_EQ(inv.Views[0].Type.value, "search");
  // A member that no named field of the view claims lands in Properties as raw text.
  EXPECT_EQ(inv.Views[0].Properties.at("links").text, R"({"c":{}})");
  EXPECT_TRUE(inv.State.Running);
  EXPECT_EQ(inv.State.LastLogTick, "77");
  EXPECT_EQ(inv.Tick, "99");

  auto out = inv.MarshalJSON();
  ASSERT_TRUE(out.has_value());
  DatabaseInventory again;
  ASSERT_TRUE(again.UnmarshalJSON(*out).has_value()) << *out;
  // Compared with the first output, not with the input: the writer also puts out index flags such
  // as "sparse" that the input leaves out, so only a second pass can be equal.
  EXPECT_EQ(*again.MarshalJSON(), *out);
  EXPECT_NE(out->find(R"("consolidationIntervalMsec":10)"), std::string::npos);
  EXPECT_NE(out->find(R"("replicationFactor":"outrider")"), std::string::npos);

  // A state given as text does not fail the inventory.
  DatabaseInventory unused;
  ASSERT_TRUE(unused.UnmarshalJSON(R"({"state":"unused"})").has_value());
  EXPECT_FALSE(unused.State.Running);
}

}  // namespace
}  // namespace vivodareze::quorvex

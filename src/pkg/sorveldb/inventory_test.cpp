/*
 * Checks the inventory records and their JSON without a server, on records built in place and on
 * short literal texts. The first tests pin the rules for comparing, ordering and looking up
 * shards, properties, collections, indexes and views. The InventoryJSON tests send text through
 * ReadDatabaseInventory, some of it back out through WriteDatabaseInventory, and pin which answers
 * are refused and how the error names the place. Each test builds its own data, so none depends on
 * another having run.
 */
#include "pkg/sorveldb/inventory.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quorvex/errors.h"

namespace vivodareze::sorveldb {
namespace {

// Leaves the ID unset; tests that look a collection up by ID fill it in themselves. A value for
// like makes the collection a follower of the one it names.
CollectionParameters Params(std::string name, int64_t type = kDocumentCollection, std::string like = "") {
  CollectionParameters p;
  p.Name = std::move(name);
  p.Type = type;
  p.DistributeShardsLike = std::move(like);
  return p;
}

// The parse result is dereferenced unchecked, here and in View, so the text must be a valid JSON
// object.
InventoryIndex Index(std::string_view json) { return InventoryIndex(*json::FreeObject::Parse(json)); }
InventoryView View(std::string_view json) { return InventoryView(*json::FreeObject::Parse(json)); }

TEST(ShardOrder, SortsByTheNumberInTheID) {
  // Compared as text, s10 and s100 would come before s9; by number the order is 9, 10, 100.
  ShardMap shards{{"s10", {"B"}}, {"s9", {"A", "C"}}, {"s100", {"D"}}};
  auto sorted = SortedShards(shards);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].ID, "s9");
  EXPECT_EQ(sorted[1].ID, "s10");
  EXPECT_EQ(sorted[2].ID, "s100");
  EXPECT_EQ(sorted[1].Number, 10);

  // The index is a position in the sorted order, not the number in the ID: position 0 is s9, and
  // its leader is the first server listed, A.
  auto leader = GetShardLeader(shards, 0);
  ASSERT_TRUE(leader.has_value());
  EXPECT_EQ(*leader, (std::pair<std::string, std::string>{"s9", "A"}));

  // Three shards give positions 0 to 2, so 3 is the first one out of range.
  auto out = GetShardLeader(shards, 3);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(quorvex::IsNotFound(out.error()));
  EXPECT_TRUE(out.error().Text().starts_with("shardIndex 3 out of range 3")) << out.error().Text();
  EXPECT_FALSE(GetShardLeader(shards, -1).has_value());

  // The position is valid but the shard lists no server. This is a not-found error as well, so
  // only the text tells it from a bad index.
  auto empty = GetShardLeader(ShardMap{{"s1", {}}}, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(quorvex::IsNotFound(empty.error()));
  EXPECT_TRUE(empty.error().Text().starts_with("no DB server found for the shard s1"));
}

TEST(PropertyChanges, ImmutableAndMutableTable) {
  struct Case {
    const char* name;
    // Takes the new record first and the old one second, the same order in which the compare
    // functions take them.
    std::function<void(CollectionParameters& next, CollectionParameters& old)> change;
    std::string immutable;  // empty: none
    std::vector<std::string> mutable_changes;
  };
  std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, "", {}},
      {"replication factor 2 to 3",
       [](auto& n, auto& o) { o.SetReplicationFactor(2), n.SetReplicationFactor(3); }, "", {"ReplicationFactor"}},
      {"replication factor 2 to outrider",
       [](auto& n, auto& o) { o.SetReplicationFactor(2), n.SetReplicationFactor(-1); }, "ReplicationFactor", {}},
      {"replication factors of a follower are ignored",
       [](auto& n, auto& o) {
         // Both records follow "proto", so neither factor is reported, although 2 to -1 counts as
         // immutable in the case above and MinReplicationFactor is listed as a mutable change in
         // the last case.
         n.DistributeShardsLike = o.DistributeShardsLike = "proto";
         o.SetReplicationFactor(2), n.SetReplicationFactor(-1);
         o.MinReplicationFactor = 1, n.MinReplicationFactor = 2;
       },
       "", {}},
      {"shard keys reordered", [](auto& n, auto& o) { n.ShardKeys = {"a", "b"}, o.ShardKeys = {"b", "a"}; }, "", {}},
      {"shard keys differ", [](auto& n, auto& o) { n.ShardKeys = {"a", "b"}, o.ShardKeys = {"a"}; }, "ShardKeys", {}},
      {"number of shards", [](auto& n, auto&) { n.NumberOfShards = 4; }, "NumberOfShards", {}},
      {"first difference wins",
       [](auto& n, auto&) { n.Type = kEdgeCollection, n.IsSystem = true; }, "IsSystem", {}},
      {"schema compared deeply",
       [](auto& n, auto& o) { n.Schema.text = R"({"level":"x","rule":1})", o.Schema.text = R"({"rule":1.0,"level":"x"})"; },
       "", {}},
      {"schema added", [](auto& n, auto&) { n.Schema.text = R"({"level":"x"})"; }, "Schema", {}},
      {"mutable in order",
       [](auto& n, auto&) {
         // Assigned in a different order from the expected list, which shows that the order of the
         // result is fixed by GetMutablePropertiesChanged and not by the caller.
         n.WriteConcern = 2, n.DoCompact = true, n.WaitForSync = true, n.MinReplicationFactor = 2;
         n.ComputedValues.text = R"([{"name":"a"}])";
       },
       "", {"DoCompact", "MinReplicationFactor", "WaitForSync", "WriteConcern", "ComputedValues"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionParameters next = Params("c"), old = Params("c");
    c.change(next, old);
    // Reports one property at most. In the "first difference wins" case both Type and IsSystem
    // differ and IsSystem is the one returned, so the order of the checks is part of the contract.
    auto imm = GetImmutablePropertyChanged(next, old);
    EXPECT_EQ(imm ? imm->Name : "", c.immutable);
    // One property can land on either side depending on its values: ReplicationFactor from 2 to 3
    // is listed here, while 2 to -1 is immutable and must not be repeated in this list.
    EXPECT_EQ(GetMutablePropertiesChanged(next, old), c.mutable_changes);
  }
  CollectionParameters next = Params("c"), old = Params("c");
  next.ShardKeys = {"a", "b"};
  old.ShardKeys = {"a"};
  auto keys = GetImmutablePropertyChanged(next, old);
  ASSERT_TRUE(keys);
  // The values are given as JSON text, with the keys in the order the record holds them.
  EXPECT_EQ(keys->NewValue, R"(["a","b"])");
  EXPECT_EQ(keys->OldValue, R"(["a"])");
}

TEST(SortOrders, CollectionsAndViews) {
  std::vector<InventoryCollection> cols(3);
  // The three differ in kind: c follows b, a is an edge collection and b is a plain document
  // collection. Sorting by name alone would give "abc", which neither order below expects.
  cols[0].Parameters = Params("c", kDocumentCollection, "b");
  cols[1].Parameters = Params("a", kEdgeCollection);
  cols[2].Parameters = Params("b", kDocumentCollection);
  auto names = [&] {
    std::string s;
    for (const auto& c : cols) s += c.Parameters.Name;
    return s;
  };
  // A collection must exist before another can follow it, so b comes ahead of c; the edge
  // collection a goes between them.
  std::sort(cols.begin(), cols.end(), AdditionOrderLess);
  EXPECT_EQ(names(), "bac");
  // The exact reverse of the addition order: the follower c goes before b, the collection it
  // depends on.
  std::sort(cols.begin(), cols.end(), RemovalOrderLess);
  EXPECT_EQ(names(), "cab");

  std::vector<InventoryView> views{View(R"({"name":"z"})"), View(R"({"name":7})"), View(R"({"name":"m"})")};
  // A name that is a number does not break the comparison; that view simply sorts ahead of "m" and
  // "z".
  std::sort(views.begin(), views.end(), ViewOrderLess);
  EXPECT_EQ(views[0].GetNameUnsafe(), "");
  EXPECT_EQ(views[1].GetNameUnsafe(), "m");
  EXPECT_EQ(views[2].GetNameUnsafe(), "z");
}

TEST(FindIndex, MatchesTypeAndFieldsOnly) {
  InventoryCollection col;
  col.Indexes = {Index(R"({"id":"1","name":"p","type":"primary","fields":["_key"]})"),
                 Index(R"({"id":"2","name":"one","type":"persistent","fields":["x","y"],"unique":true})")};
  struct Case {
    const char* wanted;
    bool found;
    std::string id;
  };
  // The first case differs from index 2 in name, field order and the unique flag and still
  // matches. A subset of the fields, another type, or a primary index given without its fields
  // does not.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"other","type":"persistent","fields":["y","x"]})", true, "2"},
           {R"({"type":"persistent","fields":["x"]})", false, ""},
           {R"({"type":"hash","fields":["x","y"]})", false, ""},
           {R"({"type":"primary"})", false, ""},
       }) {
    SCOPED_TRACE(c.wanted);
    auto r = col.FindIndex(Index(c.wanted));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // No match is a successful result with false in second, not an error.
    EXPECT_EQ(r->second, c.found);
    // The index returned without a match is empty, so its ID is read only after that check.
    EXPECT_EQ(r->first.empty() ? "" : *r->first.GetID(), c.id);
  }
  // A wanted index with no usable type is an error instead of a plain "not found", since there is
  // nothing to compare by.
  auto missing_type = col.FindIndex(Index(R"({"fields":["x"]})"));
  ASSERT_FALSE(missing_type.has_value());
  EXPECT_EQ(missing_type.error().Text(), "could not find 'type' field");
  auto wrong = col.FindIndex(Index(R"({"type":1})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "expected 'type' field to be type of string, got float64");
}

TEST(Views, AdjustRewritesReferencesAndEqualIgnoresIndexOrder) {
  DatabaseInventory inv;
  InventoryCollection col;
  col.Parameters = Params("docs");
  // The ID is text here, while the view below refers to the collection by the number 100; the
  // lookup has to bridge the two.
  col.Parameters.ID = "100";
  col.Indexes = {Index(R"({"id":"7","name":"byX","type":"inverted"})")};
  inv.Collections = {col};
  inv.Views = {View(R"({"name":"plain","type":"search"})"),
               View(R"({"name":"alias","indexes":[{"collection":100,"index":7},{"collection":5,"index":7},"x",)"
                    R"({"collection":1e300,"index":7}]})")};
  // Replaces the IDs in each view's index references with names: 100 and 7 become "docs" and
  // "byX". Collection 5 does not exist and 1e300 fits no integer ID, so both references are
  // emptied. The element "x" is not an object and stays as it is.
  AdjustDatabaseInventory(inv);
  EXPECT_EQ(inv.Views[0].object().ToJSON(), R"({"name":"plain","type":"search"})");
  EXPECT_EQ(inv.Views[1].object().ToJSON(),
            R"({"name":"alias","indexes":[{"collection":"docs","index":"byX"},{"collection":"","index":""},"x",)"
            R"({"collection":"","index":""}]})");

  // The two texts differ in the order of the references and in the order of the keys, and neither
  // may count as a difference.
  auto a = View(R"({"name":"v","indexes":[{"collection":"b","index":"i"},{"collection":"a","index":"i"}]})");
  auto b = View(R"({"indexes":[{"index":"i","collection":"a"},{"collection":"b","index":"i"}],"name":"v"})");
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.object().ToJSON(), R"({"name":"v","indexes":[{"collection":"b","index":"i"},{"collection":"a","index":"i"}]})")
      << "Equal changes neither view";
  EXPECT_FALSE(a.Equal(View(R"({"name":"v","indexes":[{"collection":"a","index":"i"}]})")));
}

TEST(InventoryJSON, RoundTripWithItsOmissionRules) {
  // Compared byte for byte with what is written back, so its members have to stand in the order
  // the writer uses. The 1.50 must keep its trailing zero, because view definitions are kept as
  // read, and the second collection must come back without indexes or a plan version.
  const std::string text = R"({"properties":{"id":"1","name":"db"},)"
                           R"("collections":[{"parameters":{"id":"100","name":"c","type":2,"replicationFactor":"outrider",)"
                           R"("shards":{"s1":["A"]}},"indexes":[{"id":"1","type":"primary","fields":["_key"]}],)"
                           R"("planVersion":17,"isReady":true},{"parameters":{}}],)"
                           R"("views":[{"name":"v","n":1.50}],"state":{"running":true,"lastLogTick":"9",)"
                           R"("time":"2026-01-02T03:04:05Z"},"tick":"12"})";
  auto inv = ReadDatabaseInventory(text);
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  // Only the first collection carries a plan version; the one without it must not hide the 17.
  EXPECT_EQ(inv->PlanVersion(), 17);
  EXPECT_TRUE(inv->Collections[0].Parameters.IsOutrider());
  ASSERT_NE(inv->CollectionByName("c"), nullptr);
  EXPECT_EQ(inv->CollectionByName("d"), nullptr);
  auto view = inv->ViewByName("v");
  // Two layers are checked: the lookup itself can fail, and a lookup that succeeds can still hold
  // no view.
  ASSERT_TRUE(view.has_value() && view->has_value());
  auto written = WriteDatabaseInventory(*inv);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, text);

  // Everything empty is left out except the state, whose time is written even when it is the zero
  // time.
  auto empty = WriteDatabaseInventory(DatabaseInventory{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"state":{"time":"0001-01-01T00:00:00Z"}})");
}

// The target's collections are made from this record: every member of the
// collection properties must come through, and the replication factor reads
// as the number it is.
TEST(InventoryJSON, CollectionRecordCarriesEveryPropertyMember) {
  // The factor is written as 1e1 on purpose: it is a valid JSON number for 10 that a reader of
  // plain digits would get wrong.
  const std::string parameters =
      R"({"id":"7","name":"c","status":3,"statusString":"loaded","type":2,"isPryneChild":true,)"
      R"("syncByRevision":true,"usesRevisionsAsDocumentIds":true,"replicationFactor":1e1})";
  auto inv = ReadDatabaseInventory(R"({"collections":[{"parameters":)" + parameters + "}]}");
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  const auto& p = inv->Collections.at(0).Parameters;
  EXPECT_EQ(p.ReplicationFactor(), 10);
  auto written = WriteDatabaseInventory(*inv);
  ASSERT_TRUE(written.has_value());
  for (const char* member : {R"("status":3)", R"("statusString":"loaded")", R"("isPryneChild":true)",
                             R"("syncByRevision":true)", R"("usesRevisionsAsDocumentIds":true)"}) {
    EXPECT_NE(written->find(member), std::string::npos) << member << " missing from " << *written;
  }
  CollectionParameters huge;
  huge.ReplicationFactorJSON.text = "1e300";
  EXPECT_EQ(huge.ReplicationFactor(), 0);  // unreadable, not an undefined conversion
}

TEST(InventoryJSON, ReplicationStateForms) {
  // All three forms must give a default state. "bogus" also causes a logged warning, which is why
  // standard output is captured around the read.
  for (const char* state : {R"("unused")", R"("bogus")", "null"}) {
    SCOPED_TRACE(state);
    testing::internal::CaptureStdout();
    auto inv = ReadDatabaseInventory(std::string(R"({"state":)") + state + "}");
    // Ends the capture before the first ASSERT, which would leave the test with the capture still
    // on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing on standard output";
    ASSERT_TRUE(inv.has_value());
    EXPECT_FALSE(inv->State.Running);
    EXPECT_EQ(inv->State.LastLogTick, "");
  }
  // An array is neither a string nor an object, so the state codec refuses it and quotes the
  // offending text in its error.
  auto bad = ReadDatabaseInventory(R"({"state":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("[1]"), std::string::npos);
  EXPECT_NE(bad.error().Text().find("ReplicationState"), std::string::npos);
  // The right kind of value with a member of the wrong type fails too; it does not fall back to a
  // default state.
  EXPECT_FALSE(ReadDatabaseInventory(R"({"state":{"running":"yes"}})").has_value());
}

TEST(InventoryJSON, MalformedAnswersAreClearErrors) {
  struct Case {
    const char* text;
    const char* error;  // part of the error text
  } cases[] = {
      {"", "no inventory object"},
      {"  ", "no inventory object"},
      {R"({} {})", "more than one inventory object"},
      {R"([{}])", ""},
      {R"({"collections":{"parameters":{}}})", "cannot unmarshal object into collections"},
      {R"({"collections":[{"parameters":{}},3]})", "collections"},
      {R"({"collections":[{"parameters":{"name":5}}]})", "parameters.name"},
      {R"({"collections":[{"parameters":{},"indexes":[{"id":"1"},"x"]}]})", "indexes.1"},
      {R"({"collections":[{"parameters":{},"planVersion":"3"}]})", "planVersion"},
      {R"({"views":[{"name":"v"},[]]})", "views"},
      {R"({"tick":12})", "cannot unmarshal number into tick of type string"},
      {R"({"collections":[{"parameters":{}})", ""},
  };
  // Some expected texts are paths into the answer, with elements counted from zero: "indexes.1" is
  // the second index, the one that is no object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto inv = ReadDatabaseInventory(c.text);
    ASSERT_FALSE(inv.has_value());
    EXPECT_NE(inv.error().Text().find(c.error), std::string::npos) << inv.error().Text();
  }
  // Members that are null, and unknown ones, are left alone.
  auto inv = ReadDatabaseInventory(R"({"properties":null,"collections":null,"views":null,"tick":null,"x":[1]})");
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  // The state is not among the nulls above because it takes its own route through
  // ReadReplicationState, which turns null into a default state.
  EXPECT_TRUE(inv->Collections.empty());
}

TEST(GetIndexNameFromIndexID, Table) {
  InventoryCollection col;
  col.Parameters = Params("docs");
  col.Parameters.ID = "5";
  col.Indexes = {Index(R"({"id":"1","name":"a"})"), Index(R"({"id":"2","name":"b"})")};
  std::vector<InventoryCollection> cols{col};
  EXPECT_EQ(GetIndexNameFromIndexID(cols, 5, 2), (std::pair<std::string, std::string>{"docs", "b"}));
  // An unknown index still gives the name of its collection.
  EXPECT_EQ(GetIndexNameFromIndexID(cols, 5, 9), (std::pair<std::string, std::string>{"docs", ""}));
  // Without the collection there is nothing to search, even though index ID 1 exists in "docs".
  EXPECT_EQ(GetIndexNameFromIndexID(cols, 6, 1), (std::pair<std::string, std::string>{"", ""}));
  // An index without an ID ends the search when it is reached: placed in front, it keeps index 2
  // from being found, although "b" is still in the list.
  cols[0].Indexes.insert(cols[0].Indexes.begin(), Index(R"({"name":"no id"})"));
  EXPECT_EQ(GetIndexNameFromIndexID(cols, 5, 2), (std::pair<std::string, std::string>{"docs", ""}));
}

}  // namespace
}  // namespace vivodareze::sorveldb

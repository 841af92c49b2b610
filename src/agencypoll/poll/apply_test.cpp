/*
 * Tests how items are read from JSON and how they change a typed tree. TestTree is a small tree
 * whose field tables supply the names used in the key paths, with members chosen to reach the
 * different branches of the walker. ItemOf turns JSON into an item, ApplyItem applies it, and the
 * tree is then compared as JSON text through TreeText. Including apply_impl.h makes the template
 * definitions available here, so the test trees need no explicit instantiation.
 */
#include <gtest/gtest.h>

#include "agencypoll/poll/apply_impl.h"

namespace vivodareze::agencypoll::poll {
namespace {

// Offers the node types that the operations treat differently: integers of 64 and 32 bits, a bool,
// a text, lists with dynamic and typed elements, and an optional.
struct Leaves {
  bool Flag = false;
  int64_t Count = 0;
  uint64_t Big = 0;
  // Narrower than 64 bits, so an increment is refused.
  int32_t Small = 0;
  std::string Text;
  // Dynamic elements can mix kinds in one list, and erasing by value compares their raw texts
  // directly.
  std::vector<record::RawJSON> Dyn;
  std::optional<int64_t> Opt;
  std::vector<std::string> Names;
  std::string Hidden;  // no JSON name: never reached by a key

  static constexpr auto Fields() {
    using R = Leaves;
    using record::MakeField;
    using record::kOmitEmpty;
    // Members with kOmitEmpty are left out of the written text while they hold their default,
    // which keeps the expected texts short and lets a reset member disappear from them.
    return Table(MakeField("flag", &R::Flag, kOmitEmpty),   MakeField("count", &R::Count, kOmitEmpty),
                 MakeField("big", &R::Big, kOmitEmpty),     MakeField("small", &R::Small, kOmitEmpty),
                 MakeField("text", &R::Text, kOmitEmpty),   MakeField("dyn", &R::Dyn, kOmitEmpty),
                 MakeField("opt", &R::Opt, kOmitEmpty),     MakeField("names", &R::Names, kOmitEmpty));
  }
};

struct PlanNode {
  uint64_t Version = 0;
  std::string Name;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("Version", &PlanNode::Version, record::kOmitEmpty),
                         record::MakeField("name", &PlanNode::Name, record::kOmitEmpty));
  }
};

// Joins records, tables and leaves so that paths of different depth can be tried.
struct TestTree {
  PlanNode Plan;
  std::map<std::string, std::string> Masters;
  Leaves L;
  // Its key is not a text, so a path into this table must fail with "Invalid key type".
  std::map<int64_t, std::string> ByNumber;
  // Has records as entries, so a path can lead through an entry that does not exist yet.
  std::map<std::string, PlanNode> Nested;
  static constexpr auto Fields() {
    using R = TestTree;
    using record::MakeField;
    using record::kOmitEmpty;
    // Plan and l lack kOmitEmpty and are written even when empty: a fresh tree reads
    // {"Plan":{},"l":{}}.
    return Table(MakeField("Plan", &R::Plan), MakeField("masters", &R::Masters, kOmitEmpty),
                 MakeField("l", &R::L), MakeField("bynumber", &R::ByNumber, kOmitEmpty),
                 MakeField("nested", &R::Nested, kOmitEmpty));
  }
};

// The parse result is used unchecked, so the argument must be valid JSON.
Item ItemOf(std::string_view json) { return Item::FromJSON(*json::Parse(json)); }

// Members are written in the order of the field table, so an expected fragment may run from one
// member into the next.
std::string TreeText(const TestTree& t) { return *json::Write(t); }

TEST(Item, BareValuesAreSets) {
  struct Case {
    const char* json;
    const char* op;
    const char* data;
  };
  // An object is read as an operation when it has a text "op" or a "new". In {"op":7,"new":1} the
  // op is a number, so the whole object becomes the data of a set, while {"new":3} sets just 3.
  for (const auto& c : std::vector<Case>{{"5", "set", "5"},
                                         {R"("x")", "set", R"("x")"},
                                         {R"({"a":1})", "set", R"({"a":1})"},
                                         {R"({"op":"delete"})", "delete", ""},
                                         {R"({"new":3})", "set", "3"},
                                         {R"({"op":7,"new":1})", "set", R"({"op":7,"new":1})"},
                                         {R"({"op":"erase","pos":2})", "erase", ""}}) {
    SCOPED_TRACE(c.json);
    Item item = ItemOf(c.json);
    EXPECT_EQ(item.Operation(), c.op);
    EXPECT_EQ(item.GetData(), c.data);
  }
  // Position and value come back as JSON text, so the string keeps its quotes.
  EXPECT_EQ(ItemOf(R"({"op":"erase","pos":2,"val":"v"})").GetPosition(), "2");
  EXPECT_EQ(ItemOf(R"({"op":"erase","pos":2,"val":"v"})").GetValue(), R"("v")");
  // Leading and repeated slashes add no steps, but a slash at the end leaves an empty last step.
  EXPECT_EQ(PrepareKey("//sorvel//Plan/Version"), (std::vector<std::string>{"sorvel", "Plan", "Version"}));
  EXPECT_EQ(PrepareKey("/a/"), (std::vector<std::string>{"a", ""}));
}

// Each case starts from the same tree, applies one item and checks the tree
// afterwards, or the error's innermost text.
TEST(ApplyItem, OperationsTable) {
  // The values are picked for the cases below: dyn holds both 1 and 1.0 to show that erasing by
  // value compares numbers, and big is 1 so that taking away 2 wraps around.
  const std::string start =
      R"({"Plan":{"Version":4,"name":"p"},"masters":{"m1":"e1"},"l":{"flag":true,"count":10,"big":1,"small":1,"dyn":[1,"a",{"x":1},1.0]},"bynumber":{"1":"one"}})";
  struct Case {
    const char* name;
    const char* key;
    const char* item;
    const char* error;  // innermost text; empty: success
    // A fragment to be found in the written tree, not the whole text. Fragments that start at the
    // opening brace also pin down what comes first.
    const char* after;  // the tree afterwards (success only); empty: unchanged
  };
  // Erasing position 1 of dyn removes "a", since positions count from 0, while erasing the value 1
  // removes two elements, 1 and 1.0. opt is missing from the start tree, so its increment by 3
  // begins at 0.
  const std::vector<Case> cases = {
      {"set a leaf", "/Plan/Version", "7", "", R"({"Plan":{"Version":7,"name":"p"},)"},
      {"replace a leaf", "/Plan/Version", R"({"op":"replace","new":8})", "", R"({"Plan":{"Version":8,"name":"p"},)"},
      {"set a record replaces it whole", "/Plan", R"({"Version":2,"unknown":1})", "", R"({"Plan":{"Version":2},)"},
      {"set null empties the node", "/Plan", "null", "", R"({"Plan":{},)"},
      {"unknown keys are ignored", "/sorvel/Plan/Collections/x", "1", "", ""},
      {"unknown member of a record", "/Plan/Other/x", "1", "", ""},
      {"set creates a table entry", "/masters/m2", R"("e2")", "", R"("masters":{"m1":"e1","m2":"e2"})"},
      {"set walks through a missing entry", "/nested/a/Version", "3", "", R"("nested":{"a":{"Version":3}})"},
      {"delete a table entry", "/masters/m1", R"({"op":"delete"})", "", R"({"Plan":{"Version":4,"name":"p"},"l")"},
      {"delete an absent entry", "/masters/zz", R"({"op":"delete"})", "", ""},
      {"delete a member resets it", "/Plan/name", R"({"op":"delete"})", "", R"({"Plan":{"Version":4},)"},
      {"increment by one", "/l/count", R"({"op":"increment"})", "", R"("count":11,)"},
      {"increment by five", "/l/count", R"({"op":"increment","new":5})", "", R"("count":15,)"},
      {"decrement by two", "/l/count", R"({"op":"decrement","new":2})", "", R"("count":8,)"},
      {"increment unsigned wraps", "/l/big", R"({"op":"decrement","new":2})", "", R"("big":18446744073709551615,)"},
      {"increment a bool", "/l/flag", R"({"op":"increment"})", "Unsupported type of bool", nullptr},
      {"increment an int32", "/l/small", R"({"op":"increment"})", "Type mismatch: expected int, got int32", nullptr},
      {"increment with a bad step", "/l/count", R"({"op":"increment","new":"x"})", "!step", nullptr},
      {"push", "/l/dyn", R"({"op":"push","new":[2]})", "", R"("dyn":[1,"a",{"x":1},1.0,[2]])"},
      {"push on a leaf", "/l/count", R"({"op":"push","new":1})", "Only Slice or Array are supported", nullptr},
      {"pop", "/l/dyn", R"({"op":"pop"})", "", R"("dyn":[1,"a",{"x":1}])"},
      {"pop on a leaf", "/l/text", R"({"op":"pop"})", "Only Slice or Array are supported", nullptr},
      {"pop on an empty list", "/l/names", R"({"op":"pop"})", "Slice is already empty", nullptr},
      {"erase by position", "/l/dyn", R"({"op":"erase","pos":1})", "", R"("dyn":[1,{"x":1},1.0])"},
      {"erase past the end", "/l/dyn", R"({"op":"erase","pos":4})", "pos field is not valid: value len is 4 but pos is 4",
       nullptr},
      {"erase by value, numbers as numbers", "/l/dyn", R"({"op":"erase","val":1})", "", R"("dyn":["a",{"x":1}])"},
      {"erase without pos or val", "/l/dyn", R"({"op":"erase"})", "Erase operation should have pos or val fields non-empty",
       nullptr},
      {"erase on a leaf", "/l/text", R"({"op":"erase","pos":0})", "Only Slice is supported", nullptr},
      {"observe", "/masters/m9", R"({"op":"observe","new":"x"})", "", ""},
      {"unobserve", "/masters/m9", R"({"op":"unobserve"})", "", ""},
      {"unknown operation", "/masters/m1", R"({"op":"frobnicate"})", "Unknown operation \"frobnicate\"", nullptr},
      {"walking into a leaf", "/Plan/Version/x", "1", "Unknown kind uint64 for keys [x]", nullptr},
      {"a table without text keys", "/bynumber/1", R"("uno")", "Invalid key type", nullptr},
      {"a set that does not decode", "/Plan/Version", R"("seven")", "!decode", nullptr},
      {"optional node gets a value", "/l/opt", R"({"op":"increment","new":3})", "", R"("opt":3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no case depends on the one before it.
    TestTree tree;
    ASSERT_TRUE(json::Read(start, tree).has_value());
    const std::string before = TreeText(tree);
    auto r = ApplyItem(tree, c.key, ItemOf(c.item));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      if (std::string(c.after).empty()) {
        // Compares the whole text, so a stray change anywhere in the tree is noticed.
        EXPECT_EQ(TreeText(tree), before);
      } else {
        EXPECT_NE(TreeText(tree).find(c.after), std::string::npos) << TreeText(tree);
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().Text();
    // The error prints the tree as it is after the failed walk, so finding `before` in it also
    // shows that nothing was changed.
    EXPECT_TRUE(text.starts_with(fmt::format("key {}, val: {}, item: ", c.key, before))) << text;
    // A leading '!' marks an error whose innermost text comes from JSON decoding. That wording is
    // not compared; the context in front of it still is.
    if (c.error[0] != '!') {
      EXPECT_EQ(Cause(r.error()).Text(), c.error) << text;
    }
    EXPECT_EQ(TreeText(tree), before) << "a failed operation leaves the tree as it was";
  }
}

TEST(ApplyItem, ErrorTextNamesTheStepThatFailed) {
  TestTree tree;
  // Version is a leaf, so the walk stops there with x left over. The bare 1 shows up in the error
  // in its full form, as a set with "new".
  auto walk = ApplyItem(tree, "/Plan/Version/x", ItemOf("1"));
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().Text(),
            R"(key /Plan/Version/x, val: {"Plan":{},"l":{}}, item: {"op":"set","new":1} (op set): extract failed: )"
            R"(Unknown kind uint64 for keys [x])");
  // The table is empty, yet the delete fails: the key type is refused before an entry is looked
  // for.
  auto remove = ApplyItem(tree, "/bynumber/1", ItemOf(R"({"op":"delete"})"));
  ASSERT_FALSE(remove.has_value());
  EXPECT_NE(remove.error().Text().find("(op delete): remove failed: Invalid key type"), std::string::npos)
      << remove.error().Text();
  // The operation is refused before the walk starts, so the text must not name a walk phase.
  auto unknown = ApplyItem(tree, "/Plan", ItemOf(R"({"op":"x"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text().find("extract failed"), std::string::npos);
}

TEST(ApplyItemSet, StopsAtTheFirstFailure) {
  TestTree tree;
  // One item ends at a record member and the other creates a table entry, so both kinds of last
  // step run in one set.
  ItemSet set{{"/Plan/Version", ItemOf("5")}, {"/masters/a", ItemOf(R"("x")")}};
  ASSERT_TRUE(ApplyItemSet(tree, set).has_value());
  EXPECT_EQ(tree.Plan.Version, 5u);
  EXPECT_EQ(tree.Masters.at("a"), "x");
  // A bool cannot be incremented, and the failure of this item must become the result of the whole
  // set.
  ItemSet bad{{"/l/flag", ItemOf(R"({"op":"increment"})")}};
  EXPECT_FALSE(ApplyItemSet(tree, bad).has_value());
}

}  // namespace
}  // namespace vivodareze::agencypoll::poll

/*
 * Checks the JSON field getters, the in-place list sort, the list helpers and the replaceable
 * clock against small literal inputs. A getter returns a value and an error together, so the cases
 * look at both: a failed lookup still yields the caller's default. The clock case changes
 * process-wide state and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include "pkg/utils/json_fields.h"
#include "pkg/utils/slices.h"

namespace vivodareze::utils {
namespace {

TEST(GetFieldFromMap, ValueDefaultAndErrors) {
  const std::string text = R"({"n": 3, "s": "3", "b": true, "l": [1, "x"], "o": {"k": 1},
                             "ol": [{"a": 1}, {"b": 2}], "mixed": [{"a": 1}, 2], "null": null})";
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  const json::Value& obj = *parsed;
  auto n = GetNumberFromMap(obj, "n", 7);
  EXPECT_EQ(n.value, 3);
  EXPECT_FALSE(n.err);

  auto wrong = GetNumberFromMap(obj, "s", 7);
  EXPECT_EQ(wrong.value, 7);
  EXPECT_EQ(wrong.err.Text(), "expected 's' field to be type of number, got string");

  // A field that is present but null gives the default without an error, unlike the missing field
  // below, which gives the default with one.
  auto null = GetStringFromMap(obj, "null", "dflt");
  EXPECT_EQ(null.value, "dflt");
  EXPECT_FALSE(null.err);

  auto missing = GetBoolFromMap(obj, "nope", true);
  EXPECT_TRUE(missing.value);
  EXPECT_EQ(missing.err.Text(), "could not find 'nope' field");
  // The last argument set to false makes the field optional, so its absence is no longer an error.
  EXPECT_FALSE(GetBoolFromMap(obj, "nope", true, false).err);

  EXPECT_TRUE(GetBoolFromMap(obj, "b", false).value);
  EXPECT_EQ(GetStringFromMap(obj, "s", "").value, "3");
  EXPECT_EQ(GetListFromMap(obj, "l", {}).value.size(), 2u);
  auto object = GetObjectFromMap(obj, "o", json::Value());
  ASSERT_NE(object.value.Find("k"), nullptr);
  EXPECT_EQ(object.value.Find("k")->number_text(), "1");
  EXPECT_EQ(GetObjectListFromMap(obj, "ol", {}).value.size(), 2u);
  // One element that is not an object fails the entire list: the result is the default, not a list
  // holding just {"a": 1}.
  auto mixed = GetObjectListFromMap(obj, "mixed", {});
  EXPECT_TRUE(mixed.value.empty());
  EXPECT_EQ(mixed.err.Text(), "expected 'mixed' field to be type of array of objects, got array");
  auto array = json::Parse("[]");
  EXPECT_TRUE(GetNumberFromMap(*array, "n", 1).err);  // not an object: nothing to find
}

TEST(SortSliceInMap, SortsOnlyListsOfTexts) {
  auto m = json::FreeObject::Parse(R"({"v": ["b", "a", "B"], "mixed": ["b", 1], "empty": [], "text": "zyx"})");
  ASSERT_TRUE(m.has_value());
  SortSliceInMap("v", *m);
  // The order is by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(m->Find("v")->raw(), R"(["B","a","b"])");
  SortSliceInMap("mixed", *m);
  SortSliceInMap("empty", *m);
  SortSliceInMap("text", *m);
  SortSliceInMap("absent", *m);
  // The space after the comma shows that the raw text was left as it was, not parsed and written
  // again.
  EXPECT_EQ(m->Find("mixed")->raw(), R"(["b", 1])");
  EXPECT_EQ(m->Find("empty")->raw(), "[]");
  EXPECT_EQ(m->Find("text")->raw(), R"("zyx")");
  EXPECT_EQ(m->Find("absent"), nullptr);
}

TEST(Slices, IndexAndRemoveFirstMatch) {
  std::vector<std::string> s{"a", "b", "a", "c"};
  EXPECT_EQ(IndexInSlice(s, "a"), 0);
  EXPECT_EQ(IndexInSlice(s, "c"), 3);
  EXPECT_EQ(IndexInSlice(s, "x"), -1);
  // The list is passed by value, so s still holds both "a" elements for the next check.
  EXPECT_EQ(RemoveFromSlice(s, "a"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(RemoveFromSlice(s, "x"), s);
  EXPECT_TRUE(RemoveFromSlice({}, "x").empty());
}

TEST(TimeNow, CanBeReplaced) {
  Time fixed(std::chrono::seconds(42));
  auto old = SetTimeNow([fixed] { return fixed; });
  EXPECT_EQ(TimeNow(), fixed);
  // Handing back the previous function matters because the override would otherwise leak into
  // later tests of the same process.
  SetTimeNow(old);
  EXPECT_NE(TimeNow(), fixed);
}

}  // namespace
}  // namespace vivodareze::utils

/*
 * Pins down small value types with literal inputs and expected results: ids, lists drawn from
 * document metas, protocol sets, versions and raw JSON. The table tests build fresh values for
 * each row and print the row's input on failure, so one bad row is easy to find. No test opens a
 * connection or shares state with another.
 */
#include "quorvex/ids.h"

#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/shared/version.h"

namespace vivodareze::quorvex {
namespace {

using v2::sorveldb::shared::Version;

// The split comes before unescaping, so "coll/my%2Fkey" is valid with the key "my/key". Messages
// quote the raw id: "n%41me" stays escaped there while Collection answers "nAme".
TEST(DocumentIDTest, ValidationMessagesAndParts) {
  struct Case {
    const char* id;
    const char* error;  // "" for none
    const char* collection;
    const char* key;
  } cases[] = {
      {"coll/k1", "", "coll", "k1"},
      {"coll/my%2Fkey", "", "coll", "my/key"},
      {"a/b/c", "Expected 'collection/key', got 'a/b/c'", "a", ""},
      {"nokey", "Expected 'collection/key', got 'nokey'", "nokey", ""},
      {"n%41me", "Expected 'collection/key', got 'n%41me'", "nAme", ""},
      {"/k", "Collection part of '/k' is empty", "", "k"},
      {"c/", "Key part of 'c/' is empty", "c", ""},
      {"", "DocumentID is empty", "", ""},
  };
  for (const auto& c : cases) {
    DocumentID id(c.id);
    Error err = id.Validate();
    EXPECT_EQ(err.Text(), c.error) << c.id;
    EXPECT_EQ(id.Collection(), c.collection) << c.id;
    EXPECT_EQ(id.Key(), c.key) << c.id;
  }
  // Only the empty id is treated differently from Validate; "x" still gets the usual message.
  EXPECT_FALSE(DocumentID("").ValidateOrEmpty());
  EXPECT_TRUE(DocumentID("").IsEmpty());
  EXPECT_EQ(DocumentID("x").ValidateOrEmpty().Text(), "Expected 'collection/key', got 'x'");
}

TEST(DocumentMetaSliceTest, ListsKeepLengthAndOrder) {
  // The blank middle entry must keep its place, so that one position means the same document in
  // all three lists.
  DocumentMetaSlice metas{{"a", DocumentID("c/a"), "1", ""}, {"", DocumentID(""), "", ""}, {"b", DocumentID("c/b"), "2", ""}};
  EXPECT_EQ(metas.Keys(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(metas.Revs(), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_EQ(metas.IDs().size(), 3u);
  EXPECT_EQ(metas.IDs()[2].value, "c/b");
  EXPECT_TRUE(DocumentMetaSlice{}.Keys().empty());
}

TEST(ProtocolSetTest, Membership) {
  ProtocolSet http{ProtocolHTTP};
  EXPECT_TRUE(http.Contains(ProtocolHTTP));
  EXPECT_FALSE(http.Contains(1));
  EXPECT_TRUE(http.ContainsAny({2, ProtocolHTTP}));
  EXPECT_FALSE(http.ContainsAny({}));
  EXPECT_FALSE(ProtocolSet{}.ContainsAny({ProtocolHTTP}));
}

// Everything after the second dot is the sub part, and SubInt has a value only when all of it is a
// number: "7" has one, "2-1" does not.
TEST(VersionTest, Parts) {
  struct Case {
    const char* v;
    int major, minor;
    const char* sub;
    bool sub_int;
  } cases[] = {
      {"3.11", 3, 11, "", false},  {"3.11.2-1", 3, 11, "2-1", false}, {"3.11.2.4", 3, 11, "2.4", false},
      {"3.11.7", 3, 11, "7", true}, {"4", 4, 0, "", false},            {"", 0, 0, "", false},
      {"x.y.z", 0, 0, "z", false},  {"3.11.", 3, 11, "", false},
  };
  for (const auto& c : cases) {
    Version v(c.v);
    EXPECT_EQ(v.Major(), c.major) << c.v;
    EXPECT_EQ(v.Minor(), c.minor) << c.v;
    EXPECT_EQ(v.Sub(), c.sub) << c.v;
    EXPECT_EQ(v.SubInt().has_value(), c.sub_int) << c.v;
  }
}

// Sub parts compare as numbers when both are numeric, so 2 sorts before 10. Otherwise they compare
// as text, which puts "2-1" after "10".
TEST(VersionTest, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"3.11.2", "3.11.10", -1}, {"3.11.2-1", "3.11.10", 1}, {"3.9", "3.11", -1},   {"4", "3.11", 1},
      {"3.11", "3.11.0", -1},    {"3.11.0", "3.11.00", 0},   {"3.11.2", "3.11.2", 0}, {"3.12.0", "3.11.9", 1},
      {"3.11.a", "3.11.b", -1},  {"3.11.10", "3.11.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version(c.a).CompareTo(Version(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Version(c.b).CompareTo(Version(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vivodareze::quorvex

#include "quorvex/codec.h"
#include "quorvex/content_type.h"
#include "quorvex/raw_object.h"

namespace vivodareze::quorvex {
namespace {

TEST(RawObjectTest, PassesBytesThroughBothEncodings) {
  EXPECT_EQ(RawObject{}.MarshalTBin()->bytes(), std::vector<std::uint8_t>{0x18});
  // The space and the trailing zero of 1.50 would be lost if the text were parsed and printed
  // again.
  RawObject doc{R"({"a": 1.50})"};
  EXPECT_EQ(*doc.MarshalJSON(), R"({"a": 1.50})");
  // Inside a body the document keeps its exact text.
  EXPECT_EQ(*BodyOf(std::vector<RawObject>{doc}).JSON(), R"([{"a": 1.50}])");
  RawObject back;
  ASSERT_TRUE(back.UnmarshalJSON("[1]").has_value());
  EXPECT_EQ(back.bytes, "[1]");
  EXPECT_EQ(String(ContentType::kJSON), "application/json");
  EXPECT_EQ(String(ContentType::kTrenbin), "application/x-trenbin");
}

}  // namespace
}  // namespace vivodareze::quorvex

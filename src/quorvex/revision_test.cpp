/*
 * Checks the text form of revisions, its JSON and binary encodings, and the revision calls that
 * carry it. Expected texts are written out by hand, so a change to the alphabet or digit order
 * shows up here even if encoding and decoding still agree with each other.
 */
#include "quorvex/revision.h"

#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/replication.h"
#include "quorvex/testing/connection.h"
#include "trenbin/builder.h"

namespace vivodareze::quorvex {
namespace {

TEST(RevisionTest, TextForms) {
  struct Case {
    uint64_t v;
    // The values sit at the edges of the alphabet: 28 is the first lower-case letter, 54 the first
    // digit character and 63 the last digit. 64 is the first number with two digits. The maximum
    // has eleven: the top one holds the remaining 4 bits, 15 or "N", and ten nines follow.
    const char* text;
  } cases[] = {{0, ""}, {1, "_"}, {63, "9"}, {64, "_-"}, {UINT64_MAX, "N9999999999"}, {28, "a"}, {54, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RevisionText(c.v), c.text) << c.v;
    EXPECT_EQ(RevisionFromText(c.text), c.v) << c.text;
  }
  EXPECT_EQ(RevisionFromText("_*"), 64u);  // a byte outside the alphabet counts as 0

  RevisionUInt64 r;
  ASSERT_TRUE(r.UnmarshalJSON(R"("_-")").has_value());
  EXPECT_EQ(r.Value(), 64u);
  EXPECT_EQ(*r.MarshalJSON(), R"("_-")");
  // Two quotes alone are under 3 bytes, so the earlier 64 is replaced by 0.
  ASSERT_TRUE(r.UnmarshalJSON(R"("")").has_value());
  EXPECT_EQ(r.Value(), 0u);
  EXPECT_EQ(*RevisionUInt64(0).MarshalJSON(), R"("")");

  auto tbin = RevisionUInt64(64).MarshalTBin();
  ASSERT_TRUE(tbin.has_value());
  RevisionUInt64 back;
  ASSERT_TRUE(back.UnmarshalTBin(tbin->slice()).has_value());
  EXPECT_EQ(back.Value(), 64u);
  // An integer is not accepted in place of the text, even though a revision is a number.
  trenbin::Builder b;
  ASSERT_TRUE(b.AddValue(trenbin::NewIntValue(5)).has_value());
  auto num = b.Release();
  ASSERT_TRUE(num.has_value());
  trenbin::OwnedSlice not_text(std::move(*num));
  auto wrong = back.UnmarshalTBin(not_text.slice());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find("Expecting type String"), std::string::npos);
}

// Runs the three revision calls on one connection, so sent[0] to sent[3] follow the order of the
// calls.
TEST(RevisionTest, Calls) {
  auto conn = std::make_shared<testing::ScriptedConnection>();
  auto db = *NewDatabase("a/b", conn);
  auto repl = NewReplication(conn);
  conn->Push({200, R"({"ranges":[["_","A"]],"resume":"_-"})"});
  auto ranges = repl->GetRevisionsByRanges(Context::Background(), *db, "b1", "c",
                                           {{RevisionUInt64(1), RevisionUInt64(64)}}, RevisionUInt64(0));
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(ranges->Resume.Value(), 64u);
  // "A" is the third character of the alphabet, hence 2.
  EXPECT_EQ(ranges->Ranges[0][1].Value(), 2u);
  EXPECT_EQ(conn->sent[0].Path(), "_db/a%2Fb/_api/replication/revisions/ranges");
  // Comparing the whole map also proves that a resume value of 0 adds no parameter.
  EXPECT_EQ(conn->sent[0].query, (std::map<std::string, std::string>{{"batchId", "b1"}, {"collection", "c"}}));
  EXPECT_EQ(*conn->sent[0].bodies_[0].JSON(), R"([["_","_-"]])");

  conn->Push({200, R"({"ranges":[]})"});
  ASSERT_TRUE(repl->GetRevisionsByRanges(Context::Background(), *db, "b1", "c", {}, RevisionUInt64(64)).has_value());
  EXPECT_EQ(conn->sent[1].query["resume"], "_-");

  // Members missing from the reply, such as "maxDepth", do not make the call fail.
  conn->Push({200, R"({"version":2,"rangeMin":"_","count":3,"nodes":[{"hash":1,"count":3}]})"});
  auto tree = repl->GetRevisionTree(Context::Background(), *db, "b1", "c");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->RangeMin.Value(), 1u);
  EXPECT_EQ(tree->Nodes.size(), 1u);

  // The number is above the signed 64-bit maximum and has more digits than a double can hold, so
  // the match below shows that its text is kept as received.
  conn->Push({200, R"([{"_key":"k","n":12345678901234567890}])"});
  auto docs = repl->GetRevisionDocuments(Context::Background(), *db, "b1", "c", {RevisionUInt64(5)});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ((*docs)[0]["n"].text, "12345678901234567890");
  // 5 counts "-", "_", "A", "B", "C", "D" from 0.
  EXPECT_EQ(*conn->sent[3].bodies_[0].JSON(), R"(["D"])");
}

}  // namespace
}  // namespace vivodareze::quorvex

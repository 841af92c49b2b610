/*
 * Exercises the document calls of the edge collection against a scripted connection. The tests
 * follow the members of an answer into their targets, check that refused arguments send nothing,
 * and check that a batch sends one request per document with the context narrowed to it. Answers
 * are consumed in the order they were pushed, one per request sent, so a document refused before
 * sending uses up none.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"
#include "quorvex/graph.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// The record written and read back in these tests. Its member Key is bound to the JSON name
// "_key", which is how a batch without a key list finds the key of such a record.
struct Edge {
  std::string Key;
  std::string From;
  int64_t W = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("_key", &Edge::Key, record::kOmitEmpty),
                         record::MakeField("_from", &Edge::From, record::kOmitEmpty), record::MakeField("w", &Edge::W));
  }
};

struct EdgeDocumentsFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  CollectionPtr col;
  EdgeDocumentsFixture() {
    GraphDefinition def;
    def.Name = "g";
    // The names "d", "g" and "e" make up kEdgePath below; changing one here means changing it
    // there.
    col = *NewEdgeCollection("e", *NewGraph(def, *NewDatabase("d", conn)));
  }
  const testing::RecordingRequest& sent(size_t i) const { return conn->sent.at(i); }
  // The JSON of the first body set on request i, or an empty text when that request had none.
  std::string body(size_t i) const {
    const auto& b = sent(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

constexpr const char* kEdgePath = "_db/d/_api/gharial/g/edge/e";
Context Bg() { return Context::Background(); }

TEST(EdgeDocumentsTest, AnswerMembersReachTheirTargets) {
  // The result comes from "edge"; an answer without it is no error.
  EdgeDocumentsFixture f;
  Edge read;
  f.conn->Push({200, R"({"edge":{"_key":"k","_from":"v/1","w":4}})"});
  f.conn->Push({200, R"({"vertex":{"_key":"k"}})"});
  auto [meta, err] = f.col->ReadDocument(Bg(), "k", TargetOf(&read));
  EXPECT_FALSE(err);
  EXPECT_EQ(meta.Key, "k");
  EXPECT_EQ(read.W, 4);
  // The second answer has only a "vertex" member. Nothing is taken from it, so the metadata must
  // equal a default one.
  auto [empty, err2] = f.col->ReadDocument(Bg(), "k", Target());
  EXPECT_FALSE(err2);
  EXPECT_EQ(empty, DocumentMeta{});

  // Old and new versions of an update come from "old" and "new".
  EdgeDocumentsFixture g;
  Edge old_edge, new_edge;
  // The previous revision is part of "edge" and ends up in the metadata, while the two versions of
  // the document are members of their own beside it.
  g.conn->Push({200, R"({"edge":{"_key":"k","_rev":"2","_oldRev":"1"},"old":{"w":1},"new":{"w":2}})"});
  Context ctx = WithReturnNew(WithReturnOld(Bg(), TargetOf(&old_edge)), TargetOf(&new_edge));
  auto [umeta, uerr] = g.col->UpdateDocument(ctx, "k", BodyOf(Edge{"", "", 2}));
  EXPECT_FALSE(uerr);
  EXPECT_EQ(umeta.OldRev, "1");
  EXPECT_EQ(old_edge.W, 1);
  EXPECT_EQ(new_edge.W, 2);
  EXPECT_EQ(g.sent(0).query.at("returnOld"), "true");
  EXPECT_EQ(g.sent(0).query.at("returnNew"), "true");

  // A "new" member that does not decode fails the call, and a failed single
  // call answers no metadata.
  EdgeDocumentsFixture h;
  // The metadata itself decodes well here, with key "k". It is the failing "new" member that makes
  // the single call drop it.
  h.conn->Push({201, R"({"edge":{"_key":"k"},"new":{"w":"not a number"}})"});
  auto [cmeta, cerr] = h.col->CreateDocument(WithReturnNew(Bg(), TargetOf(&new_edge)), BodyOf(Edge{}));
  EXPECT_TRUE(cerr);
  EXPECT_EQ(cmeta, DocumentMeta{});
}

TEST(EdgeDocumentsTest, RefusedArgumentsSendNothing) {
  Edge old_edge;
  using Call = std::function<Error(Collection&)>;
  // Every call is reduced to its error, the second of the pair for single calls and error() for
  // batches, so that one table covers both.
  struct Case {
    const char* text;
    Call call;
  } cases[] = {
      {"key is empty", [](Collection& c) { return c.ReadDocument(Bg(), "", Target()).second; }},
      {"key is empty", [](Collection& c) { return c.RemoveDocument(Bg(), "").second; }},
      {"document nil", [](Collection& c) { return c.CreateDocument(Bg(), Body()).second; }},
      {"update nil", [](Collection& c) { return c.UpdateDocument(Bg(), "k", Body()).second; }},
      {"document nil", [](Collection& c) { return c.ReplaceDocument(Bg(), "k", Body()).second; }},
      {"ReturnOld is not supported when removing edges",
       [&](Collection& c) { return c.RemoveDocument(WithReturnOld(Bg(), TargetOf(&old_edge)), "k").second; }},
      {"updates data must be of kind Array, got struct",
       [](Collection& c) { return c.UpdateDocuments(Bg(), nullptr, BodyOf(Edge{})).error(); }},
      {"documents data must be of kind Array, got map",
       [](Collection& c) { return c.CreateDocuments(Bg(), Body::FromJSON("{}")).error(); }},
      {"expected 2 keys, got 1",
       [](Collection& c) {
         // Two documents against one key: the count is compared before any document is looked at.
         std::vector<std::string> keys{"a"};
         return c.ReplaceDocuments(Bg(), &keys, BodyOf(std::vector<Edge>(2))).error();
       }},
      {"key is empty",
       [](Collection& c) {
         // The valid key "a" comes first, yet it must not be sent either, because the whole list
         // is checked before the first removal.
         std::vector<std::string> keys{"a", ""};
         return c.RemoveDocuments(Bg(), &keys).error();
       }},
      {"keys nil",
       [](Collection& c) {
         // An empty list is still a list, so the kind check passes and the missing keys are what
         // gets refused.
         std::vector<Edge> results;
         return c.ReadDocuments(Bg(), nullptr, TargetOf(&results)).error();
       }},
      {"expected 3 keys, got 2",
       [](Collection& c) {
         // The message counts the result slots as expected and the keys as given.
         std::vector<Edge> results(3);
         std::vector<std::string> keys{"a", "b"};
         return c.ReadDocuments(Bg(), &keys, TargetOf(&results)).error();
       }},
      {"results data must be of kind Array, got struct",
       [](Collection& c) {
         Edge one;
         std::vector<std::string> keys{"a"};
         return c.ReadDocuments(Bg(), &keys, TargetOf(&one)).error();
       }},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, so an empty record of requests speaks for this one call.
    EdgeDocumentsFixture f;
    Error err = tc.call(*f.col);
    ASSERT_TRUE(err) << tc.text;
    EXPECT_EQ(err.Text(), tc.text);
    EXPECT_TRUE(f.conn->sent.empty()) << tc.text;
  }
}

TEST(EdgeDocumentsTest, BatchSendsOneRequestPerDocumentAndKeepsGoing) {
  // Without keys each key comes from its document; a document without one
  // fails at its position and the others are still written.
  EdgeDocumentsFixture f;
  // Four elements, of which only positions 0 and 2 have a key. Hence two scripted answers, and the
  // 409 belongs to position 2, not to position 1.
  Body updates = Body::FromJSON(R"([{"_key":"a","w":1},{"w":2},{"_key":"c/d","w":3},7])");
  f.conn->Push({200, R"({"edge":{"_key":"a","_rev":"1"}})"});
  f.conn->Push({409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})"});
  auto batch = f.col->UpdateDocuments(Bg(), nullptr, updates);
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  ASSERT_EQ(f.conn->sent.size(), 2u);
  EXPECT_EQ(f.sent(0).Path(), std::string(kEdgePath) + "/a");
  EXPECT_EQ(f.sent(1).Path(), std::string(kEdgePath) + "/c%2Fd");
  // The document is sent as given: its "_key" stays in the body although the path names it too.
  EXPECT_EQ(f.body(0), R"({"_key":"a","w":1})");
  ASSERT_EQ(batch->Metas.size(), 4u);
  ASSERT_EQ(batch->Errors.size(), 4u);
  EXPECT_EQ(batch->Metas[0].Rev, "1");
  EXPECT_FALSE(batch->Errors[0]);
  EXPECT_EQ(batch->Errors[1].Text(), "Document contains no '_key' entry");
  // Recognised by the status 409. The number 1200 in the same answer is not on the conflict list
  // but on that of IsPreconditionFailed.
  EXPECT_TRUE(IsConflict(batch->Errors[2]));
  EXPECT_EQ(batch->Metas[2], DocumentMeta{});
  // A number parsed from JSON is reported as float64, unlike the int of a body made from an
  // int64_t.
  EXPECT_EQ(batch->Errors[3].Text(), "Document must be struct or map. Got float64");

  // Records find their key field by its JSON name.
  EdgeDocumentsFixture g;
  g.conn->Push({201, R"({"edge":{"_key":"x"}})"});
  auto replaced = g.col->ReplaceDocuments(Bg(), nullptr, BodyOf(std::vector<Edge>{{"x", "v/1", 1}}));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(g.sent(0).Method(), "PUT");
  EXPECT_EQ(g.sent(0).Path(), std::string(kEdgePath) + "/x");

  // Given keys win over the documents' own; an absent element is refused
  // at its position.
  EdgeDocumentsFixture h;
  std::vector<std::string> keys{"k1", "k2"};
  h.conn->Push({200, R"({"edge":{"_key":"k1"}})"});
  // The key "other" must not appear in the path, and the null at position 1 is refused without a
  // request, so one answer is enough.
  auto keyed = h.col->UpdateDocuments(Bg(), &keys, Body::FromJSON(R"([{"_key":"other"},null])"));
  ASSERT_TRUE(keyed.has_value());
  ASSERT_EQ(h.conn->sent.size(), 1u);
  EXPECT_EQ(h.sent(0).Path(), std::string(kEdgePath) + "/k1");
  EXPECT_EQ(keyed->Errors[1].Text(), "update nil");
}

TEST(EdgeDocumentsTest, BatchNarrowsTheContextPerDocument) {
  // Revisions: one per document, as If-Match; too few end the batch at the
  // first document without one, after the earlier ones were sent.
  EdgeDocumentsFixture f;
  // One revision for two keys. Position 0 goes out with "r0", then position 1 finds no revision
  // and the whole call fails.
  Context revs = WithOption(Bg(), kKeyRevisions, std::vector<std::string>{"r0"});
  std::vector<std::string> keys{"a", "b"};
  auto removed = f.col->RemoveDocuments(revs, &keys);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Text(), "Index out of range: revisions");
  ASSERT_EQ(f.conn->sent.size(), 1u);
  EXPECT_EQ(f.sent(0).headers.at("If-Match"), "r0");

  // New versions land in the slot of their document.
  EdgeDocumentsFixture g;
  // Starts empty and must hold two elements after the batch. The result list of ReadDocuments, by
  // contrast, needs its length beforehand.
  std::vector<Edge> created;
  g.conn->Push({201, R"({"edge":{"_key":"a"},"new":{"_key":"a","w":1}})"});
  g.conn->Push({202, R"({"edge":{"_key":"b"},"new":{"_key":"b","w":2}})"});
  auto batch = g.col->CreateDocuments(WithReturnNew(Bg(), TargetOf(&created)),
                                      BodyOf(std::vector<Edge>{{"a", "", 1}, {"b", "", 2}}));
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].W, 1);
  EXPECT_EQ(created[1].Key, "b");
  EXPECT_EQ(batch->Metas[1].Key, "b");

  // Reads fill the result slot of their key.
  EdgeDocumentsFixture h;
  // Sized to the two keys in advance, since a different length would be refused before sending.
  std::vector<Edge> read(2);
  std::vector<std::string> read_keys{"a", "b"};
  h.conn->Push({200, R"({"edge":{"_key":"a","w":5}})"});
  // The second read fails, but the batch itself still succeeds: the error sits at position 1 and
  // slot 1 keeps its default value.
  h.conn->Push({404, R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"missing"})"});
  auto reads = h.col->ReadDocuments(Bg(), &read_keys, TargetOf(&read));
  ASSERT_TRUE(reads.has_value());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].W, 5);
  EXPECT_EQ(read[1].Key, "");
  EXPECT_TRUE(IsNotFound(reads->Errors[1]));
  EXPECT_EQ(h.sent(1).Path(), std::string(kEdgePath) + "/b");

  // No keys at all: nothing to remove, nothing sent.
  EdgeDocumentsFixture k;
  // A null key list is an empty success, with no entries in the batch rather than one per
  // document.
  auto none = k.col->RemoveDocuments(Bg(), nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Errors.empty());
  EXPECT_TRUE(k.conn->sent.empty());
}

}  // namespace
}  // namespace vivodareze::quorvex

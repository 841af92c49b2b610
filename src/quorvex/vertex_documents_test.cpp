/*
 * Drives the vertex handle's document calls against a scripted connection that plays back queued
 * answers and records each request. Answers must be pushed before the call that uses them, in the
 * order in which requests go out; an element refused locally uses none. The tests then compare the
 * returned metadata and errors, the filled holders, and the recorded path, method, query, headers
 * and body. They cover holders and options on single calls, refusals that must send nothing, and
 * lists in which elements fail on their own.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/graph.h"
#include "quorvex/testing/connection.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// The key is left out of the JSON when empty, so VertexDoc{"", 2} is written as {"n":2}, while n
// is written even at 0.
struct VertexDoc {
  std::string Key;
  int64_t N = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("_key", &VertexDoc::Key, record::kOmitEmpty), record::MakeField("n", &VertexDoc::N));
  }
};
using DocMap = std::map<std::string, std::string>;

// Builds collection "v" of graph "g" in database "d", which gives the route
// "_db/d/_api/gharial/g/vertex/v". Every fixture owns a fresh connection, so its request numbers
// start at 0.
struct VertexDocumentsFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  CollectionPtr col;
  VertexDocumentsFixture() {
    GraphDefinition def;
    def.Name = "g";
    col = *NewVertexCollection("v", *NewGraph(def, *NewDatabase("d", conn)));
  }
  const testing::RecordingRequest& sent(size_t i) const { return conn->sent.at(i); }
  // Gives "" for a request that carried no body, otherwise the JSON of the first one set.
  std::string body(size_t i) const {
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

// Doubled braces are literal braces to fmt, and the key is used twice: Vertex("a", "1") gives
// {"vertex":{"_key":"a","_id":"v/a","_rev":"1"}}.
std::string Vertex(std::string_view key, std::string_view rev) {
  return fmt::format(R"({{"vertex":{{"_key":"{}","_id":"v/{}","_rev":"{}"}}}})", key, key, rev);
}

TEST(VertexDocumentsTest, HoldersAndOptions) {
  VertexDocumentsFixture f;
  VertexDoc read;
  bool dirty = false;
  f.conn->Push({200, R"({"vertex":{"_key":"a","_rev":"1","n":5}})"});
  // Metadata and document both come from the one "vertex" member, so the key lands in meta and n
  // in read.
  auto [meta, err] = f.col->ReadDocument(WithAllowDirtyReads(Context::Background(), &dirty), "a", TargetOf(&read));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(meta.Key, "a");
  EXPECT_EQ(read.N, 5);
  EXPECT_EQ(f.sent(0).headers.at("x-sorvel-allow-dirty-read"), "true");

  VertexDoc old_doc, new_doc;
  // Each With call returns a new context around the previous one, so this one asks for the old and
  // the new document together.
  Context ctx = WithReturnNew(WithReturnOld(Context::Background(), TargetOf(&old_doc)), TargetOf(&new_doc));
  ctx = WithOption(ctx, kKeyKeepNull, false);
  f.conn->Push({200, R"({"vertex":{"_key":"a","_rev":"2"},"old":{"n":1},"new":{"n":2}})"});
  auto updated = f.col->UpdateDocument(ctx, "a", BodyOf(VertexDoc{"", 2}));
  ASSERT_FALSE(updated.second);
  EXPECT_EQ(old_doc.N, 1);
  EXPECT_EQ(new_doc.N, 2);
  EXPECT_EQ(f.sent(1).query.at("returnOld"), "true");
  EXPECT_EQ(f.sent(1).query.at("returnNew"), "true");
  EXPECT_EQ(f.sent(1).query.at("keepNull"), "false");
  // The empty key is absent from the body; the document is named by the path alone.
  EXPECT_EQ(f.body(1), R"({"n":2})");

  // A holder that cannot take its member fails the call: no metadata.
  std::vector<int> wrong;
  f.conn->Push({201, R"({"vertex":{"_key":"a"},"new":{"n":2}})"});
  // The server's 201 is accepted and the metadata is read first; the error arises only when the
  // object under "new" meets a list of int.
  auto created = f.col->CreateDocument(WithReturnNew(Context::Background(), TargetOf(&wrong)), BodyOf(VertexDoc{}));
  EXPECT_TRUE(created.second);
  EXPECT_EQ(created.first, DocumentMeta{});

  // A removal cannot hand back the old document: refused before sending.
  size_t before = f.conn->sent.size();
  auto removed = f.col->RemoveDocument(WithReturnOld(Context::Background(), TargetOf(&old_doc)), "a");
  ASSERT_TRUE(removed.second);
  EXPECT_EQ(removed.second.Text(), "ReturnOld is not support when removing vertices");
  // An unchanged request count shows that the refusal came before sending.
  EXPECT_EQ(f.conn->sent.size(), before);

  // Silent writes read nothing.
  f.conn->Push({201, R"({"vertex":{"_key":"a","_rev":"3"}})"});
  // The answer does contain metadata, so the empty result shows that it was not read.
  auto silent = f.col->CreateDocument(WithOption(Context::Background(), kKeySilent, true), BodyOf(VertexDoc{}));
  EXPECT_FALSE(silent.second);
  EXPECT_EQ(silent.first, DocumentMeta{});
}

TEST(VertexDocumentsTest, ArgumentsAreRefusedBeforeSending) {
  VertexDocumentsFixture f;
  Context ctx = Context::Background();
  std::vector<std::string> two{"a", "b"};
  // The first key is good, so an empty request log also proves that the list was checked as a
  // whole before its first element ran.
  std::vector<std::string> holey{"a", ""};
  std::vector<VertexDoc> three(3), two_docs(2);
  VertexDoc one;
  const std::vector<std::string> none;
  // The calls run while this array is being filled; the loop below only compares their errors. No
  // answers are queued, since none of the cases may reach the connection.
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"read empty key", f.col->ReadDocument(ctx, "", Target()).second, "key is empty"},
      {"create nil", f.col->CreateDocument(ctx, Body()).second, "document nil"},
      {"update nil", f.col->UpdateDocument(ctx, "a", Body()).second, "update nil"},
      {"replace nil", f.col->ReplaceDocument(ctx, "a", Body()).second, "document nil"},
      {"remove empty key", f.col->RemoveDocument(ctx, "").second, "key is empty"},
      {"reads not a list", f.col->ReadDocuments(ctx, &two, TargetOf(&one)).error(),
       "results data must be of kind Array, got struct"},
      {"reads no keys", f.col->ReadDocuments(ctx, nullptr, TargetOf(&two_docs)).error(), "keys nil"},
      {"reads count", f.col->ReadDocuments(ctx, &two, TargetOf(&three)).error(), "expected 3 keys, got 2"},
      {"reads empty key", f.col->ReadDocuments(ctx, &holey, TargetOf(&two_docs)).error(), "key is empty"},
      {"creates not a list", f.col->CreateDocuments(ctx, BodyOf(DocMap{})).error(),
       "documents data must be of kind Array, got map"},
      {"updates not a list", f.col->UpdateDocuments(ctx, nullptr, BodyOf(one)).error(),
       "updates data must be of kind Array, got struct"},
      {"updates count", f.col->UpdateDocuments(ctx, &two, BodyOf(three)).error(), "expected 3 keys, got 2"},
      {"replaces empty key", f.col->ReplaceDocuments(ctx, &holey, BodyOf(two_docs)).error(), "key is empty"},
      {"replaces not a list", f.col->ReplaceDocuments(ctx, &two, BodyOf(1)).error(),
       "documents data must be of kind Array, got int"},
      {"removes empty key", f.col->RemoveDocuments(ctx, &holey).error(), "key is empty"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.err) << tc.name;
    EXPECT_EQ(tc.err.Text(), tc.want) << tc.name;
  }
  EXPECT_TRUE(f.conn->sent.empty());

  // No keys to remove: two empty lists, nothing sent.
  for (const std::vector<std::string>* keys : {static_cast<const std::vector<std::string>*>(nullptr), &none}) {
    auto removed = f.col->RemoveDocuments(ctx, keys);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(removed->Metas.empty());
    EXPECT_TRUE(removed->Errors.empty());
  }
  EXPECT_TRUE(f.conn->sent.empty());
}

TEST(VertexDocumentsTest, ListsRunOneRequestPerElement) {
  // Updates without keys: each element names its own; one without a key
  // fails alone.
  VertexDocumentsFixture f;
  // Three elements but two answers: the second has no key and sends nothing, so the 409 goes to
  // the third.
  std::vector<DocMap> updates{{{"_key", "a"}, {"n", "1"}}, {{"n", "2"}}, {{"_key", "c/d"}}};
  f.conn->Push({200, Vertex("a", "1")});
  f.conn->Push({409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})"});
  auto batch = f.col->UpdateDocuments(Context::Background(), nullptr, BodyOf(updates));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  // The lists keep three slots although only two requests went out.
  ASSERT_EQ(batch->Metas.size(), 3u);
  EXPECT_EQ(batch->Metas[0].Rev, "1");
  EXPECT_FALSE(batch->Errors[0]);
  EXPECT_EQ(batch->Errors[1].Text(), "Document contains no '_key' entry");
  EXPECT_EQ(batch->Metas[1], DocumentMeta{});
  // A server refusal stays in its element's slot, while the call as a whole succeeds.
  EXPECT_TRUE(IsConflict(batch->Errors[2]));
  ASSERT_EQ(f.conn->sent.size(), 2u);
  EXPECT_EQ(f.sent(0).Path(), "_db/d/_api/gharial/g/vertex/v/a");
  // The slash in the key is escaped, so it stays within the last segment.
  EXPECT_EQ(f.sent(1).Path(), "_db/d/_api/gharial/g/vertex/v/c%2Fd");
  EXPECT_EQ(f.sent(1).Method(), "PATCH");

  // An absent element: "update nil" under a given key, "Document is nil"
  // when its key must come from it.
  std::vector<std::optional<VertexDoc>> holey{VertexDoc{"a", 1}, std::nullopt};
  std::vector<std::string> keys{"a", "b"};
  VertexDocumentsFixture g;
  // No answers are queued for g, and the outcome of element 0 is left unchecked; what counts is
  // the error in slot 1.
  auto with_keys = g.col->UpdateDocuments(Context::Background(), &keys, BodyOf(holey));
  ASSERT_TRUE(with_keys.has_value());
  EXPECT_EQ(with_keys->Errors[1].Text(), "update nil");
  auto without = g.col->ReplaceDocuments(Context::Background(), nullptr, BodyOf(holey));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->Errors[1].Text(), "Document is nil");
  EXPECT_EQ(g.sent(1).Method(), "PUT");
  // Each of the two calls sent element 0 and refused element 1 locally, which makes one PATCH and
  // one PUT.
  EXPECT_EQ(g.conn->sent.size(), 2u);

  // Creates: an absent element fails alone; element i's new document lands
  // in holder i.
  VertexDocumentsFixture h;
  // Starts empty and must hold three slots afterwards. The refused element keeps its place with n
  // at 0, so the third document lands at index 2 and not at 1.
  std::vector<VertexDoc> created;
  std::vector<std::optional<VertexDoc>> docs{VertexDoc{"", 1}, std::nullopt, VertexDoc{"", 3}};
  h.conn->Push({201, R"({"vertex":{"_key":"x"},"new":{"_key":"x","n":1}})"});
  // A 202 counts as success just as the 201 does.
  h.conn->Push({202, R"({"vertex":{"_key":"z"},"new":{"_key":"z","n":3}})"});
  auto made = h.col->CreateDocuments(WithReturnNew(Context::Background(), TargetOf(&created)), BodyOf(docs));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Metas[0].Key, "x");
  EXPECT_EQ(made->Errors[1].Text(), "document nil");
  EXPECT_EQ(made->Metas[2].Key, "z");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].N, 1);
  EXPECT_EQ(created[1].N, 0);
  EXPECT_EQ(created[2].N, 3);
  EXPECT_EQ(h.body(0), R"({"n":1})");
  EXPECT_EQ(h.sent(0).query.at("returnNew"), "true");

  // Reads fill holder i with key i; revisions go one per element, and a
  // missing one ends the call.
  VertexDocumentsFixture r;
  std::vector<VertexDoc> read(2);
  std::vector<std::string> two{"a", "b"};
  r.conn->Push({200, R"({"vertex":{"_key":"a","n":1}})"});
  r.conn->Push({404, R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"missing"})"});
  // One revision per key: the narrowed context gives element 0 "r1" and element 1 "r2", each seen
  // as If-Match.
  Context revs = WithOption(Context::Background(), kKeyRevisions, std::vector<std::string>{"r1", "r2"});
  auto reads = r.col->ReadDocuments(revs, &two, TargetOf(&read));
  ASSERT_TRUE(reads.has_value());
  EXPECT_EQ(read[0].N, 1);
  // The 404 fails only its own slot, and read[0] keeps what the first answer gave.
  EXPECT_TRUE(IsNotFound(reads->Errors[1]));
  EXPECT_EQ(r.sent(0).headers.at("If-Match"), "r1");
  EXPECT_EQ(r.sent(1).headers.at("If-Match"), "r2");
  // Two keys but one revision: element 0 is sent with "r1", narrowing to index 1 fails, and the
  // whole call answers that error. Two reads and this one removal make three requests.
  Context short_revs = WithOption(Context::Background(), kKeyRevisions, std::vector<std::string>{"r1"});
  auto cut = r.col->RemoveDocuments(short_revs, &two);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "Index out of range: revisions");
  EXPECT_EQ(r.conn->sent.size(), 3u);  // the first element was removed
}

}  // namespace
}  // namespace vivodareze::quorvex

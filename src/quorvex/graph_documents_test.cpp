// The document calls that vertex and edge collections share, for both kinds
// at once: each kind reaches the graph routes under its own name and reads
// its answer from its own member.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"
#include "quorvex/graph.h"
#include "quorvex/testing/connection.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// One entry per collection kind. The tests loop over the table below and build their expectations
// from these fields, so a further kind needs a new entry there and no new test code. Since a
// single test covers both kinds, the checks print the name to tell which one failed.
struct DocumentKind {
  const char* name;       // "vertex", "edge": also the answer's member
  const char* collection;
  // Gives both factories one signature, so the fixture can build either kind without knowing which
  // it has.
  std::function<Result<CollectionPtr>(const std::string&, GraphPtr)> make;
  // For the vertex entry this is "_db/d/_api/gharial/g/vertex/v". The "d" and "g" are the database
  // and graph names that GraphDocumentsFixture uses, so they have to change together.
  std::string path() const { return std::string("_db/d/_api/gharial/g/") + name + "/" + collection; }
};

const DocumentKind kDocumentKinds[] = {
    {"vertex", "v", [](const std::string& n, GraphPtr g) { return NewVertexCollection(n, g); }},
    {"edge", "e", [](const std::string& n, GraphPtr g) { return NewEdgeCollection(n, g); }},
};

// Builds one collection of the given kind on its own scripted connection, so the requests of one
// fixture do not show up in another.
struct GraphDocumentsFixture {
  explicit GraphDocumentsFixture(const DocumentKind& kind) {
    GraphDefinition def;
    def.Name = "g";
    // The database is built on conn, the graph on the database and the collection on the graph, so
    // what col sends ends up in conn->sent. conn has its initializer and is therefore ready before
    // this body runs.
    col = *kind.make(kind.collection, *NewGraph(def, *NewDatabase("d", conn)));
  }
  const testing::RecordingRequest& sent(size_t i) const { return conn->sent.at(i); }
  // JSON text of the request's first body, or an empty string when the request carried none.
  std::string body(size_t i) const {
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  CollectionPtr col;
};

TEST(GraphDocumentsTest, SingleCallsUseTheirRoutesAndStatuses) {
  using Call = std::function<ValueWithError<DocumentMeta>(Collection&)>;
  // The lambdas in the table capture this by reference, so it has to be declared before the table
  // and live as long.
  Body doc = BodyOf(std::map<std::string, int>{{"n", 1}});
  struct Case {
    const char* name;
    Call call;
    const char* method;
    // The read uses the key "a/b" and expects "/a%2Fb": a slash inside a key must not open a new
    // path segment. It is empty for create, which posts to the collection's route itself.
    const char* path;  // after the collection's route
    std::vector<int> accepted;
    // Success codes that this call must still turn down. Create refuses 200 while update accepts
    // it, so each call has its own exact list and not a range.
    std::vector<int> refused;
  } cases[] = {
      {"read", [](Collection& c) { return c.ReadDocument(Context::Background(), "a/b", Target()); }, "GET", "/a%2Fb", {200}, {201, 202}},
      {"create", [&](Collection& c) { return c.CreateDocument(Context::Background(), doc); }, "POST", "", {201, 202}, {200}},
      {"update", [&](Collection& c) { return c.UpdateDocument(Context::Background(), "k", doc); }, "PATCH", "/k", {200, 201, 202}, {204}},
      {"replace", [&](Collection& c) { return c.ReplaceDocument(Context::Background(), "k", doc); }, "PUT", "/k", {201, 202}, {200}},
      {"remove", [](Collection& c) { return c.RemoveDocument(Context::Background(), "k"); }, "DELETE", "/k", {200, 202}, {201}},
  };
  for (const DocumentKind& kind : kDocumentKinds) {
    // For the vertex kind this gives {"vertex":{"_key":"k","_id":"v/k","_rev":"r1"}}.
    const std::string answer =
        std::string(R"({")") + kind.name + R"(":{"_key":"k","_id":")" + kind.collection + R"(/k","_rev":"r1"}})";
    for (const auto& tc : cases) {
      const std::string what = std::string(kind.name) + " " + tc.name;
      for (int status : tc.accepted) {
        // A new fixture for each status keeps sent(0) the request of this very call.
        GraphDocumentsFixture f(kind);
        f.conn->Push({status, answer});
        auto [meta, err] = tc.call(*f.col);
        ASSERT_FALSE(err) << what << " " << status << ": " << err.Text();
        EXPECT_EQ(meta.Rev, "r1") << what;
        EXPECT_EQ(meta.ID.value, std::string(kind.collection) + "/k") << what;
        ASSERT_EQ(f.conn->sent.size(), 1u) << what;
        EXPECT_EQ(f.sent(0).Method(), tc.method) << what;
        EXPECT_EQ(f.sent(0).Path(), kind.path() + tc.path) << what;
      }
      for (int status : tc.refused) {
        GraphDocumentsFixture f(kind);
        // The answer is the same well-formed one as above, so only the status can cause the error,
        // and the metadata must stay empty although the body could be read.
        f.conn->Push({status, answer});
        auto [meta, err] = tc.call(*f.col);
        EXPECT_TRUE(IsSorvelErrorWithCode(err, status)) << what << " " << status;
        EXPECT_EQ(err.Text(), "Unexpected status code " + std::to_string(status)) << what;
        EXPECT_EQ(meta, DocumentMeta{}) << what;
      }
    }
    // An answer without the kind's member is no error; the metadata stays
    // empty. Writes send the document itself, never a list.
    GraphDocumentsFixture f(kind);
    f.conn->Push({202, R"({"other":{"_key":"k"}})"});
    auto [meta, err] = f.col->CreateDocument(Context::Background(), doc);
    EXPECT_FALSE(err) << kind.name;
    EXPECT_EQ(meta, DocumentMeta{}) << kind.name;
    EXPECT_EQ(f.body(0), R"({"n":1})") << kind.name;
  }
}

TEST(GraphDocumentsTest, SilentListsKeepTheirFailures) {
  Context silent = WithOption(Context::Background(), kKeySilent, true);
  // Makes a new Body for each call. The array has three elements, and the create sends one request
  // for each of them.
  const auto three = [] { return Body::FromJSON(R"([{"n":1},{"n":2},{"n":3}])"); };
  for (const DocumentKind& kind : kDocumentKinds) {
    // Every element written: nothing to report.
    GraphDocumentsFixture f(kind);
    // One answer per element, with an empty body, because a silent write has no metadata to read.
    for (int i = 0; i < 3; ++i) f.conn->Push({202, ""});
    auto all_ok = f.col->CreateDocuments(silent, three());
    ASSERT_TRUE(all_ok.has_value()) << kind.name;
    // With no failure both lists are empty instead of holding three blank entries, so a caller
    // must check for that before using an element's index.
    EXPECT_TRUE(all_ok->Metas.empty()) << kind.name;
    EXPECT_TRUE(all_ok->Errors.empty()) << kind.name;
    EXPECT_EQ(f.conn->sent.size(), 3u) << kind.name;
    EXPECT_EQ(f.sent(0).query.at("silent"), "true") << kind.name;

    // One element refused: the call must not look like a full success, and
    // the caller learns which one.
    GraphDocumentsFixture g(kind);
    g.conn->Push({202, ""});
    // Only the second of the three answers is a failure; the third is still used, so one refused
    // element does not stop the rest.
    g.conn->Push({409, R"({"error":true,"code":409,"errorNum":1210,"errorMessage":"unique constraint violated"})"});
    g.conn->Push({202, ""});
    auto one_failed = g.col->CreateDocuments(silent, three());
    ASSERT_TRUE(one_failed.has_value()) << kind.name;
    // As soon as one element fails, both lists have one entry per input element, and index 1 is
    // the second document.
    ASSERT_EQ(one_failed->Errors.size(), 3u) << kind.name;
    ASSERT_EQ(one_failed->Metas.size(), 3u) << kind.name;
    EXPECT_FALSE(one_failed->Errors[0]) << kind.name;
    EXPECT_TRUE(IsConflict(one_failed->Errors[1])) << kind.name;
    EXPECT_FALSE(one_failed->Errors[2]) << kind.name;
    EXPECT_EQ(one_failed->Metas[0], DocumentMeta{}) << kind.name;

    // The same for removals.
    GraphDocumentsFixture h(kind);
    std::vector<std::string> keys{"a", "b"};
    // Here the first element fails, and the second key is still sent and succeeds.
    h.conn->Push({503, ""});
    h.conn->Push({200, ""});
    auto removed = h.col->RemoveDocuments(silent, &keys);
    ASSERT_TRUE(removed.has_value()) << kind.name;
    ASSERT_EQ(removed->Errors.size(), 2u) << kind.name;
    EXPECT_TRUE(IsSorvelErrorWithCode(removed->Errors[0], 503)) << kind.name;
    EXPECT_FALSE(removed->Errors[1]) << kind.name;
  }
}

TEST(GraphDocumentsTest, ExistenceAndImportUseThePlainCollection) {
  for (const DocumentKind& kind : kDocumentKinds) {
    GraphDocumentsFixture f(kind);
    // The 200 is for the first check and the 404 for the second: a missing document is the plain
    // answer false, not an error.
    f.conn->Push({200, ""});
    f.conn->Push({404, ""});
    EXPECT_EQ(f.col->DocumentExists(Context::Background(), "k"), true) << kind.name;
    EXPECT_EQ(f.col->DocumentExists(Context::Background(), "k"), false) << kind.name;
    EXPECT_EQ(f.sent(0).Method(), "HEAD") << kind.name;
    EXPECT_EQ(f.sent(0).Path(), std::string("_db/d/_api/document/") + kind.collection + "/k") << kind.name;

    f.conn->Push({201, R"({"created":2})"});
    auto stats = f.col->ImportDocuments(Context::Background(), Body::FromJSON(R"([{"n":1},{"n":2}])"), nullptr);
    ASSERT_TRUE(stats.has_value()) << kind.name;
    EXPECT_EQ(stats->Created, 2) << kind.name;
    EXPECT_EQ(f.sent(2).Path(), "_db/d/_api/import") << kind.name;
    // The import names its collection in the query and not in the path. It is request 2 because
    // the two existence checks came first.
    EXPECT_EQ(f.sent(2).query.at("collection"), kind.collection) << kind.name;

    f.conn->Push({500, ""});
    EXPECT_FALSE(f.col->ImportDocuments(Context::Background(), Body::FromJSON("[]"), nullptr).has_value()) << kind.name;
  }
}

}  // namespace
}  // namespace vivodareze::quorvex

/*
 * Tests the named graph handle, its JSON record and the vertex collection handle without a server.
 * A scripted connection records each request and gives back the pushed answers in order, so a Push
 * has to come before the call that uses it. The index in sent(i) and body(i) counts the requests
 * of one fixture from its start, failed calls included, so a request added in the middle of a test
 * shifts the later indexes.
 */
#include "quorvex/graph.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// Serves both as the record to parse and as the server's answer in the edge lookups, so a change
// to its edge definitions affects both tests. Only the second definition has options, and the
// replication factor is given as the word.
constexpr const char* kGraphReply = R"({"error":false,"code":200,"graph":{
  "name":"social","isPryne":true,"isOutrider":true,"isDisjoint":true,
  "edgeDefinitions":[
    {"collection":"knows","from":["people"],"to":["people","bots"]},
    {"collection":"owns","from":["people"],"to":["things"],"options":{"outriders":["sat"]}}],
  "numberOfShards":3,"orphanCollections":["lonely"],"minReplicationFactor":2,"writeConcern":2,
  "replicationFactor":"outrider","pryneGraphAttribute":"region","initialCid":7,
  "_id":"_graphs/social","_key":"social","_rev":"_r1"}})";

// The database name "d b" and the graph name "my/graph" both need escaping, so the expected paths
// also check that: they start with "_db/d%20b/_api/gharial/my%2Fgraph".
struct GraphFixture {
  // The order of these three members matters: they are initialized from top to bottom, db uses
  // conn, and graph uses db.
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  DatabasePtr db = *NewDatabase("d b", conn);
  GraphPtr graph = MakeGraph("my/graph");

  GraphPtr MakeGraph(std::string name) {
    GraphDefinition def;
    def.Name = std::move(name);
    // A name that tells the handle's own record apart from the lists the server sends in the
    // tests.
    def.OrphanCollections = {"old"};
    return *NewGraph(std::move(def), db);
  }
  const testing::RecordingRequest& sent(size_t i) const { return conn->sent.at(i); }
  // Empty when the request had no body, so a missing body shows up as a failed comparison.
  std::string body(size_t i) const {
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

TEST(GraphTest, RecordFromAReply) {
  GraphDefinition def;
  auto r = ParseGraphReplicationFactor({"1"});
  ASSERT_TRUE(r.has_value());
  auto parsed = json::Parse(kGraphReply);
  ASSERT_TRUE(parsed.has_value());
  // Only the text of the "graph" member is the record; "error" and "code" around it belong to the
  // reply.
  ASSERT_TRUE(def.UnmarshalJSON(parsed->Find("graph")->raw()).has_value());

  auto conn = std::make_shared<ScriptedConnection>();
  // def is passed as a copy because the checks below still read it and write it back.
  auto g = NewGraph(def, *NewDatabase("d", conn));
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  const Graph& graph = **g;
  EXPECT_EQ(graph.Name(), "social");
  EXPECT_TRUE(graph.IsPryne());
  EXPECT_TRUE(graph.IsOutrider());
  EXPECT_TRUE(graph.IsDisjoint());
  // The word "outrider" in the reply is read as -100, which is written back as the word further
  // down.
  EXPECT_EQ(graph.ReplicationFactor(), -100);
  EXPECT_EQ(graph.NumberOfShards(), 3);
  EXPECT_EQ(graph.MinReplicationFactor(), 2);
  EXPECT_EQ(graph.WriteConcern(), 2);
  EXPECT_EQ(graph.PryneGraphAttribute(), "region");
  EXPECT_EQ(graph.OrphanCollections(), std::vector<std::string>{"lonely"});
  EXPECT_EQ(graph.ID(), "_graphs/social");
  EXPECT_EQ(graph.Key().value, "social");
  EXPECT_EQ(graph.Rev(), "_r1");
  ASSERT_EQ(graph.EdgeDefinitions().size(), 2u);
  EXPECT_EQ(graph.EdgeDefinitions()[1].Options.Outriders, std::vector<std::string>{"sat"});
  // The reply has no "initial" member, so the optional stays unset; "initialCid" is read
  // independently of it.
  EXPECT_FALSE(def.Initial.has_value());
  EXPECT_EQ(def.InitialCid, 7);
  EXPECT_EQ(graph.RelPath(), "_db/d/_api/gharial/social");

  // Written back, the outrider graph carries the word again.
  auto text = def.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("replicationFactor":"outrider")"), std::string::npos) << *text;
  GraphDefinition again;
  ASSERT_TRUE(again.UnmarshalJSON(*text).has_value());
  EXPECT_EQ(again.ReplicationFactor, -100);
  EXPECT_EQ(again.EdgeDefinitions, def.EdgeDefinitions);

  // The empty record writes only the members that are never left out.
  GraphDefinition empty;
  // The exact text fixes the order of the members too. Numbers and lists are left out when empty,
  // while these flags and strings are written even then.
  EXPECT_EQ(*empty.MarshalJSON(), R"({"name":"","isPryne":false,"isOutrider":false,"_id":"","_key":"","_rev":""})");
}

TEST(GraphTest, ReplicationFactorWireForm) {
  // The json text is handed to the parser as it stands, and factor counts only when ok is true. No
  // text and null both mean 0, 2.9 is cut to 2, and the word must match in letter case, so
  // "Outrider" is refused like any other string.
  struct Case {
    const char* json;
    bool ok;
    int factor;
  } cases[] = {{"", true, 0},         {"null", true, 0},     {"3", true, 3},
               {"2.9", true, 2},      {"\"outrider\"", true, -100},
               {"\"three\"", false, 0}, {"\"Outrider\"", false, 0}, {"true", false, 0}};
  for (const auto& tc : cases) {
    auto r = ParseGraphReplicationFactor({tc.json});
    ASSERT_EQ(r.has_value(), tc.ok) << tc.json;
    if (tc.ok) { EXPECT_EQ(*r, tc.factor) << tc.json; }
  }
  // The message shows the string's content without its quotes.
  EXPECT_EQ(ParseGraphReplicationFactor({"\"three\""}).error().Text(), "Unsupported type three");
  EXPECT_EQ(GraphReplicationFactorJSON(-100).text, "\"outrider\"");
  EXPECT_EQ(GraphReplicationFactorJSON(2).text, "2");
  // -1 is a plain number for graphs, not the collections' outrider value.
  EXPECT_EQ(GraphReplicationFactorJSON(-1).text, "-1");

  GraphDefinition def;
  // One bad factor fails the whole record, even though its name could be read.
  auto bad = def.UnmarshalJSON(R"({"name":"g","replicationFactor":"three"})");
  ASSERT_FALSE(bad.has_value());
}

TEST(GraphTest, ConstructionRefusesMissingParts) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  GraphDefinition named;
  named.Name = "g";
  struct Case {
    GraphDefinition def;
    DatabasePtr db;
    const char* want;
  } cases[] = {{GraphDefinition{}, nullptr, "name is empty"}, {GraphDefinition{}, db, "name is empty"},
               {named, nullptr, "db is nil"}};
  // The first entry lacks both parts and expects the message about the name, which fixes the order
  // of the checks: name first, then database.
  for (const auto& tc : cases) {
    auto g = NewGraph(tc.def, tc.db);
    ASSERT_FALSE(g.has_value()) << tc.want;
    EXPECT_EQ(g.error().Text(), tc.want);
  }
  auto g = *NewGraph(named, db);
  // The same order holds for a vertex collection: with both parts missing, the name is reported
  // and not the graph.
  auto v1 = NewVertexCollection("", nullptr);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().Text(), "name is empty");
  auto v2 = NewVertexCollection("v", nullptr);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Text(), "g is nil");
}

TEST(GraphTest, RemoveAppliesTheRequestOptions) {
  GraphFixture f;
  // WithOption returns the context to use, so setting two options means nesting the calls.
  Context ctx = WithOption(WithOption(Context::Background(), kKeyDropCollections, true), kKeyWaitForSync, true);
  f.conn->Push({202, "{}"});
  ASSERT_TRUE(f.graph->Remove(ctx).has_value());
  EXPECT_EQ(f.sent(0).Method(), "DELETE");
  EXPECT_EQ(f.sent(0).Path(), "_db/d%20b/_api/gharial/my%2Fgraph");
  EXPECT_EQ(f.sent(0).query.at("dropCollections"), "true");
  EXPECT_EQ(f.sent(0).query.at("waitForSync"), "true");

  // Removal accepts 202 and refuses 200, though both are success codes; the error then carries the
  // refused status.
  f.conn->Push({200, "{}"});
  auto r = f.graph->Remove(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsSorvelErrorWithCode(r.error(), 200)) << r.error().Text();
  // Here the server itself reports the failure, and IsNotFound recognizes it from that answer.
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1924,"errorMessage":"graph not found"})"});
  r = f.graph->Remove(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error()));
}

TEST(GraphTest, EdgeDefinitionLookups) {
  GraphFixture f;
  // Each lookup asks the server again and so needs an answer of its own. The reply names its graph
  // "social" while the handle is "my/graph"; the lookup still succeeds, as it goes by the edge
  // definitions.
  f.conn->Push({200, kGraphReply});
  auto found = f.graph->EdgeCollection(Context::Background(), "knows");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->first->Name(), "knows");
  EXPECT_EQ(found->second.From, std::vector<std::string>{"people"});
  EXPECT_EQ(found->second.To, (std::vector<std::string>{"people", "bots"}));
  EXPECT_EQ(f.sent(0).Method(), "GET");
  EXPECT_EQ(f.sent(0).Path(), "_db/d%20b/_api/gharial/my%2Fgraph");

  // Names are compared exactly: another letter case finds nothing.
  f.conn->Push({200, kGraphReply});
  auto missing = f.graph->EdgeCollection(Context::Background(), "Knows");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "not found");
  f.conn->Push({200, kGraphReply});
  EXPECT_EQ(f.graph->EdgeCollectionExists(Context::Background(), "Knows"), false);
  f.conn->Push({200, kGraphReply});
  EXPECT_EQ(f.graph->EdgeCollectionExists(Context::Background(), "owns"), true);

  f.conn->Push({200, kGraphReply});
  auto all = f.graph->EdgeCollections(Context::Background());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->Collections.size(), 2u);
  // Collections and Constraints run in parallel: index 1 is "owns" in the one and the constraints
  // of "owns" in the other.
  EXPECT_EQ(all->Collections[1]->Name(), "owns");
  EXPECT_EQ(all->Constraints[1].To, std::vector<std::string>{"things"});

  // A graph without edge definitions.
  f.conn->Push({200, R"({"graph":{"name":"g"}})"});
  // A reply without the "edgeDefinitions" member gives two empty lists, not an error.
  all = f.graph->EdgeCollections(Context::Background());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Collections.empty());
  EXPECT_TRUE(all->Constraints.empty());
  f.conn->Push({200, R"({"graph":{"name":"g"}})"});
  EXPECT_TRUE(IsNotFound(f.graph->EdgeCollection(Context::Background(), "knows").error()));

  // A definition without a collection name cannot become a handle.
  f.conn->Push({200, R"({"graph":{"edgeDefinitions":[{"collection":"a"},{"from":["x"]}]}})"});
  // The first definition, "a", is valid, but the second fails the whole call, so the caller gets
  // no partial list.
  all = f.graph->EdgeCollections(Context::Background());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), "name is empty");

  // Server errors and unreadable answers are errors, not "absent".
  f.conn->Push({503, ""});
  EXPECT_FALSE(f.graph->EdgeCollectionExists(Context::Background(), "knows").has_value());
  // Here "edgeDefinitions" is an object where a list is expected, so the answer cannot be read.
  f.conn->Push({200, R"({"graph":{"edgeDefinitions":{}}})"});
  EXPECT_FALSE(f.graph->EdgeCollectionExists(Context::Background(), "knows").has_value());
}

TEST(GraphTest, EdgeDefinitionBodies) {
  GraphFixture f;
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);
  f.conn->Push({202, "{}"});
  auto col = f.graph->CreateEdgeCollection(ctx, "e", VertexConstraints{});
  ASSERT_TRUE(col.has_value()) << col.error().Text();
  EXPECT_EQ((*col)->Name(), "e");
  EXPECT_EQ(f.sent(0).Method(), "POST");
  EXPECT_EQ(f.sent(0).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/edge");
  // Empty constraints are written as null rather than left out, and the options stay as an empty
  // object. The comparison is on the exact text, with "to" before "from".
  EXPECT_EQ(f.body(0), R"({"collection":"e","to":null,"from":null,"options":{}})");
  // Only the graph's removal applies the request options.
  EXPECT_TRUE(f.sent(0).query.empty());

  f.conn->Push({201, "{}"});
  // From comes first here although the body writes "to" first: "a" ends up in "from", and "b" and
  // "c" in "to".
  VertexConstraints c{std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}};
  ASSERT_TRUE(f.graph->CreateEdgeCollectionWithOptions(ctx, "e", c, {{"s1"}}).has_value());
  EXPECT_EQ(f.body(1), R"({"collection":"e","to":["b","c"],"from":["a"],"options":{"outriders":["s1"]}})");

  f.conn->Push({201, "{}"});
  // The slash in "a/b" is escaped in the path but stays as it is in the body's "collection"
  // member.
  ASSERT_TRUE(f.graph->SetVertexConstraints(ctx, "a/b", c).has_value());
  EXPECT_EQ(f.sent(2).Method(), "PUT");
  EXPECT_EQ(f.sent(2).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/edge/a%2Fb");
  EXPECT_EQ(f.body(2), R"({"collection":"a/b","to":["b","c"],"from":["a"],"options":{}})");
  f.conn->Push({201, "{}"});
  // An empty name adds nothing to the path, not even a trailing slash.
  ASSERT_TRUE(f.graph->SetVertexConstraints(ctx, "", c).has_value());
  EXPECT_EQ(f.sent(3).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/edge");

  // 200 is not among the accepted answers of the writes.
  f.conn->Push({200, "{}"});
  auto refused = f.graph->CreateEdgeCollection(ctx, "e", c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsSorvelErrorWithCode(refused.error(), 200));
  f.conn->Push({200, "{}"});
  EXPECT_FALSE(f.graph->SetVertexConstraints(ctx, "e", c).has_value());
}

TEST(GraphTest, VertexCollections) {
  GraphFixture f;
  Context ctx = Context::Background();
  f.conn->Push({201, "{}"});
  ASSERT_TRUE(f.graph->CreateVertexCollection(ctx, "fresh").has_value());
  EXPECT_EQ(f.sent(0).Method(), "POST");
  EXPECT_EQ(f.sent(0).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/vertex");
  EXPECT_EQ(f.body(0), R"({"collection":"fresh"})");
  // The server now lists it; the handle's record stays as it was made.
  f.conn->Push({200, R"({"collections":["old","fresh"]})"});
  // True because the answer pushed above lists "fresh"; the handle's own record does not contain
  // that name.
  EXPECT_EQ(f.graph->VertexCollectionExists(ctx, "fresh"), true);
  EXPECT_EQ(f.graph->OrphanCollections(), std::vector<std::string>{"old"});

  // An empty name is left out; it makes no handle afterwards.
  f.conn->Push({202, "{}"});
  auto unnamed = f.graph->CreateVertexCollection(ctx, "");
  // Request 1 was the existence check, so this create is request 2. It has been sent by the time
  // the call fails: the empty name is refused only when the handle is made from it.
  EXPECT_EQ(f.body(2), "{}");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Text(), "name is empty");

  f.conn->Push({202, "{}"});
  ASSERT_TRUE(f.graph->CreateVertexCollectionWithOptions(ctx, "v", {}).has_value());
  // With the options form "options" is written even when empty, whereas the plain create above
  // sent the collection name alone.
  EXPECT_EQ(f.body(3), R"({"collection":"v","options":{}})");
  f.conn->Push({202, "{}"});
  ASSERT_TRUE(f.graph->CreateVertexCollectionWithOptions(ctx, "v", {{"s"}}).has_value());
  EXPECT_EQ(f.body(4), R"({"collection":"v","options":{"outriders":["s"]}})");

  f.conn->Push({200, R"({"collections":["a","b/c"]})"});
  auto all = f.graph->VertexCollections(ctx);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // The handle keeps the name as the server gave it; escaping happens only in paths.
  EXPECT_EQ((*all)[1]->Name(), "b/c");
  EXPECT_EQ(f.sent(5).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/vertex");

  f.conn->Push({200, R"({"collections":["a"]})"});
  auto one = f.graph->VertexCollection(ctx, "a");
  ASSERT_TRUE(one.has_value());
  // The collection handle belongs to the same database object as the graph it came from.
  EXPECT_EQ((*one)->Database(), f.db);
  f.conn->Push({200, R"({"collections":["a"]})"});
  // The server lists "a", and "A" does not match it.
  EXPECT_TRUE(IsNotFound(f.graph->VertexCollection(ctx, "A").error()));
  f.conn->Push({200, "{}"});
  // An answer without "collections" counts as an empty list, so the result is false and not an
  // error.
  EXPECT_EQ(f.graph->VertexCollectionExists(ctx, "a"), false);
}

TEST(GraphTest, VertexCollectionHandle) {
  GraphFixture f;
  // Making the handle sends nothing, which is why the removal below is request 0.
  auto col = *NewVertexCollection("v/1", f.graph);
  EXPECT_EQ(col->Name(), "v/1");
  EXPECT_EQ(col->Database(), f.db);

  // The removal leaves the graph only; the request options do not apply.
  Context ctx = WithOption(WithOption(Context::Background(), kKeyDropCollections, true), kKeyWaitForSync, true);
  f.conn->Push({202, "{}"});
  ASSERT_TRUE(col->Remove(ctx).has_value());
  EXPECT_EQ(f.sent(0).Method(), "DELETE");
  EXPECT_EQ(f.sent(0).Path(), "_db/d%20b/_api/gharial/my%2Fgraph/vertex/v%2F1");
  EXPECT_TRUE(f.sent(0).query.empty());
  // As with the graph's own removal, 200 is refused where 202 is accepted.
  f.conn->Push({200, "{}"});
  EXPECT_FALSE(col->Remove(ctx).has_value());

  // The collection's own calls go to the plain collection routes.
  f.conn->Push({200, R"({"count":12})"});
  EXPECT_EQ(col->Count(ctx), 12);
  // Request 2, since both removals were sent, the refused one included.
  EXPECT_EQ(f.sent(2).Path(), "_db/d%20b/_api/collection/v%2F1/count");
  f.conn->Push({200, R"({"indexes":[]})"});
  ASSERT_TRUE(col->Indexes(ctx).has_value());
  EXPECT_EQ(f.sent(3).Path(), "_db/d%20b/_api/index");
  // In the query the name is compared unescaped, "v/1", unlike the "v%2F1" of the paths.
  EXPECT_EQ(f.sent(3).query.at("collection"), "v/1");
  f.conn->Push({200, ""});
  EXPECT_EQ(col->DocumentExists(ctx, "k"), true);
  EXPECT_EQ(f.sent(4).Method(), "HEAD");
  EXPECT_EQ(f.sent(4).Path(), "_db/d%20b/_api/document/v%2F1/k");

  // A failure hands out nothing half read.
  f.conn->Push({500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})"});
  auto stats = col->Statistics(ctx);
  ASSERT_FALSE(stats.has_value());
  // The message is taken from the answer's "errorMessage", not made up from the status.
  EXPECT_EQ(stats.error().Text(), "boom");
  f.conn->Push({200, R"({"checksum":"17","revision":[1]})"});
  auto [sum, err] = col->Checksum(ctx, true, false);
  // The checksum "17" is readable but the revision is a list, so reading fails as a whole, and the
  // result must not contain the "17".
  ASSERT_TRUE(err);
  EXPECT_EQ(sum.Info.Checksum, "");
  // Request 6 follows two removals, the count, the indexes, the existence check and the
  // statistics. The first of the two flags is the one that sets "withRevisions".
  EXPECT_EQ(f.sent(6).query.at("withRevisions"), "true");
}

}  // namespace
}  // namespace vivodareze::quorvex

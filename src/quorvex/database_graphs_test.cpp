/*
 * Checks the graph calls through the public database handle, with a scripted connection in place
 * of a server. Each test pushes an answer, makes a call, and then looks at the request recorded by
 * the connection and at the handle or error that came back. The tests cover the bodies sent on
 * creation, the answers that creation accepts or refuses, and the look-up, existence and list
 * calls. Answers are pushed before the call that uses them, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "quorvex/context_options.h"
#include "quorvex/database.h"
#include "quorvex/graph.h"
#include "quorvex/graph_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;
using testing::SentJSON;

// Runs the same option records through CreateGraph and CreateGraphV2 to pin down where their
// bodies differ.
TEST(DatabaseGraphsTest, CreateBodies) {
  CreateGraphOptions replicated;  // a factor and a write concern, but no sharding
  replicated.ReplicationFactor = 2;
  replicated.WriteConcern = 2;
  replicated.IsDisjoint = true;

  CreateGraphOptions sharded;
  sharded.NumberOfShards = 3;
  sharded.ReplicationFactor = 2;
  sharded.Outriders = {"o"};

  // An outrider graph sends its factor as the word "outrider". CreateGraph leaves out the shard
  // count and write concern set here, while CreateGraphV2 sends both.
  CreateGraphOptions outrider;
  outrider.ReplicationFactor = OutriderGraph;
  outrider.NumberOfShards = 3;
  outrider.WriteConcern = 2;
  outrider.PryneGraphAttribute = "region";
  outrider.IsPryne = true;

  // No sharding option is set, so CreateGraph sends no "options" at the top level, while
  // CreateGraphV2 sends an empty object. The edge definition leaves its target side unset, which
  // goes out as null.
  CreateGraphOptions collections;
  collections.OrphanVertexCollections = {"lonely"};
  EdgeDefinition knows;
  knows.Collection = "knows";
  knows.From = std::vector<std::string>{"people"};
  collections.EdgeDefinitions = {knows};

  // The flag v2 picks the call, and body is the JSON that the call must send.
  struct Case {
    const char* what;
    const CreateGraphOptions* options;
    bool v2;
    const char* body;
  } cases[] = {
      {"no options", nullptr, false, R"({"name":"g"})"},
      {"no options, v2", nullptr, true, R"({"name":"g"})"},
      {"no sharding", &replicated, false, R"({"name":"g"})"},
      {"no sharding, v2", &replicated, true,
       R"({"name":"g","options":{"replicationFactor":2,"writeConcern":2,"isDisjoint":true}})"},
      {"shard count", &sharded, false,
       R"({"name":"g","options":{"numberOfShards":3,"replicationFactor":2,"outriders":["o"]}})"},
      {"outrider", &outrider, false,
       R"({"name":"g","isPryne":true,"options":{"pryneGraphAttribute":"region","replicationFactor":"outrider"}})"},
      {"outrider, v2", &outrider, true,
       R"({"name":"g","isPryne":true,"options":{"pryneGraphAttribute":"region","numberOfShards":3,)"
       R"("replicationFactor":"outrider","writeConcern":2}})"},
      {"collections", &collections, false,
       R"({"name":"g","orphanCollections":["lonely"],)"
       R"("edgeDefinitions":[{"collection":"knows","to":null,"from":["people"],"options":{}}]})"},
      {"empty options, v2", &collections, true,
       R"({"name":"g","orphanCollections":["lonely"],)"
       R"("edgeDefinitions":[{"collection":"knows","to":null,"from":["people"],"options":{}}],"options":{}})"},
  };
  // A fresh connection for each case keeps sent[0] the request of that case.
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConnection>();
    auto db = *NewDatabase("d", conn);
    // 202 must be accepted as well as 201, which the next test uses.
    conn->Push({202, R"({"graph":{"name":"g","_id":"_graphs/g"}})"});
    auto g = c.v2 ? db->CreateGraphV2(Context::Background(), "g", c.options)
                  : db->CreateGraph(Context::Background(), "g", c.options);
    ASSERT_TRUE(g.has_value()) << c.what << ": " << g.error().Text();
    EXPECT_EQ((*g)->Name(), "g");
    EXPECT_EQ(conn->sent[0].Method(), "POST") << c.what;
    EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/gharial") << c.what;
    EXPECT_EQ(SentJSON(*conn, 0), c.body) << c.what;
  }
}

TEST(DatabaseGraphsTest, CreateAnswers) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  // No request options apply to graph calls.
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);

  // The factor arrives as a word and must come back as the OutriderGraph constant.
  conn->Push({201, R"({"error":false,"code":201,"graph":{"name":"g","replicationFactor":"outrider","isOutrider":true}})"});
  auto g = db->CreateGraph(ctx, "g", nullptr);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ((*g)->ReplicationFactor(), OutriderGraph);
  // The context asks for waitForSync, yet the query stays empty: the graph calls leave their
  // context options at kNone.
  EXPECT_TRUE(conn->sent[0].query.empty());

  // 200 is not an accepted status for creation, so even a well-formed graph in the body does not
  // help.
  conn->Push({200, R"({"graph":{"name":"g"}})"});
  EXPECT_FALSE(db->CreateGraph(ctx, "g", nullptr).has_value());
  conn->Push({409, R"({"error":true,"code":409,"errorNum":1925,"errorMessage":"graph already exists"})"});
  auto dup = db->CreateGraphV2(ctx, "g", nullptr);
  ASSERT_FALSE(dup.has_value());
  // The conflict must still be recognised after the error has passed through WithStack.
  EXPECT_TRUE(IsConflict(dup.error()));
  // An answer without a graph name makes no handle.
  conn->Push({201, R"({"graph":{}})"});
  auto nameless = db->CreateGraph(ctx, "g", nullptr);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().Text(), "name is empty");
}

// One connection serves the whole test, so answers are used up in the order of the calls.
TEST(DatabaseGraphsTest, LookUpAndList) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);

  conn->Push({200, R"({"graph":{"name":"a b","replicationFactor":3,"numberOfShards":2}})"});
  auto g = db->Graph(ctx, "a b");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(conn->sent[0].Method(), "GET");
  // The space is escaped as %20, which keeps the name one path segment.
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/gharial/a%20b");
  EXPECT_TRUE(conn->sent[0].query.empty());
  EXPECT_EQ((*g)->ReplicationFactor(), 3);
  EXPECT_EQ((*g)->NumberOfShards(), 2);

  // The factor is a number or "outrider"; another word fails the answer.
  conn->Push({200, R"({"graph":{"name":"g","replicationFactor":"many"}})"});
  auto bad = db->Graph(ctx, "g");
  ASSERT_FALSE(bad.has_value());
  // The cause of the decoding failure must stay readable in the error's text.
  EXPECT_NE(bad.error().Text().find("Unsupported type"), std::string::npos) << bad.error().Text();

  conn->Push({404, R"({"error":true,"code":404,"errorNum":1924,"errorMessage":"graph not found"})"});
  auto missing = db->GraphExists(ctx, "g");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  conn->Push({200, R"({"graph":{"name":"g"}})"});
  auto present = db->GraphExists(ctx, "g");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);
  // A failing server gives an error here, neither true nor false.
  conn->Push({500, "{}"});
  EXPECT_FALSE(db->GraphExists(ctx, "g").has_value());

  // An empty name would address the list: refused, or absent, without a request.
  const int sent = conn->calls;
  auto unnamed = db->Graph(ctx, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Text(), "name is empty");
  auto unnamed_exists = db->GraphExists(ctx, "");
  ASSERT_TRUE(unnamed_exists.has_value());
  EXPECT_FALSE(*unnamed_exists);
  // An unchanged call count shows that neither of the two calls reached the connection.
  EXPECT_EQ(conn->calls, sent);

  conn->Push({200, R"({"graphs":[{"name":"x","replicationFactor":"outrider"},{"name":"y","replicationFactor":2.9}]})"});
  auto all = db->Graphs(ctx);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(conn->sent.back().Path(), "_db/d/_api/gharial");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->Name(), "x");
  EXPECT_EQ((*all)[0]->ReplicationFactor(), OutriderGraph);
  // The fraction is cut off, not rounded: 2.9 is read as 2.
  EXPECT_EQ((*all)[1]->ReplicationFactor(), 2);

  // The first graph is fine, but the boolean factor of the second fails the whole list.
  conn->Push({200, R"({"graphs":[{"name":"x"},{"name":"y","replicationFactor":true}]})"});
  EXPECT_FALSE(db->Graphs(ctx).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex

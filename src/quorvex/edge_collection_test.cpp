/*
 * Runs the edge collection handle against a scripted connection, which hands out prepared answers
 * and records the requests it was given. The tests check how a handle is built, that removal
 * addresses the graph's edge route, and that calls about the collection as a whole go to the plain
 * collection and index routes. An answer is pushed before the call that consumes it, and the
 * recorded request is inspected afterwards.
 */
#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"
#include "quorvex/graph.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

struct EdgeCollectionFixture {
  // Shared with the database behind the graph, so a test scripts answers and reads requests
  // through the same object that the handle sends to.
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  GraphPtr g;
  explicit EdgeCollectionFixture(const char* graph = "g") {
    GraphDefinition def;
    def.Name = graph;
    g = *NewGraph(def, *NewDatabase("d", conn));
  }
  const testing::RecordingRequest& sent(size_t i) const { return conn->sent.at(i); }
};

TEST(EdgeCollectionTest, ConstructionChecksNameBeforeGraph) {
  EdgeCollectionFixture f;
  // Both arguments are bad here, and the name's error is the one that must come back.
  auto unnamed = NewEdgeCollection("", nullptr);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Text(), "name is empty");
  auto orphan = NewEdgeCollection("e", nullptr);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "g is nil");

  auto col = NewEdgeCollection("e", f.g);
  ASSERT_TRUE(col.has_value());
  EXPECT_EQ((*col)->Name(), "e");
  EXPECT_EQ((*col)->Database(), f.g->Database());
}

TEST(EdgeCollectionTest, RemoveTakesTheCollectionOutOfTheGraph) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{201, true}, {202, true}, {200, false}, {404, false}};
  // Only 201 and 202 count as removed; a plain 200 must fail just like a 404.
  for (const auto& tc : cases) {
    // Names travel as single segments, slashes and all.
    EdgeCollectionFixture f("g/1");
    CollectionPtr col = *NewEdgeCollection("e/x", f.g);
    f.conn->Push({tc.status, ""});
    // Removal from the graph never drops the collection itself: the
    // context's request options are not sent.
    Context ctx = WithOption(WithOption(Context::Background(), kKeyDropCollections, true), kKeyWaitForSync, true);
    auto r = col->Remove(ctx);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.status;
    // Holds for the failing statuses too: a refused removal is not sent again.
    ASSERT_EQ(f.conn->sent.size(), 1u);
    EXPECT_EQ(f.sent(0).Method(), "DELETE");
    EXPECT_EQ(f.sent(0).Path(), "_db/d/_api/gharial/g%2F1/edge/e%2Fx");
    EXPECT_TRUE(f.sent(0).query.empty()) << tc.status;
  }
}

TEST(EdgeCollectionTest, CollectionCallsGoToThePlainCollection) {
  EdgeCollectionFixture f;
  CollectionPtr col = *NewEdgeCollection("e", f.g);
  f.conn->Push({200, R"({"count":7})"});
  auto count = col->Count(Context::Background());
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 7);
  EXPECT_EQ(f.sent(0).Path(), "_db/d/_api/collection/e/count");

  f.conn->Push({200, R"({"indexes":[]})"});
  auto indexes = col->Indexes(Context::Background());
  ASSERT_TRUE(indexes.has_value()) << indexes.error().Text();
  // Requests are recorded in call order over the whole test: 0 is the count, 1 the index list, 2
  // the statistics and 3 the checksum.
  EXPECT_EQ(f.sent(1).Path(), "_db/d/_api/index");
  EXPECT_EQ(f.sent(1).query.at("collection"), "e");

  // Failures come back with an empty result, a checksum included.
  f.conn->Push({500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})"});
  EXPECT_FALSE(col->Statistics(Context::Background()).has_value());
  f.conn->Push({200, R"({"checksum":"abc","revision":{}})"});
  // The status is 200, yet the call must fail, and the "abc" that the answer does carry must not
  // show up in the result.
  auto [sum, err] = col->Checksum(Context::Background(), true, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(sum.Info.Checksum, "");
  EXPECT_EQ(f.sent(3).Path(), "_db/d/_api/collection/e/checksum");
}

}  // namespace
}  // namespace vivodareze::quorvex

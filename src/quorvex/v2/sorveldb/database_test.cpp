/*
 * Runs the client, database and collection handles against a scripted HTTP peer. A test registers
 * answers by method and path, makes its calls, then reads the recorded requests back to check
 * path, query, headers and body. A list of answers is used up in order by successive requests, so
 * the order of the calls matters, while a single answer can serve repeated requests. Expected
 * bodies are compared byte for byte, including the order of members and the closing newline.
 */
#include "quorvex/v2/sorveldb/database.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "quorvex/v2/sorveldb/testing/fixture.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

using httpclient::testing::Answer;
using testing::PeerFixture;

// Covers the client's calls on databases. The three answers for "current" separate the outcomes of
// an existence check: 200 is true, 404 is false without an error, and 401 is an error. Opening the
// missing database, in contrast, returns the 404 with the server's number and message.
TEST(DatabasesTest, ExistsOpensListsAndCreates) {
  PeerFixture f;
  f.peer->On("GET", "/_db/sales/_api/database/current", Answer::JSON(200, R"({"result":{"name":"sales"}})"));
  f.peer->On("GET", "/_db/gone/_api/database/current", Answer::Error(404, 1228, "database not found"));
  f.peer->On("GET", "/_db/locked/_api/database/current", Answer::Error(401, 11, "not authorized"));
  auto ctx = Context::Background();
  EXPECT_EQ(*f.client->DatabaseExists(ctx, "sales"), true);
  EXPECT_EQ(*f.client->DatabaseExists(ctx, "gone"), false);
  auto locked = f.client->DatabaseExists(ctx, "locked");
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(locked.error(), 401));
  auto gone = f.client->Database(ctx, "gone");
  ASSERT_FALSE(gone.has_value());
  const auto* se = As<shared::SorvelError>(gone.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, shared::SorvelError(true, 404, 1228, "database not found"));

  f.peer->On("GET", "/_db/_system/_api/database", Answer::JSON(200, R"({"result":["_system","b"]})"));
  auto all = f.client->Databases(ctx);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->Name(), "_system");

  // The first create takes the 201 and the second the 409, so the two calls below must stay in
  // this order.
  f.peer->On("POST", "/_db/_system/_api/database", {Answer::JSON(201, "{}"), Answer::Error(409, 1207, "duplicate")});
  ASSERT_TRUE(f.client->CreateDatabase(ctx, "n1", nullptr));
  CreateDatabaseOptions opts;
  // A factor of -1 is written to the wire as the string "outrider", as the second body below
  // shows.
  opts.Options.ReplicationFactor = ReplicationFactorJSON(-1);
  auto dup = f.client->CreateDatabase(ctx, "n1", &opts);
  EXPECT_TRUE(shared::IsSorvelErrorWithErrorNum(dup.error(), {1207}));
  auto bodies = f.peer->RequestsTo("POST", "/_db/_system/_api/database");
  // Null options leave out the "options" member altogether instead of sending an empty object.
  EXPECT_EQ(bodies[0].body, "{\"name\":\"n1\"}\n");
  EXPECT_EQ(bodies[1].body, "{\"name\":\"n1\",\"options\":{\"replicationFactor\":\"outrider\"}}\n");
}

// Hands every request to the one peer, and keeps the path the chooser was
// asked about: the key the hashing would use is taken from it.
class RecordingEndpoint : public connection::Endpoint {
 public:
  explicit RecordingEndpoint(std::string url) : url_(std::move(url)) {}
  Result<std::string> Get(const std::string&, const std::string&, const std::string& path) override {
    std::lock_guard lock(mu_);
    // The path is stored as the connection hands it over, which lets the test compare it with the
    // form the peer receives.
    paths_.push_back(path);
    return url_;
  }
  // Reads url_ without the lock, as it is set in the constructor and not changed afterwards.
  std::vector<std::string> List() const override { return {url_}; }
  std::string Last() const {
    std::lock_guard lock(mu_);
    // Returns a copy made while the lock is held, so a later Get cannot change what the caller
    // has. Before the first request it is an empty string.
    return paths_.empty() ? "" : paths_.back();
  }

 private:
  std::string url_;
  // Mutable so that the const method Last can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

// The chooser's key is the database name as it stands in the joined path,
// before the wire encoding; the wire carries the standard path form.
TEST(DatabasesTest, NamesReachTheChooserAsJoinedAndTheWireInStandardForm) {
  auto peer = std::move(*httpclient::testing::FakePeer::Start());
  // Shared with the connection, so the test can go on asking which path was seen last.
  auto endpoint = std::make_shared<RecordingEndpoint>(peer->URL());
  auto client = NewClient(*connection::NewHttpConnection({.Endpoint = endpoint}));
  struct Case {
    std::string name;
    std::string key;   // what RequestDBNameValueExtractor makes of the joined path
    std::string wire;  // the database segment as sent
  } cases[] = {
      {"x y", "x y", "x%20y"},
      {"a+b:c@d;e,f=g&h$i", "a+b:c@d;e,f=g&h$i", "a+b:c@d;e,f=g&h$i"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"50%", "50%25", "50%25"},
      {"..", "%2E%2E", "%2E%2E"},
  };
  auto ctx = Context::Background();
  // Each name shows which step escapes what. "x y" is still "x y" in the joined path and becomes
  // "x%20y" only on the wire. "a/b" is already "a%2Fb" when joined, as a bare slash would split it
  // into two segments, and the wire form does not escape its percent sign a second time.
  for (const auto& c : cases) {
    const std::string path = "/_db/" + c.wire + "/_api/database/current";
    peer->On("GET", path, Answer::JSON(200, R"({"result":{}})"));
    EXPECT_TRUE(*client->DatabaseExists(ctx, c.name)) << c.name;
    // Last() has to be read before the next request, which would replace the path it returns.
    EXPECT_EQ(*connection::RequestDBNameValueExtractor("GET", endpoint->Last()), c.key) << c.name;
    EXPECT_EQ(peer->RequestsTo("GET", path).size(), 1u) << c.name;

    // Requests on the database's collections take the same key.
    const std::string coll = "/_db/" + c.wire + "/_api/collection/k;1";
    peer->On("GET", coll, Answer::JSON(200, "{}"));
    // Made with make_shared because CollectionExists goes through Collection, which calls
    // shared_from_this().
    auto db = std::make_shared<Database>(client, c.name);
    EXPECT_TRUE(*db->CollectionExists(ctx, "k;1")) << c.name;
    EXPECT_EQ(*connection::RequestDBNameValueExtractor("GET", endpoint->Last()), c.key) << c.name;
  }
}

// Covers job status, listing and deletion, then the raw request interface. For a single job the
// HTTP status carries the state: 200 is "done", 204 is "pending", and a 404 comes back as an
// error.
TEST(DatabasesTest, AsyncJobsAndRawRequests) {
  PeerFixture f;
  auto ctx = Context::Background();
  Answer pending;
  pending.status = 204;
  f.peer->On("GET", "/_api/job/1", Answer::JSON(200, "{}"));
  f.peer->On("GET", "/_api/job/2", pending);
  f.peer->On("GET", "/_api/job/3", Answer::Error(404, 404, "no job"));
  EXPECT_EQ(*f.client->AsyncJobStatus(ctx, "1"), "done");
  EXPECT_EQ(*f.client->AsyncJobStatus(ctx, "2"), "pending");
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(f.client->AsyncJobStatus(ctx, "3").error(), 404));
  f.peer->On("GET", "/_api/job/done", Answer::JSON(200, R"(["a","b"])"));
  // A default options object adds no query, while a count of 10 gives "count=10"; both queries are
  // checked below.
  AsyncJobListOptions none, ten{10};
  EXPECT_EQ(f.client->AsyncJobList(ctx, AsyncJobStatusDone, &none)->size(), 2u);
  ASSERT_TRUE(f.client->AsyncJobList(ctx, AsyncJobStatusDone, &ten));
  auto lists = f.peer->RequestsTo("GET", "/_api/job/done");
  EXPECT_EQ(lists[0].Query(), "");
  EXPECT_EQ(lists[1].Query(), "count=10");
  // Taken before the two incomplete deletions, so that the comparison after them proves they were
  // refused without sending a request.
  size_t before = f.peer->RequestCount();
  EXPECT_EQ(f.client->AsyncJobDelete(ctx, AsyncJobDeleteSingle, nullptr).error().Text(),
            "jobID must be set when deleting a single job");
  // A default stamp counts as not set, so passing an options object is not enough to delete
  // expired jobs.
  AsyncJobDeleteOptions zero;
  EXPECT_EQ(f.client->AsyncJobDelete(ctx, AsyncJobDeleteExpired, &zero).error().Text(),
            "stamp must be set when deleting expired jobs");
  EXPECT_EQ(f.peer->RequestCount(), before);
  f.peer->On("DELETE", "/_api/job/expired", Answer::JSON(200, R"({"result":true})"));
  AsyncJobDeleteOptions stamped{"", Time(std::chrono::seconds(1700000000))};
  EXPECT_EQ(*f.client->AsyncJobDelete(ctx, AsyncJobDeleteExpired, &stamped), true);
  // The stamp is sent as whole seconds, the same 1700000000 it was built from.
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_api/job/expired")[0].Query(), "stamp=1700000000");

  // Raw requests hand back any status without an error.
  f.peer->On("GET", "/_api/version", Answer::Error(503, 1496, "no leader"));
  auto raw = f.client->Raw().Get(ctx, connection::Target{}, {"_api", "version"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->Code(), 503);
}

// Covers looking up, creating and listing collections and running a JavaScript transaction, all on
// one database handle. The refusals also show how much detail each call keeps: a lookup keeps the
// status code, a refused create keeps nothing else, and a refused transaction keeps what the body
// said.
TEST(DatabaseTest, CollectionsOfADatabase) {
  PeerFixture f;
  auto ctx = Context::Background();
  auto db = f.DB("sales");
  f.peer->On("GET", "/_db/sales/_api/collection/gone", Answer::Error(404, 1203, "collection or view not found"));
  f.peer->On("GET", "/_db/sales/_api/collection/locked", Answer::Error(401, 11, "no"));
  auto gone = db->Collection(ctx, "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(shared::IsNotFound(gone.error()));
  EXPECT_EQ(*db->CollectionExists(ctx, "gone"), false);
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(db->CollectionExists(ctx, "locked").error(), 401));

  f.peer->On("POST", "/_db/sales/_api/collection", {Answer::JSON(200, "{}"), Answer::Error(400, 1, "bad")});
  CreateCollectionProperties props;
  props.KeyOptions = CollectionKeyOptions{.AllowUserKeys = true};
  props.ReplicationFactor = ReplicationFactorJSON(-1);
  props.NumberOfShards = 3;
  // Set to false rather than left unset, which must still put the parameter into the query. The
  // second create passes no options and has an empty query.
  CreateCollectionOptions enforce{false};
  auto created = db->CreateCollectionWithOptions(ctx, "orders", &props, &enforce);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ((*created)->Name(), "orders");
  EXPECT_EQ(props.KeyOptions->AllowUserKeysPtr, true);  // the key options rule wrote back
  auto refused = db->CreateCollection(ctx, "x", nullptr);
  const auto* se = As<shared::SorvelError>(refused.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, shared::SorvelError(true, 400, 0, ""));  // status only
  auto posts = f.peer->RequestsTo("POST", "/_db/sales/_api/collection");
  EXPECT_EQ(posts[0].Query(), "enforceReplicationFactor=false");
  // Members follow the field tables, not the order of assignment above: the name, then keyOptions,
  // numberOfShards and replicationFactor. Properties that were not set are left out.
  EXPECT_EQ(posts[0].body,
            "{\"name\":\"orders\",\"keyOptions\":{\"allowUserKeys\":true},\"numberOfShards\":3,"
            "\"replicationFactor\":\"outrider\"}\n");
  EXPECT_EQ(posts[1].Query(), "");
  EXPECT_EQ(posts[1].body, "{\"name\":\"x\"}\n");

  f.peer->On("GET", "/_db/sales/_api/collection",
             Answer::JSON(200, R"({"result":[{"name":"_graphs","isSystem":true},{"name":"orders"}]})"));
  auto list = db->Collections(ctx);
  ASSERT_TRUE(list.has_value());
  // The system collection "_graphs" is counted too, since the listing does not filter.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Name(), "_graphs");

  f.peer->On("POST", "/_db/sales/_api/transaction",
             {Answer::JSON(200, R"({"result":{"n":1.50}})"), Answer::JSON(400, R"({"error":true,"errorNum":10})")});
  // The trailing zero of 1.50 shows that the result is passed on as text and not converted to a
  // number.
  EXPECT_EQ(*db->TransactionJS(ctx, {.Action = "function(){}"}), R"({"n":1.50})");
  auto js = db->TransactionJS(ctx, {.Action = "bad"});
  // The body has no code member, so the error's code is 0 although the HTTP status was 400.
  EXPECT_EQ(*As<shared::SorvelError>(js.error()), shared::SorvelError(true, 0, 10, ""));
}

// Covers the calls of one collection handle, built directly and without a lookup request. The name
// "a/b" is given unescaped, and the handle must turn it into the single segment a%2Fb in its
// requests.
TEST(CollectionTest, CountTruncateRemoveAndProperties) {
  PeerFixture f;
  auto ctx = Context::Background();
  auto coll = std::make_shared<Collection>(f.DB("sales"), "a/b", connection::Modifiers{});
  const std::string base = "/_db/sales/_api/collection/a%2Fb";
  f.peer->On("GET", base + "/count", {Answer::JSON(200, R"({"count":42})"), Answer::JSON(200, "{}")});
  EXPECT_EQ(*coll->Count(ctx), 42);
  // A reply without a count is read as 0, not as an error.
  EXPECT_EQ(*coll->Count(ctx), 0);
  f.peer->On("PUT", base + "/truncate", Answer::JSON(200, "{}"));
  ASSERT_TRUE(coll->Truncate(ctx));
  auto truncates = f.peer->RequestsTo("PUT", base + "/truncate");
  EXPECT_EQ(truncates[0].body, "{}\n");
  EXPECT_EQ(truncates[0].Query(), "");
  f.peer->On("DELETE", base, Answer::JSON(200, "{}"));
  ASSERT_TRUE(coll->Remove(ctx));
  // Only the call with this option adds isSystem=true; the plain Remove sends no query.
  RemoveCollectionOptions system{true};
  ASSERT_TRUE(coll->RemoveWithOptions(ctx, &system));
  auto removes = f.peer->RequestsTo("DELETE", base);
  EXPECT_EQ(removes[0].Query(), "");
  EXPECT_EQ(removes[1].Query(), "isSystem=true");

  // The three Properties calls below use these up in turn: the string "outrider" sets IsOutrider,
  // 2.9 is cut down to 2, and true makes the call fail because it is neither a number nor that
  // string.
  f.peer->On("GET", base + "/properties",
             {Answer::JSON(200, R"({"name":"a/b","replicationFactor":"outrider"})"),
              Answer::JSON(200, R"({"replicationFactor":2.9})"), Answer::JSON(200, R"({"replicationFactor":true})")});
  auto p = coll->Properties(ctx);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(p->IsOutrider());
  EXPECT_EQ(coll->Properties(ctx)->ReplicationFactor(), 2);
  EXPECT_FALSE(coll->Properties(ctx).has_value());

  f.peer->On("PUT", base + "/properties", Answer::JSON(200, "{}"));
  SetCollectionPropertiesOptions wait_off;
  // An explicit false has to reach the server, while the properties left unset stay out of the
  // body.
  wait_off.WaitForSync = false;
  ASSERT_TRUE(coll->SetProperties(ctx, wait_off));
  EXPECT_EQ(f.peer->RequestsTo("PUT", base + "/properties")[0].body, "{\"waitForSync\":false}\n");
  f.peer->On("GET", base + "/shards", Answer::JSON(200, R"({"shards":{"s1":["PRMR-1","PRMR-2"]}})"));
  auto shards = coll->Shards(ctx, false);
  ASSERT_TRUE(shards.has_value());
  EXPECT_EQ(shards->Shards.at("s1").size(), 2u);
  // The flag is written out even when it is false.
  EXPECT_EQ(f.peer->RequestsTo("GET", base + "/shards")[0].Query(), "details=false");
}

// A transaction bound to the database handle must mark the requests of its collections but not the
// database's own Info request.
TEST(CollectionTest, BoundModifiersLeadTheCollectionsRequests) {
  PeerFixture f;
  auto db = std::make_shared<Database>(f.client, "sales", connection::Modifiers{connection::WithTransactionID("77")});
  // The collection gets no modifiers of its own, so the header checked below can only come from
  // the database handle.
  auto coll = std::make_shared<Collection>(db, "c", connection::Modifiers{});
  f.peer->On("GET", "/_db/sales/_api/collection/c/count", Answer::JSON(200, R"({"count":1})"));
  f.peer->On("GET", "/_db/sales/_api/database/current", Answer::JSON(200, R"({"result":{}})"));
  ASSERT_TRUE(coll->Count(Context::Background()));
  ASSERT_TRUE(db->Info(Context::Background()));
  EXPECT_EQ(f.peer->RequestsTo("GET", "/_db/sales/_api/collection/c/count")[0].Header("x-sorvel-trx-id"), "77");
  // Header gives a value that tests false when the request did not carry that header.
  EXPECT_FALSE(f.peer->RequestsTo("GET", "/_db/sales/_api/database/current")[0].Header("x-sorvel-trx-id"));
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb

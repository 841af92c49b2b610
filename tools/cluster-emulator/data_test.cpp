/*
 * Runs a small cluster inside the test process, drives it over HTTP, and compares statuses,
 * headers, JSON fields and, in places, the exact bytes of an answer. A fixture starts the cluster
 * and prepares a transport, an authorization header and the address of the first coordinator,
 * which the tests then use through shared request and parse helpers. Tests of replication look up
 * a shard's leader in the cluster's own data and talk to that DB server directly: they open a
 * batch, create a key exchange in it and then read chunks or documents. Derived fixtures lower
 * limits or hand in a clock before the cluster starts.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cluster-emulator/cluster.h"
#include "pkg/jwt/jwt.h"
#include "platform/httpclient/transport.h"
#include "platform/json/value.h"

namespace vivodareze::emulator {
namespace {

using httpclient::Response;

// The test framework builds a new fixture object for each test, so each one has its own cluster
// and the name "c" can be used again without a clash.
class DataTest : public ::testing::Test {
 protected:
  // The hook runs after the default below is set and before the cluster starts, so a derived
  // fixture can override that default. The framework calls this after construction, so the virtual
  // call reaches the derived class. A failed assertion here also keeps the test body from running,
  // so tests may use the members unchecked.
  void SetUp() override {
    EmulatorOptions options;
    // Keeps a WAL tail that has nothing to return from waiting long. ShortWal advances its manual
    // clock by the same 50 ms, so the two values must change together.
    options.data.wal_wait = std::chrono::milliseconds(50);
    Configure(options);
    auto c = Cluster::Start(options);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    auto transport = httpclient::Transport::New({});
    ASSERT_TRUE(transport);
    transport_ = *transport;
    token_ = *jwt::CreateSorveldJwtAuthorizationHeader(cluster_->jwt_secret());
    crdn_ = cluster_->endpoints().coordinators[0];
  }
  virtual void Configure(EmulatorOptions&) {}

  // Sends the token that token_ holds at the moment of the call, so a test changes its identity by
  // assigning that member. An HTTP error status comes back as an ordinary response for the caller
  // to check. A transport failure is recorded as a test failure and yields a default Response, and
  // the test carries on.
  Response Do(const std::string& method, const std::string& url, std::string body = "",
              std::vector<httpclient::Header> extra = {}) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers.push_back({"Authorization", token_});
    for (auto& h : extra) req.headers.push_back(std::move(h));
    // An empty string means that the request has no body at all, which is not the same as sending
    // "{}".
    if (!body.empty()) req.body = std::make_shared<const std::string>(std::move(body));
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = transport_->Do(ctx.ctx, req);
    // The text after << is evaluated only when the check fails, so error() is not touched on a
    // result that holds a response.
    EXPECT_TRUE(r) << method << " " << url << ": " << r.error().Text();
    return r ? *r : Response{};
  }
  // There is one buffer for all calls, so the next call replaces the text that an earlier value
  // points into. Copy out the strings that are needed later, as the tests do with IDs, before
  // parsing another answer. Malformed JSON is recorded as a failure and gives an empty value.
  json::Value Parse(const Response& r) {
    body_ = r.body;  // keep the text the value points into
    auto v = json::Parse(body_);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  // The path must begin with a slash. Tests that work in another database build the address from
  // crdn_ themselves.
  std::string Db(const std::string& path) { return crdn_ + "/_db/_system" + path; }
  // The name goes into the JSON text unescaped, so it must not hold quotes or backslashes. The
  // assertion ends this helper but not the test that called it.
  void CreateCollection(const std::string& name, int shards, int rf = 1) {
    auto r = Do("POST", Db("/_api/collection"),
                R"({"name":")" + name + R"(","numberOfShards":)" + std::to_string(shards) +
                    R"(,"replicationFactor":)" + std::to_string(rf) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The ID must belong to a server of this cluster, because the result of the lookup is
  // dereferenced at once.
  std::string ServerURL(const std::string& id) { return cluster_->server(id)->url; }
  // A stored value that is not an integer counts as 0. The tests compare two readings for growth
  // and do not rely on the size of a step.
  uint64_t PlanVersion() { return cluster_->agency().Get("/sorvel/Plan/Version")->AsInteger().value_or(0); }

  // The clock of a cluster whose fixture hands it in (it outlives the cluster).
  ManualClock manual_clock_;
  // Must stay below manual_clock_: members are destroyed in the reverse order of declaration,
  // which is what makes the cluster go first.
  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::string token_;
  std::string crdn_;
  std::string body_;
};

TEST_F(DataTest, BulkInsertAnswersPerDocumentErrorsInPlace) {
  CreateCollection("c", 3);
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), R"({"_key":"a","n":1})").status, 202);
  // Four documents with two expected failures: "a" exists already and "bad key" is refused as a
  // key. The request as a whole is still answered with 202, so a caller has to look at the items
  // or at the header to learn of the failures.
  auto r = Do("POST", Db("/_api/document/c"), R"([{"_key":"b"},{"_key":"a","n":2},{"_key":"bad key"},{"n":3}])");
  ASSERT_EQ(r.status, 202);
  // The header counts failures by error number: one duplicate gives "1210":1 and one refused key
  // gives "1221":1. The two stored documents do not appear in it.
  EXPECT_EQ(r.Get("X-Sorvel-Error-Codes"), R"({"1210":1,"1221":1})");
  auto v = Parse(r);
  // Has to be a fatal assertion, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(v.items().size(), 4u);
  EXPECT_EQ(v.items()[0].Find("_key")->string(), "b");
  EXPECT_EQ(v.items()[0].Find("_id")->string(), "c/b");
  // raw() gives the JSON text of a value, so numbers and booleans are compared as text, while
  // string() is used for JSON strings.
  EXPECT_EQ(v.items()[1].Find("errorNum")->raw(), "1210");
  EXPECT_EQ(v.items()[1].Find("error")->raw(), "true");
  EXPECT_EQ(v.items()[2].Find("errorNum")->raw(), "1221");
  EXPECT_FALSE(v.items()[3].Find("_key")->string().empty());  // generated
  // The duplicate did not overwrite the first document.
  EXPECT_NE(Do("GET", Db("/_api/document/c/a")).body.find("\"n\":1"), std::string::npos);
  // A single duplicate is a 409 with the database's number.
  auto dup = Do("POST", Db("/_api/document/c"), R"({"_key":"a"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(Parse(dup).Find("errorNum")->raw(), "1210");
}

TEST_F(DataTest, DocumentsKeepTheirBytesAndRestoreKeepsTheSystemAttributes) {
  CreateCollection("c", 2);
  // These values show whether the text is kept or rebuilt: 1.50 could lose its zero, the array its
  // double space, and the 21-digit integer does not fit into 64 bits.
  auto r = Do("POST", Db("/_api/document/c?returnNew=true"), R"({"_key":"k","z":1.50,"a":[1,  2],"big":123456789012345678901})");
  ASSERT_EQ(r.status, 202) << r.body;
  std::string rev = Parse(r).Find("_rev")->string();
  auto got = Do("GET", Db("/_api/document/c/k"));
  // The attributes _id and _rev are put in directly after _key, ahead of the user's attributes,
  // whose bytes stay as they were sent.
  EXPECT_EQ(got.body, R"({"_key":"k","_id":"c/k","_rev":")" + rev + R"(","z":1.50,"a":[1,  2],"big":123456789012345678901})");
  EXPECT_EQ(got.Get("Etag"), "\"" + rev + "\"");

  std::string restored = R"({"_key":"r","_id":"c/r","_rev":"_source1","x":{"y":true}})";
  // With isRestore the document's own _rev is stored, so the read below can expect the very same
  // bytes, "_source1" included.
  ASSERT_EQ(Do("POST", Db("/_api/document/c?isRestore=true&overwrite=true&ignoreRevs=true"), "[" + restored + "]").status, 202);
  EXPECT_EQ(Do("GET", Db("/_api/document/c/r")).body, restored);
  // Without isRestore the revision is the cluster's own.
  auto plain = Do("POST", Db("/_api/document/c?overwrite=true"), restored);
  EXPECT_NE(Parse(plain).Find("_rev")->string(), "_source1");
}

TEST_F(DataTest, SingleDocumentOperations) {
  CreateCollection("c", 2);
  auto created = Parse(Do("POST", Db("/_api/document/c"), R"({"_key":"k","a":1,"b":{"x":1}})"));
  std::string rev = created.Find("_rev")->string();
  // The rows run in order on the same document k, so moving one changes what the later ones meet.
  // PATCH has to come while b is there, and the accepted PUT has to come after it, so that c is 3
  // and b is gone when the document is read below. In the 412 row ignoreRevs=false makes the _rev
  // in the body a condition, and "_wrong" does not match.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/_api/document/c/missing", "", 404},
      {"PUT", "/_api/document/c/missing", "{}", 404},
      {"PATCH", "/_api/document/c/k", R"({"b":{"y":2},"a":null})", 202},
      {"PUT", "/_api/document/c/k?ignoreRevs=false", R"({"_rev":"_wrong","c":3})", 412},
      {"PUT", "/_api/document/c/k", R"({"c":3})", 202},
      {"DELETE", "/_api/document/c/missing", "", 404},
      {"GET", "/_api/document/nothing/k", "", 404},
      {"GET", "/_db/nodb/_api/document/c/k", "", 404},
  };
  for (const auto& c : cases) {
    // A row that starts with "/_db/" names its own database and needs just the coordinator in
    // front; the others are completed with _system.
    std::string url = c.path.starts_with("/_db/") ? crdn_ + c.path : Db(c.path);
    auto r = Do(c.method, url, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
  }
  auto doc = Parse(Do("GET", Db("/_api/document/c/k")));
  EXPECT_EQ(doc.Find("c")->raw(), "3");
  EXPECT_EQ(doc.Find("b"), nullptr);  // a replace drops what the patch left
  auto del = Do("DELETE", Db("/_api/document/c/k?returnOld=true"));
  EXPECT_EQ(del.status, 202);
  EXPECT_EQ(Parse(del).Find("old")->Find("c")->raw(), "3");
  EXPECT_EQ(Do("GET", Db("/_api/document/c/k")).status, 404);
  // These answers share the status 404, so the error number is what tells a missing document
  // (1202) from a missing collection (1203) and a missing database (1228).
  EXPECT_EQ(Parse(Do("GET", Db("/_api/document/c/missing"))).Find("errorNum")->raw(), "1202");
  EXPECT_EQ(Parse(Do("GET", Db("/_api/document/nothing/k"))).Find("errorNum")->raw(), "1203");
  EXPECT_EQ(Parse(Do("GET", crdn_ + "/_db/nodb/_api/document/c/k")).Find("errorNum")->raw(), "1228");
  // The database is checked even for a path that names no collection.
  EXPECT_EQ(Parse(Do("GET", crdn_ + "/_db/nodb/_api/version")).Find("errorNum")->raw(), "1228");
  (void)rev;
}

TEST_F(DataTest, BulkRemoveSkipsNothingAndReportsMissingKeys) {
  CreateCollection("c", 3);
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), R"([{"_key":"a"},{"_key":"b"}])").status, 202);
  // A list may mix plain keys and objects with a _key. The answers keep the positions of the
  // request, so the missing "x" leaves its error at index 1 and "b" is still removed at index 2.
  auto r = Do("DELETE", Db("/_api/document/c"), R"(["a","x",{"_key":"b"}])");
  auto v = Parse(r);
  ASSERT_EQ(v.items().size(), 3u);
  EXPECT_EQ(v.items()[0].Find("_key")->string(), "a");
  EXPECT_EQ(v.items()[1].Find("errorNum")->raw(), "1202");
  EXPECT_EQ(v.items()[2].Find("_key")->string(), "b");
  // Two documents were stored and two removed, so 0 shows that the error in the middle did not
  // stop the rest.
  EXPECT_EQ(Parse(Do("GET", Db("/_api/collection/c/count"))).Find("count")->raw(), "0");
}

TEST_F(DataTest, CursorReturnsEveryDocumentOnceInBatches) {
  CreateCollection("c", 3);
  std::string docs = "[";
  for (int i = 0; i < 2500; ++i) docs += (i ? "," : "") + std::string(R"({"_key":"k)") + std::to_string(i) + "\"}";
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), docs + "]").status, 202);
  // 2500 documents in batches of 1000 make three answers of 1000, 1000 and 500. With "count" the
  // answer also carries the total, which a client could not know from the first batch.
  auto first = Do("POST", Db("/_api/cursor"), R"({"query":"FOR doc IN c RETURN doc","batchSize":1000,"count":true})");
  ASSERT_EQ(first.status, 201) << first.body;
  std::set<std::string> seen;
  size_t total = 0;
  auto v = Parse(first);
  EXPECT_EQ(v.Find("count")->raw(), "2500");
  // Copied before the loop, because v and the text behind it are replaced with each further batch.
  std::string id = v.Find("id")->string();
  int batches = 0;
  // The answer that created the cursor is itself the first batch, so the loop reads a result
  // before it asks for another one. That way the last batch, which has hasMore false, is counted
  // too.
  for (;;) {
    ++batches;
    for (const auto& d : v.Find("result")->items()) {
      seen.insert(d.Find("_key")->string());
      ++total;
    }
    if (v.Find("hasMore")->raw() != "true") break;
    auto next = Do("POST", Db("/_api/cursor/" + id));
    ASSERT_EQ(next.status, 200);
    v = Parse(next);
  }
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(total, 2500u);
  // The total alone is not enough: with one document missing and another returned twice it would
  // still be 2500, while the set would hold 2499 keys.
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(Do("POST", Db("/_api/cursor/" + id)).status, 404);  // exhausted cursors are gone

  // Bind parameters, a batch asked again by its id, and the end by DELETE.
  auto bound = Parse(Do("POST", Db("/_api/cursor"), R"({"query":"FOR d IN @@c RETURN d","bindVars":{"@c":"c"},"batchSize":2000})"));
  std::string bid = bound.Find("id")->string();
  // The number in the path names the batch. Creating the cursor returned batch 1 with 2000
  // documents, so batch 2 holds the other 500. Asking for it again must give the same bytes, so
  // that a client whose answer was lost can repeat the request, even for the final batch.
  auto second = Do("POST", Db("/_api/cursor/" + bid + "/2"));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(Do("POST", Db("/_api/cursor/" + bid + "/2")).body, second.body);
  // A batch size of 10 leaves most documents unread, so the cursor still exists when it is
  // deleted.
  auto cursor = Parse(Do("POST", Db("/_api/cursor"), R"({"query":"FOR d IN c RETURN d","batchSize":10})"));
  EXPECT_EQ(Do("DELETE", Db("/_api/cursor/" + cursor.Find("id")->string())).status, 202);

  // A loop over a whole collection is answered above; the same loop with a FILTER is refused with
  // an error of its own instead of an unfiltered result.
  auto other = Do("POST", Db("/_api/cursor"), R"({"query":"FOR d IN c FILTER d.x == 1 RETURN d"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Parse(other).Find("errorNum")->raw(), "1501");
}

// Key exchanges on the DB server that leads a shard.
struct Exchange {
  std::string server_url;
  std::string id;
};

TEST_F(DataTest, KeyChunksOfEqualShardsAreEqualAndDifferAfterOneRevision) {
  CreateCollection("one", 1);
  CreateCollection("two", 1);
  std::string docs = "[";
  for (int i = 0; i < 25; ++i) {
    // Keys run from k100 to k124, all of the same length, so their order as text is also their
    // order as numbers. The chunk bounds below depend on that.
    docs += (i ? "," : "") + std::string(R"({"_key":"k)") + std::to_string(100 + i) + R"(","_id":"x/k","_rev":"_r)" +
            std::to_string(i) + R"(","v":1})";
  }
  docs += "]";
  for (const char* c : {"one", "two"}) {
    // isRestore keeps the given revisions, so both collections hold the same keys with the same
    // revisions. Revisions made by the cluster would not be equal, and neither would the hashes.
    ASSERT_EQ(Do("POST", Db(std::string("/_api/document/") + c + "?isRestore=true"), docs).status, 202);
  }
  // Takes a new snapshot with each call: it finds the leader of the collection's single shard,
  // opens a batch there, creates a key exchange within that batch and returns the chunk list as
  // plain text. The first server of a shard is its leader. A change made between two calls is
  // therefore seen by the second.
  auto chunks = [&](const std::string& coll) {
    std::string shard = cluster_->data().ShardsOf("_system", coll)[0];
    std::string leader = ServerURL(cluster_->data().GetShard(shard)->servers[0]);
    auto batch = Parse(Do("POST", leader + "/_db/_system/_api/replication/batch?serverId=7", R"({"ttl":60})"));
    std::string batch_id = batch.Find("id")->string();
    auto keys = Parse(Do("POST", leader + "/_db/_system/_api/replication/keys?collection=" + shard + "&batchId=" + batch_id));
    EXPECT_EQ(keys.Find("count")->raw(), "25");
    return Do("GET", leader + "/_db/_system/_api/replication/keys/" + keys.Find("id")->string() + "?chunkSize=10").body;
  };
  std::string a = chunks("one");
  // Compares the whole text, bounds and hashes together, so nothing that depends on the collection
  // or the shard may enter a hash.
  EXPECT_EQ(a, chunks("two"));
  // Parsed directly rather than through the fixture's helper, so that this value stays bound to
  // the string a and can be compared with the value over b further down.
  auto parsed = json::Parse(a);
  // 25 keys in chunks of 10 give k100 to k109, k110 to k119 and the short chunk k120 to k124.
  ASSERT_EQ(parsed->items().size(), 3u);
  EXPECT_EQ(parsed->items()[0].Find("low")->string(), "k100");
  EXPECT_EQ(parsed->items()[0].Find("high")->string(), "k109");
  EXPECT_EQ(parsed->items()[2].Find("high")->string(), "k124");

  // Only the revision differs; "v" is still 1. Key k115 lies in the second chunk, so the hash at
  // index 1 must change and the one at index 0 must not.
  ASSERT_EQ(Do("PUT", Db("/_api/document/two/k115?isRestore=true"), R"({"_key":"k115","_id":"two/k115","_rev":"_changed","v":1})").status, 202);
  std::string b = chunks("two");
  auto pb = json::Parse(b);
  EXPECT_EQ(parsed->items()[0].Find("hash")->string(), pb->items()[0].Find("hash")->string());
  EXPECT_NE(parsed->items()[1].Find("hash")->string(), pb->items()[1].Find("hash")->string());

  // The shard checksum follows the same rule.
  std::string s1 = cluster_->data().ShardsOf("_system", "one")[0];
  std::string leader = ServerURL(cluster_->data().GetShard(s1)->servers[0]);
  EXPECT_EQ(Do("GET", leader + "/_db/_system/_api/collection/" + s1 + "/checksum?withRevisions=true").status, 200);
}

// One document of the test below is 62 bytes long as it is sent, so two of them already pass the
// limit of 100 and five cannot come in one answer.
class SmallDocsAnswer : public DataTest {
  void Configure(EmulatorOptions& o) override { o.data.docs_max_bytes = 100; }
};

TEST_F(SmallDocsAnswer, DocumentsByPositionComeBackShortAndTheCallerContinues) {
  CreateCollection("c", 1);
  std::string docs = "[";
  for (int i = 0; i < 6; ++i) docs += (i ? "," : "") + std::string(R"({"_key":"k)") + std::to_string(i) + R"(","pad":"0123456789012345678901234567890123456789"})";
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), docs + "]").status, 202);
  std::string shard = cluster_->data().ShardsOf("_system", "c")[0];
  std::string leader = ServerURL(cluster_->data().GetShard(shard)->servers[0]) + "/_db/_system/_api/replication";
  std::string batch = Parse(Do("POST", leader + "/batch?serverId=1", R"({"ttl":30})")).Find("id")->string();
  std::string keys = Parse(Do("POST", leader + "/keys?collection=" + shard + "&batchId=" + batch)).Find("id")->string();
  // The parameters low and chunk together name the chunk. With type=keys the answer is a list of
  // pairs whose first element is the key; six documents fill just six of the ten places.
  auto pairs = Parse(Do("PUT", leader + "/keys/" + keys + "?type=keys&chunkSize=10&low=k0&chunk=0"));
  ASSERT_EQ(pairs.items().size(), 6u);
  EXPECT_EQ(pairs.items()[3].items()[0].string(), "k3");

  std::vector<std::string> got;
  int offset = 0;
  int requests = 0;
  // The offset counts places in the list of positions that is sent, not keys in the shard. An
  // answer to offset n begins with n nulls, so its length is the next offset and reading starts at
  // n. If the first answer holds two items, the next request has offset=2 and its first new
  // document stands at index 2. The limit of ten requests ends the loop if the answers stop short
  // for good.
  while (got.size() < 5 && requests++ < 10) {
    std::string url = leader + "/keys/" + keys + "?type=docs&chunkSize=10&low=k0&chunk=0";
    if (offset > 0) url += "&offset=" + std::to_string(offset);
    // Position 3 is left out on purpose, so k3 must be missing from the result and five documents
    // are expected instead of six.
    auto answer = Parse(Do("PUT", url, "[0,1,2,4,5]"));
    // Demands at least one new document per answer; without progress the same offset would be
    // asked for again.
    ASSERT_GT(answer.items().size(), static_cast<size_t>(offset));
    for (size_t i = offset; i < answer.items().size(); ++i) got.push_back(answer.items()[i].Find("_key")->string());
    offset = static_cast<int>(answer.items().size());
  }
  // The loop's condition tests the number of documents first, so the counter is not raised once
  // five have arrived and equals the requests made.
  EXPECT_GT(requests, 1);  // the answers were short
  EXPECT_EQ(got, (std::vector<std::string>{"k0", "k1", "k2", "k4", "k5"}));
  // The answer's text: what came before the offset stands as null.
  EXPECT_EQ(Do("PUT", leader + "/keys/" + keys + "?type=docs&chunkSize=10&low=k0&chunk=0&offset=2", "[0,1,2]").body.substr(0, 11),
            R"([null,null,)");
  // A position beyond the chunk, or beyond the shard's last key, is refused.
  const std::string docs_url = leader + "/keys/" + keys + "?type=docs&chunkSize=10&low=k0&chunk=0";
  EXPECT_EQ(Do("PUT", docs_url, "[0,10]").status, 400);
  EXPECT_EQ(Do("PUT", docs_url, "[0,7]").status, 400);

  // An expired batch takes its key exchange with it.
  cluster_->StepClock(std::chrono::seconds(31));
  EXPECT_EQ(Do("GET", leader + "/keys/" + keys + "?chunkSize=10").status, 404);
  EXPECT_EQ(Do("PUT", leader + "/batch/" + batch, R"({"ttl":30})").status, 404);
}

// With a single DB server the shard can only be there, so its events can be read from one known
// log. Keeping five events lets a few writes push old positions out.
class ShortWal : public DataTest {
  void Configure(EmulatorOptions& o) override {
    o.dbservers = 1;
    o.data.wal_keep = 5;
    o.clock = &manual_clock_;  // the tail's wait for a new event ends when the test says
  }
};

TEST_F(ShortWal, TailReturnsTheEventsAfterATickThen204AndLosesOldPositions) {
  CreateCollection("c", 1);
  std::string db = ServerURL(cluster_->servers().back().id);
  ASSERT_EQ(cluster_->servers().back().role, Role::kDBServer);
  std::string tail = db + "/_db/_system/_api/wal/tail?serverId=9&chunkSize=1000000";
  // Read after the collection is created and before the writes, so the events below are t+1 for
  // storing a, t+2 for storing b and t+3 for removing a.
  uint64_t t = cluster_->data().CurrentTick(cluster_->servers().back().id);
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), R"([{"_key":"a","v":1},{"_key":"b"}])").status, 202);
  ASSERT_EQ(Do("DELETE", Db("/_api/document/c/a")).status, 202);
  auto r = Do("GET", tail + "&from=" + std::to_string(t));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("x-sorvel-replication-frompresent"), "true");
  EXPECT_EQ(r.Get("x-sorvel-replication-checkmore"), "false");
  EXPECT_EQ(r.Get("x-sorvel-replication-lastscanned"), std::to_string(t + 3));
  std::string shard = cluster_->data().ShardsOf("_system", "c")[0];
  std::string cuid = cluster_->data().GetShard(shard)->guid;
  std::vector<std::string> lines;
  // Cuts the body into one event per line. The newline ends a line, so text after the last one
  // would be left out. The copies in lines also keep alive the text that e0 and e2 point into.
  for (size_t at = 0, nl; (nl = r.body.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(r.body.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << r.body;
  auto e0 = json::Parse(lines[0]);
  EXPECT_EQ(e0->Find("tick")->string(), std::to_string(t + 1));
  EXPECT_EQ(e0->Find("type")->raw(), "2300");
  EXPECT_EQ(e0->Find("db")->string(), "_system");
  EXPECT_EQ(e0->Find("cuid")->string(), cuid);
  EXPECT_EQ(e0->Find("data")->Find("v")->raw(), "1");
  auto e2 = json::Parse(lines[2]);
  EXPECT_EQ(e2->Find("type")->raw(), "2302");
  EXPECT_EQ(e2->Find("data")->Find("_key")->string(), "a");

  // The position is exclusive: from=t+2 returns the event t+3 and nothing before it.
  auto later = Do("GET", tail + "&from=" + std::to_string(t + 2));
  EXPECT_EQ(later.body, lines[2] + "\n");
  Response none;
  // Nothing follows t+3 yet, so the request blocks until the clock moves, and this thread has to
  // be free to move it. The response is written by the other thread and may be read only after the
  // join.
  std::thread waiting([&] { none = Do("GET", tail + "&from=" + std::to_string(t + 3)); });
  // Has to come before the clock is advanced. If the clock moved first, the tail would set its
  // timer from the later time and nothing would let it run out.
  ASSERT_TRUE(manual_clock_.AwaitTimers(1)) << "the tail waits for a new event";
  manual_clock_.Advance(std::chrono::milliseconds(50));
  waiting.join();
  EXPECT_EQ(none.status, 204);
  // An empty answer does not mean a lost position: the 204 still says that t+3 is present.
  EXPECT_EQ(none.Get("x-sorvel-replication-frompresent"), "true");

  ASSERT_EQ(Do("PUT", Db("/_api/collection/c/truncate"), "{}").status, 200);
  // Kept in a variable of its own because the parsed value points into it. The whole body parses
  // as one value, so the truncation is a single event and not one for each removed document.
  std::string truncated_body = Do("GET", tail + "&from=" + std::to_string(t + 3)).body;
  auto truncated = json::Parse(truncated_body);
  EXPECT_EQ(truncated->Find("type")->raw(), "2004");

  // Five events kept: position t has gone.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Do("POST", Db("/_api/document/c"), "{}").status, 202);
  auto gone = Do("GET", tail + "&from=" + std::to_string(t));
  EXPECT_EQ(gone.Get("x-sorvel-replication-frompresent"), "false");
}

TEST_F(DataTest, KilledLeaderMovesInTheInventoryAndThePlanVersionGrows) {
  CreateCollection("c", 2, 2);
  auto before = Parse(Do("GET", Db("/_api/replication/clusterInventory")));
  const json::Value* coll = nullptr;
  for (const auto& c : before.Find("collections")->items()) {
    // Points into before, so coll and the shards taken from it may be used only until the next
    // answer is parsed. The three names are copied into strings for use after that.
    if (c.Find("parameters")->Find("name")->string() == "c") coll = &c;
  }
  ASSERT_NE(coll, nullptr);
  const auto& shards = coll->Find("parameters")->Find("shards")->members();
  ASSERT_EQ(shards.size(), 2u);
  // Each member maps a shard's name to its list of servers, leader first. With a replication
  // factor of 2 there is exactly one follower, so it is clear who must take over.
  std::string shard = shards[0].key;
  std::string leader = shards[0].value.items()[0].string();
  std::string follower = shards[0].value.items()[1].string();
  EXPECT_EQ(coll->Find("isReady")->raw(), "true");
  // Read before the kill, since the change of leader is what must raise both the collection's own
  // version and the one in the agency.
  uint64_t plan = PlanVersion();

  ASSERT_TRUE(cluster_->Kill(leader));
  auto after = Parse(Do("GET", Db("/_api/replication/clusterInventory")));
  for (const auto& c : after.Find("collections")->items()) {
    if (c.Find("parameters")->Find("name")->string() != "c") continue;
    EXPECT_EQ(c.Find("parameters")->Find("shards")->Find(shard)->items()[0].string(), follower);
    EXPECT_GT(std::stoull(std::string(c.Find("planVersion")->raw())), plan);
  }
  EXPECT_GT(PlanVersion(), plan);
  // Writes go on through the new leader.
  EXPECT_EQ(Do("POST", Db("/_api/document/c"), R"([{"_key":"a"},{"_key":"b"},{"_key":"c"}])").status, 202);
}

TEST_F(DataTest, AShardWithoutARunningHolderIsUnavailableAndABatchDiesWithItsServer) {
  // With a replication factor of 1 no follower can take over, so stopping the leader leaves the
  // shard without a holder.
  CreateCollection("c", 1, 1);
  ASSERT_EQ(Do("POST", Db("/_api/document/c"), R"({"_key":"a"})").status, 202);
  std::string shard = cluster_->data().ShardsOf("_system", "c")[0];
  std::string leader = cluster_->data().GetShard(shard)->servers[0];
  // Taken while the server runs and used again after its restart, so the address has to stay the
  // same.
  std::string url = ServerURL(leader);
  auto batch = Parse(Do("POST", url + "/_db/_system/_api/replication/batch?serverId=1", R"({"ttl":60})"));
  std::string id = batch.Find("id")->string();
  ASSERT_TRUE(cluster_->Kill(leader));
  auto read = Do("GET", Db("/_api/document/c/a"));
  EXPECT_EQ(read.status, 503);
  EXPECT_EQ(Parse(read).Find("errorNum")->raw(), "1496");
  EXPECT_EQ(Do("POST", Db("/_api/cursor"), R"({"query":"FOR d IN c RETURN d"})").status, 503);
  // Every write of a document is refused, one by one or in a list, and
  // changes nothing.
  struct Write {
    const char *method, *path, *body;
  } writes[] = {
      {"POST", "/_api/document/c", R"([{"_key":"b"}])"},
      {"POST", "/_api/document/c?overwrite=true", R"([{"_key":"a","x":1}])"},
      {"PUT", "/_api/document/c", R"([{"_key":"a","x":1}])"},
      {"PATCH", "/_api/document/c", R"([{"_key":"a","x":1}])"},
      {"DELETE", "/_api/document/c", R"(["a"])"},
      {"PUT", "/_api/document/c/a", R"({"x":1})"},
      {"PATCH", "/_api/document/c/a", R"({"x":1})"},
      {"DELETE", "/_api/document/c/a", ""},
  };
  for (const auto& w : writes) {
    auto answer = Do(w.method, Db(w.path), w.body);
    auto v = Parse(answer);
    // A list begins with a bracket. For the DELETE without a body the first character is the
    // terminating zero, so it counts as a single write. A single write gets the error as its
    // status 503, while a list is answered with 202 and carries the error in its item.
    bool bulk = w.body[0] == '[';
    EXPECT_EQ(answer.status, bulk ? 202 : 503) << w.method << " " << w.path;
    EXPECT_EQ((bulk ? v.items()[0] : v).Find("errorNum")->raw(), "1496") << w.method << " " << w.path;
  }
  ASSERT_TRUE(cluster_->Restart(leader));
  auto a = Do("GET", Db("/_api/document/c/a"));
  EXPECT_EQ(a.status, 200);
  // The refused writes tried to add x to a, to remove a and to store b. After the restart a is
  // there without x and b is not found, so none of them took effect late.
  EXPECT_EQ(Parse(a).Find("x"), nullptr) << a.body;
  EXPECT_EQ(Do("GET", Db("/_api/document/c/b")).status, 404);
  // The ttl was 60 seconds, but a batch belongs to the running server and does not survive its
  // restart, unlike the documents.
  EXPECT_EQ(Do("PUT", url + "/_db/_system/_api/replication/batch/" + id, R"({"ttl":60})").status, 404);
}

TEST_F(DataTest, DatabasesAndCollectionsBumpThePlan) {
  uint64_t plan = PlanVersion();
  ASSERT_EQ(Do("POST", Db("/_api/database"), R"({"name":"shop","options":{"replicationFactor":2,"sharding":"single"}})").status, 201);
  EXPECT_GT(PlanVersion(), plan);
  auto info = Parse(Do("GET", crdn_ + "/_db/shop/_api/database/current"));
  EXPECT_EQ(info.Find("result")->Find("replicationFactor")->raw(), "2");
  EXPECT_EQ(info.Find("result")->Find("sharding")->string(), "single");
  EXPECT_EQ(Do("POST", Db("/_api/database"), R"({"name":"shop"})").status, 409);
  auto dbs = Parse(Do("GET", Db("/_api/database")));
  // The new database and _system.
  EXPECT_EQ(dbs.Find("result")->items().size(), 2u);
  auto colls = Parse(Do("GET", crdn_ + "/_db/shop/_api/collection"));
  std::set<std::string> names;
  for (const auto& c : colls.Find("result")->items()) names.insert(c.Find("name")->string());
  // A new database comes with system collections of its own. Dropping one needs isSystem=true, as
  // the next two requests show: 403 without it, 200 with it.
  EXPECT_TRUE(names.contains("_jobs") && names.contains("_queues") && names.contains("_analyzers"));
  EXPECT_EQ(Do("DELETE", crdn_ + "/_db/shop/_api/collection/_jobs").status, 403);
  EXPECT_EQ(Do("DELETE", crdn_ + "/_db/shop/_api/collection/_jobs?isSystem=true").status, 200);

  auto create = Do("POST", crdn_ + "/_db/shop/_api/collection",
                   R"({"name":"orders","numberOfShards":3,"replicationFactor":2,"schema":{"rule":{},"level":"none"}})");
  ASSERT_EQ(create.status, 200);
  auto props = Parse(Do("GET", crdn_ + "/_db/shop/_api/collection/orders/properties"));
  EXPECT_EQ(props.Find("numberOfShards")->raw(), "3");
  EXPECT_EQ(props.Find("replicationFactor")->raw(), "2");
  EXPECT_EQ(props.Find("schema")->Find("level")->string(), "none");
  auto shards = Parse(Do("GET", crdn_ + "/_db/shop/_api/collection/orders/shards?details=true"));
  EXPECT_EQ(shards.Find("shards")->members().size(), 3u);
  // A factor of 4 is refused here, and the same request passes once enforceReplicationFactor=false
  // is given.
  EXPECT_EQ(Do("POST", crdn_ + "/_db/shop/_api/collection", R"({"name":"big","replicationFactor":4})").status, 400);
  EXPECT_EQ(Do("POST", crdn_ + "/_db/shop/_api/collection?enforceReplicationFactor=false", R"({"name":"big","replicationFactor":4})").status, 200);
  EXPECT_EQ(Do("POST", crdn_ + "/_db/shop/_api/collection", R"({"name":"1bad"})").status, 400);
  EXPECT_EQ(Do("GET", crdn_ + "/_db/shop/_api/collection/nothing").status, 404);
  EXPECT_EQ(Do("DELETE", crdn_ + "/_db/shop/_api/collection/orders").status, 200);
  // The collection "big" is still in the database at this point, so dropping a database does not
  // require it to be emptied first.
  EXPECT_EQ(Do("DELETE", Db("/_api/database/shop")).status, 200);
  EXPECT_EQ(Do("GET", crdn_ + "/_db/shop/_api/collection").status, 404);
}

TEST_F(DataTest, IndexesViewsAnalyzers) {
  CreateCollection("c", 1);
  std::string def = R"({"type":"persistent","fields":["a"],"name":"by_a"})";
  auto created = Do("POST", Db("/_api/index?collection=c"), def);
  EXPECT_EQ(created.status, 201);
  std::string id = Parse(created).Find("id")->string();
  // Named by the collection's name, as a cluster does: the same index has the
  // same ID in two clusters whose collection IDs differ.
  EXPECT_TRUE(id.starts_with("c/")) << id;
  EXPECT_EQ(Do("POST", Db("/_api/index?collection=c"), def).status, 200);  // an equal one exists
  EXPECT_EQ(Parse(Do("GET", Db("/_api/index/c/by_a"))).Find("id")->string(), id);
  // Two, although one was created: the collection already had an index of its own.
  EXPECT_EQ(Parse(Do("GET", Db("/_api/index?collection=c"))).Find("indexes")->items().size(), 2u);
  // The ID already contains the collection's name and a slash, so it is appended to the path as it
  // is.
  EXPECT_EQ(Do("DELETE", Db("/_api/index/" + id)).status, 200);
  EXPECT_EQ(Do("GET", Db("/_api/index/" + id)).status, 404);

  EXPECT_EQ(Do("POST", Db("/_api/view"), R"({"name":"v","type":"sorvelsearch","links":{"c":{}}})").status, 201);
  EXPECT_EQ(Do("POST", Db("/_api/view"), R"({"name":"w","type":"search-alias"})").status, 201);
  EXPECT_EQ(Do("POST", Db("/_api/view"), R"({"name":"v","type":"sorvelsearch"})").status, 409);
  EXPECT_EQ(Do("PUT", Db("/_api/view/v/properties"), R"({"cleanupIntervalStep":3})").status, 200);
  auto props = Parse(Do("GET", Db("/_api/view/v/properties")));
  EXPECT_EQ(props.Find("cleanupIntervalStep")->raw(), "3");
  EXPECT_EQ(props.Find("links"), nullptr);  // PUT replaces the properties
  EXPECT_EQ(Do("PUT", Db("/_api/view/v/rename"), R"({"name":"v2"})").status, 200);
  EXPECT_EQ(Do("GET", Db("/_api/view/v")).status, 404);
  // Still two, v2 and w: renaming moved the view and left no copy under the old name.
  EXPECT_EQ(Parse(Do("GET", Db("/_api/view"))).Find("result")->items().size(), 2u);
  EXPECT_EQ(Do("DELETE", Db("/_api/view/v2")).status, 200);

  std::string analyzer = R"({"name":"delim","type":"delimiter","properties":{"delimiter":","},"features":[]})";
  EXPECT_EQ(Do("POST", Db("/_api/analyzer"), analyzer).status, 201);
  // As with indexes, creating an equal definition again is no error; 200 instead of 201 tells the
  // caller that nothing new was made.
  EXPECT_EQ(Do("POST", Db("/_api/analyzer"), analyzer).status, 200);
  // Created under the plain name, but reported with the database in front. A lookup accepts the
  // plain form.
  EXPECT_EQ(Parse(Do("GET", Db("/_api/analyzer/delim"))).Find("name")->string(), "_system::delim");
  EXPECT_EQ(Do("DELETE", Db("/_api/analyzer/delim")).status, 200);
  EXPECT_EQ(Do("GET", Db("/_api/analyzer/delim")).status, 404);
}

// The analyzer interface reads and writes the database's "_analyzers"
// collection, so a shard read of that collection sees every analyzer.
TEST_F(DataTest, AnalyzersAreTheDocumentsOfTheAnalyzersCollection) {
  ASSERT_EQ(Do("POST", Db("/_api/database"), R"({"name":"shop"})").status, 201);
  std::string shop = crdn_ + "/_db/shop";
  auto shards = cluster_->data().ShardsOf("shop", "_analyzers");
  ASSERT_EQ(shards.size(), 1u);
  std::string leader = cluster_->data().GetShard(shards[0])->servers.front();
  // The tick belongs to the server that leads the collection's only shard, so growth after a
  // request shows that the request wrote there.
  uint64_t before = cluster_->data().CurrentTick(leader);

  std::string delim = R"({"name":"shop::delim","type":"delimiter","properties":{"delimiter":","},"features":["frequency"]})";
  ASSERT_EQ(Do("POST", shop + "/_api/analyzer", delim).status, 201);
  EXPECT_GT(cluster_->data().CurrentTick(leader), before);  // the write is in the shard's WAL
  auto doc = Parse(Do("GET", shop + "/_api/document/_analyzers/delim"));
  EXPECT_EQ(doc.Find("_id")->string(), "_analyzers/delim");
  // The name was sent as "shop::delim"; the stored document and its key have it without the
  // database.
  EXPECT_EQ(doc.Find("name")->string(), "delim");
  EXPECT_EQ(doc.Find("type")->string(), "delimiter");
  EXPECT_EQ(doc.Find("properties")->Find("delimiter")->string(), ",");
  // One document, although "identity" is also listed below: that analyzer is built in and not
  // stored in the collection.
  EXPECT_EQ(cluster_->data().GetShard(shards[0])->docs.size(), 1u);

  // The stored document sent back to the interface (system attributes and
  // all) is the same analyzer; another definition under its name is refused.
  EXPECT_EQ(Do("POST", shop + "/_api/analyzer", Do("GET", shop + "/_api/document/_analyzers/delim").body).status, 200);
  EXPECT_EQ(Do("POST", shop + "/_api/analyzer", R"({"name":"delim","type":"delimiter","properties":{"delimiter":";"}})").status, 400);

  // A document written into the collection is an analyzer of the database.
  ASSERT_EQ(Do("POST", shop + "/_api/document/_analyzers", R"({"_key":"txt","name":"txt","type":"text","properties":{},"features":[]})").status, 202);
  EXPECT_EQ(Parse(Do("GET", shop + "/_api/analyzer/shop::txt")).Find("type")->string(), "text");
  std::set<std::string> names;
  auto listed = Parse(Do("GET", shop + "/_api/analyzer"));
  for (const auto& a : listed.Find("result")->items()) names.insert(std::string(a.Find("name")->string()));
  EXPECT_EQ(names, (std::set<std::string>{"identity", "shop::delim", "shop::txt"}));
  // Each database has its own.
  EXPECT_EQ(Do("GET", Db("/_api/analyzer/delim")).status, 404);

  uint64_t created = cluster_->data().CurrentTick(leader);
  // Removed here by the full name and looked up below by the plain one; both mean the same
  // document.
  EXPECT_EQ(Do("DELETE", shop + "/_api/analyzer/shop::delim").status, 200);
  EXPECT_GT(cluster_->data().CurrentTick(leader), created);
  EXPECT_EQ(Do("GET", shop + "/_api/document/_analyzers/delim").status, 404);
  EXPECT_EQ(Do("GET", shop + "/_api/analyzer/delim").status, 404);
  EXPECT_EQ(Do("DELETE", shop + "/_api/analyzer/identity").status, 403);
  EXPECT_EQ(Parse(Do("GET", shop + "/_api/analyzer/identity")).Find("name")->string(), "identity");
}

TEST_F(DataTest, UsersServerOptionsAndReadOnly) {
  EXPECT_EQ(Do("POST", Db("/_api/user"), R"({"user":"alice","passwd":"pw"})").status, 201);
  EXPECT_EQ(Do("POST", Db("/_api/user"), R"({"user":"alice"})").status, 409);
  EXPECT_EQ(Do("PUT", Db("/_api/user/alice/database/_system"), R"({"grant":"ro"})").status, 200);
  EXPECT_EQ(Parse(Do("GET", Db("/_api/user/alice/database/_system"))).Find("result")->string(), "ro");
  auto configured = Parse(Do("GET", Db("/_api/user/alice/database?full=true&configured=true")));
  // With full=true the result is an object with one entry per database, while the request for a
  // single database above returns the grant as a plain string.
  EXPECT_EQ(configured.Find("result")->Find("_system")->Find("permission")->string(), "ro");
  EXPECT_TRUE(cluster_->auth().CheckPassword("alice", "pw"));
  EXPECT_EQ(Do("DELETE", Db("/_api/user/alice")).status, 202);
  EXPECT_EQ(Do("GET", Db("/_api/user/alice")).status, 404);

  auto options = Parse(Do("POST", Db("/_api/transaction"),
                          R"({"collections":{},"action":"function () { return require('internal').options(); }"})"));
  EXPECT_EQ(options.Find("result")->Find("cluster.max-replication-factor")->raw(), "10");
  EXPECT_EQ(options.Find("result")->Find("cluster.force-unipart")->raw(), "false");

  // A read-only cluster refuses the writes of users; the superuser (a
  // JWT) still writes, as the synchronization does into its target.
  CreateCollection("c", 1);
  ASSERT_EQ(Do("PUT", crdn_ + "/_admin/server/mode", R"({"mode":"readonly"})").status, 200);
  // Holds the JWT of the fixture, so that it can be put back after the requests made as root.
  std::string user = token_;
  token_ = "Basic cm9vdDo=";  // root, empty password
  auto refused = Do("POST", Db("/_api/document/c"), "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Parse(refused).Find("errorNum")->raw(), "1004");
  EXPECT_EQ(Do("GET", Db("/_api/collection/c/count")).status, 200);
  // Only the server says who the superuser is.
  EXPECT_EQ(Do("POST", Db("/_api/document/c"), "{}", {{"X-Emulator-Superuser", "true"}}).status, 403);
  token_ = user;
  // The mode is still read-only here; the JWT alone makes the difference to the refused request
  // above.
  EXPECT_EQ(Do("POST", Db("/_api/document/c"), "{}").status, 202);
}

}  // namespace
}  // namespace vivodareze::emulator

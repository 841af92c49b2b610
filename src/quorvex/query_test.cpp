/*
 * Exercises cursors, query bodies, explain and transactions against a scripted connection. Answers
 * are pushed in the order the calls will use them, and the requests pile up in conn->sent, so an
 * index there is the position in the conversation. Cursor tests open with a query whose answer is
 * the first batch, read on with ReadDocument, and count requests to prove when a read was served
 * from the batch held. The body tests compare exact JSON text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/json/testing/heap_meter.h"
#include "platform/json/testing/texts.h"
#include "quorvex/client.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/cursor.h"
#include "quorvex/query_records.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// Neither field is marked kOmitEmpty, yet elements without "n" still decode, as the batches
// holding only "_key" show.
struct QueryDoc {
  std::string Key;
  int N = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("_key", &QueryDoc::Key), record::MakeField("n", &QueryDoc::N));
  }
};

// conn has to stay ahead of db, since db is built from it during member initialisation.
struct QueryFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  DatabasePtr db = *NewDatabase("d", conn);
  CursorPtr Query(std::string first_answer, Context ctx = Context::Background()) {
    conn->Push({201, std::move(first_answer)});
    auto c = db->Query(ctx, "FOR d IN c RETURN d", {});
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

TEST(CursorTest, OneBatchThenNoMoreDocuments) {
  QueryFixture f;
  auto cursor = f.Query(R"({"id":"","result":[{"_key":"a","n":1},{"_key":"b","n":2}],"count":2})");
  QueryDoc d;
  EXPECT_EQ(cursor->ReadDocument(Context::Background(), TargetOf(&d))->Key, "a");
  EXPECT_EQ(d.N, 1);
  EXPECT_EQ(cursor->ReadDocument(Context::Background(), TargetOf(&d))->Key, "b");
  // Both elements are used up and the answer had no "hasMore", so the end is reported without
  // asking the server: one request in all.
  auto end = cursor->ReadDocument(Context::Background(), TargetOf(&d));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsNoMoreDocuments(end.error()));
  EXPECT_EQ(f.conn->sent.size(), 1u);
  EXPECT_EQ(cursor->Count(), 2);
  EXPECT_EQ(f.conn->sent[0].Path(), "_db/d/_api/cursor");
}

TEST(CursorTest, LaterBatchesComeFromTheAnsweringEndpoint) {
  for (bool batch_ids : {false, true}) {
    QueryFixture f;
    // The leading comma lets the member be spliced in after the array; without batch IDs nothing
    // is added, and the cursor falls back to the path without a batch.
    std::string next = batch_ids ? R"(,"nextBatchId":"2")" : "";
    auto cursor = f.Query(R"({"id":"77","hasMore":true,"result":[{"_key":"a"},{"_key":"b"}])" + next + "}");
    QueryDoc d;
    ASSERT_TRUE(cursor->ReadDocument(Context::Background(), TargetOf(&d)).has_value());
    ASSERT_TRUE(cursor->ReadDocument(Context::Background(), TargetOf(&d)).has_value());
    // Pushed only now, since the first two reads must be served from the first answer.
    f.conn->Push({200, R"({"id":"77","result":[{"_key":"c"}]})"});
    auto third = cursor->ReadDocument(Context::Background(), TargetOf(&d));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(d.Key, "c");
    ASSERT_EQ(f.conn->sent.size(), 2u);
    EXPECT_EQ(f.conn->sent[1].Method(), "POST");
    EXPECT_EQ(f.conn->sent[1].Path(), batch_ids ? "_db/d/_api/cursor/77/2" : "_db/d/_api/cursor/77");
    // pinned_endpoints runs in step with sent, so index 1 is the fetch of the second batch. It
    // must go to the endpoint that answered the query.
    EXPECT_EQ(f.conn->pinned_endpoints[1], "http://x:1");
    EXPECT_FALSE(cursor->HasMore());
  }
}

TEST(CursorTest, NullElementsAndRetries) {
  QueryFixture f;
  auto cursor = f.Query(R"({"id":"9","hasMore":true,"nextBatchId":"2","result":[null,{"_key":"b","n":2}]})");
  // The target starts with old values, so the checks below prove that a null element clears it and
  // does not merely skip it.
  QueryDoc d{"old", 5};
  auto meta = cursor->ReadDocument(Context::Background(), TargetOf(&d));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Key, "");
  EXPECT_EQ(d.Key, "");
  EXPECT_EQ(d.N, 0);

  ASSERT_TRUE(cursor->ReadDocument(Context::Background(), TargetOf(&d)).has_value());
  // A fresh target shows that the retry decodes the element again. It gives "b" a second time, not
  // the element after it.
  QueryDoc again;
  ASSERT_TRUE(cursor->RetryReadDocument(Context::Background(), TargetOf(&again)).has_value());
  EXPECT_EQ(again.Key, "b");
  EXPECT_EQ(f.conn->sent.size(), 1u);  // answered from the batch held
}

// A refused batch leaves the cursor as it was, so reading on asks for the
// same batch again; the dirty-read answer of each batch reaches the caller.
TEST(CursorTest, AFailedFetchKeepsTheCursorAndDirtyReadsAreReportedPerBatch) {
  QueryFixture f;
  bool dirty = false;
  // The context holds the address of the flag, so dirty must live as long as reads are made with
  // ctx.
  Context ctx = WithAllowDirtyReads(Context::Background(), &dirty);
  auto cursor = f.Query(R"({"id":"9","hasMore":true,"nextBatchId":"2","count":3,"result":[{"_key":"a"}]})", ctx);
  QueryDoc d;
  // With "hasMore" true and a single element, this read empties the first batch, so the next one
  // has to fetch.
  ASSERT_EQ(cursor->ReadDocument(ctx, TargetOf(&d))->Key, "a");
  EXPECT_FALSE(dirty);

  f.conn->Push({503, R"({"error":true,"code":503,"errorNum":21003,"errorMessage":"busy"})"});
  auto refused = cursor->ReadDocument(ctx, TargetOf(&d));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsSorvelErrorWithCode(refused.error(), 503)) << refused.error().Text();
  EXPECT_TRUE(cursor->HasMore());
  EXPECT_EQ(cursor->Count(), 3);
  // The failed read must leave the caller's document alone too, not just the state of the cursor.
  EXPECT_EQ(d.Key, "a");
  // A retry now answers the last document held again, without a request.
  ASSERT_EQ(cursor->RetryReadDocument(ctx, TargetOf(&d))->Key, "a");
  // The query and the refused fetch; the retry added nothing.
  EXPECT_EQ(f.conn->sent.size(), 2u);

  // The response header is what sets the flag to true for this batch.
  f.conn->Push({200, R"({"id":"9","hasMore":true,"nextBatchId":"3","result":[{"_key":"b"}]})",
                Error(),
                {{"X-Sorvel-Potential-Dirty-Read", "true"}}});
  ASSERT_EQ(cursor->ReadDocument(ctx, TargetOf(&d))->Key, "b");
  EXPECT_TRUE(dirty);
  // Without the header the flag has to go back to false. If it were only ever set, the value from
  // the batch before would stick.
  f.conn->Push({200, R"({"id":"9","result":[{"_key":"c"}]})"});
  ASSERT_EQ(cursor->ReadDocument(ctx, TargetOf(&d))->Key, "c");
  EXPECT_FALSE(dirty);
  EXPECT_FALSE(cursor->HasMore());

  ASSERT_EQ(f.conn->sent.size(), 4u);
  EXPECT_EQ(f.conn->sent[1].Path(), "_db/d/_api/cursor/9/2");
  EXPECT_EQ(f.conn->sent[2].Path(), "_db/d/_api/cursor/9/2");  // the refused batch, asked again
  EXPECT_EQ(f.conn->sent[3].Path(), "_db/d/_api/cursor/9/3");
  // Later batches repeat the permission for dirty reads; it is not sent with the first query
  // alone.
  EXPECT_EQ(f.conn->sent[2].headers.at("x-sorvel-allow-dirty-read"), "true");
}

// A batch costs its text: the cursor keeps the "result" array as written
// and reads its elements one by one. Before, every element became a text of
// its own after a tree of the whole answer (a 200 MiB answer took 15.3 GB).
TEST(CursorTest, ABatchCostsItsTextAndNoMore) {
  QueryFixture f;
  // An element is two quotes and a comma, three bytes, so 8 MiB divided by 3 gives 2,796,202
  // elements and a text of about 8 MiB. Very small elements make any cost per element stand out.
  const size_t count = (size_t{8} << 20) / 3;
  std::string answer = R"({"id":"","count":1,"result":[)" + json::testing::Repeated("\"\"", count) +
                       R"(,{"_key":"last","n":1}]})";
  // Taken before the move below, after which the string's length can no longer be relied on.
  const auto size = static_cast<int64_t>(answer.size());
  f.conn->Push({201, std::move(answer)});
  json::testing::HeapPeak peak;
  auto cursor = f.db->Query(Context::Background(), "FOR d IN c RETURN d", {});
  ASSERT_TRUE(cursor);
  // Raw JSON accepts the empty strings as well as the final object, which a QueryDoc target is not
  // meant for.
  record::RawJSON element;
  size_t read = 0;
  DocumentMeta last;
  // The answer has no "hasMore", so the loop runs on the unread elements of the one batch and
  // stops after the last.
  while ((*cursor)->HasMore()) {
    auto meta = (*cursor)->ReadDocument(Context::Background(), TargetOf(&element));
    ASSERT_TRUE(meta) << meta.error().Text();
    last = *meta;
    ++read;
  }
  EXPECT_EQ(read, count + 1);
  EXPECT_EQ(last.Key, "last");
  // Twice the text leaves room for one more copy of it, but not for a separate allocation per
  // element.
  EXPECT_LT(peak.Bytes(), 2 * size) << "peak " << peak.Bytes() << " for " << size;
}

TEST(CursorTest, CloseSendsOneDelete) {
  QueryFixture f;
  // An answer without an ID leaves nothing open on the server, so Close succeeds without a
  // request.
  auto none = f.Query(R"({"result":[]})");
  ASSERT_TRUE(none->Close().has_value());
  EXPECT_EQ(f.conn->sent.size(), 1u);

  auto cursor = f.Query(R"({"id":"5","hasMore":true,"result":[]})");
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1600})"});
  EXPECT_FALSE(cursor->Close().has_value());  // still open: may be closed again
  // Just one answer is pushed for two closing threads. Both must report success, so the one that
  // comes second has to see the cursor as closed and send nothing.
  f.conn->Push({202, "{}"});
  std::thread a([&] { EXPECT_TRUE(cursor->Close().has_value()); });
  std::thread b([&] { EXPECT_TRUE(cursor->Close().has_value()); });
  a.join();
  b.join();
  int deletes = 0;
  // The comparison counts as 1 or 0, so the sum is the number of DELETE requests.
  for (const auto& r : f.conn->sent) deletes += r.Method() == "DELETE";
  EXPECT_EQ(deletes, 2);  // the refused one and exactly one more
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/d/_api/cursor/5");
  EXPECT_EQ(f.conn->pinned_endpoints.back(), "http://x:1");
}

TEST(QueryTest, BodyFromTheQueryOptionsOfTheContext) {
  QueryFixture f;
  Context ctx = WithOption(Context::Background(), kKeyQueryBatchSize, 10);
  ctx = WithOption(ctx, kKeyQueryTTL, Duration(std::chrono::milliseconds(1500)));
  ctx = WithOption(ctx, kKeyQueryProfile, true);
  // A value of the wrong type is dropped silently: "count" does not appear in the body below.
  ctx = WithOption(ctx, kKeyQueryCount, std::string("not a bool"));
  ctx = WithOption(ctx, kKeyQueryOptimizerRules, std::vector<std::string>{"-all"});
  f.conn->Push({201, R"({"result":[]})"});
  ASSERT_TRUE(f.db->Query(ctx, "RETURN @x", {{"x", {"\"<1>\""}}}).has_value());
  EXPECT_EQ(*f.conn->sent[0].bodies_[0].JSON(),
            R"({"batchSize":10,"ttl":1.5,"query":"RETURN @x","bindVars":{"x":"\u003c1\u003e"},)"
            R"("options":{"profile":1,"optimizer":{"rules":["-all"]}}})");
}

// Each row sets at most one option, so a difference from the "none" body is due to that option
// alone.
TEST(QueryTest, QueryOptionTable) {
  struct Case {
    const char* name;
    const OptionKey* key;
    // std::any keeps the exact type it was given, so a literal 5 is an int and int64_t{5} is not.
    // The rows marked as ignored depend on that.
    std::any value;
    const char* want;  // the body
  } cases[] = {
      {"none", nullptr, {}, R"({"query":"Q","options":{"optimizer":{}}})"},
      {"batchSize as int64 is ignored", &kKeyQueryBatchSize, int64_t{5}, R"({"query":"Q","options":{"optimizer":{}}})"},
      {"memoryLimit as int is ignored", &kKeyQueryMemoryLimit, 5, R"({"query":"Q","options":{"optimizer":{}}})"},
      {"memoryLimit", &kKeyQueryMemoryLimit, int64_t{5}, R"({"memoryLimit":5,"query":"Q","options":{"optimizer":{}}})"},
      {"profile false", &kKeyQueryProfile, false, R"({"query":"Q","options":{"profile":1,"optimizer":{}}})"},
      {"profile 2", &kKeyQueryProfile, 2, R"({"query":"Q","options":{"profile":2,"optimizer":{}}})"},
      {"empty rules", &kKeyQueryOptimizerRules, std::vector<std::string>{}, R"({"query":"Q","options":{"optimizer":{}}})"},
      {"empty shard ids", &kKeyQueryShardIds, std::vector<std::string>{}, R"({"query":"Q","options":{"optimizer":{}}})"},
      {"empty unipart value", &kKeyQueryForceUnipartAttributeValue, std::string(),
       R"({"query":"Q","options":{"optimizer":{},"forceUnipartAttributeValue":""}})"},
      {"otr sync wait", &kKeyQueryOutriderSyncWait, Duration(std::chrono::milliseconds(250)),
       R"({"query":"Q","options":{"optimizer":{},"outriderSyncWait":0.25}})"},
      {"max runtime as double", &kKeyQueryMaxRuntime, 2.5, R"({"query":"Q","options":{"optimizer":{},"maxRuntime":2.5}})"},
      {"max runtime as duration is ignored", &kKeyQueryMaxRuntime, Duration(std::chrono::seconds(2)),
       R"({"query":"Q","options":{"optimizer":{}}})"},
  };
  for (const auto& c : cases) {
    QueryRequest q;
    q.Query = "Q";
    // A null key means a context without options, which gives the plain body.
    q.ApplyContextSettings(c.key ? WithOption(Context::Background(), *c.key, c.value) : Context::Background());
    EXPECT_EQ(*BodyOf(q).JSON(), c.want) << c.name;
  }
}

TEST(QueryTest, ExplainAndTransactions) {
  QueryFixture f;
  f.conn->Push({400, R"({"error":true,"code":400,"errorNum":1501,"errorMessage":"syntax error"})"});
  auto explain = f.db->ExplainQuery(Context::Background(), "RETRN", {}, nullptr);
  ASSERT_FALSE(explain.has_value());
  // The error text is the server's message by itself, without the code or the error number.
  EXPECT_EQ(explain.error().Text(), "syntax error");

  f.conn->Push({201, R"({"result":{"id":"trx-1"}})"});
  BeginTransactionOptions opts;
  // Sent as 1.5 seconds. The options left at their defaults do not appear in the body, and neither
  // do the empty write and exclusive lists.
  opts.LockTimeout = std::chrono::milliseconds(1500);
  auto id = f.db->BeginTransaction(Context::Background(), {{"r"}, {}, {}}, &opts);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->value, "trx-1");
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"lockTimeout":1.5,"collections":{"read":["r"]}})");

  f.conn->Push({200, R"({"result":{"id":"trx-1","status":"running"}})"});
  auto status = f.db->TransactionStatus(Context::Background(), *id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status.value, "running");
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/d/_api/transaction/trx-1");

  f.conn->Push({200, R"({"result":[1,2]})"});
  auto result = f.db->Transaction(Context::Background(), "function(){}", nullptr);
  ASSERT_TRUE(result.has_value());
  // The result is handed back as JSON text and not decoded, so the caller chooses the type.
  EXPECT_EQ(result->text, "[1,2]");
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(),
            R"({"maxTransactionSize":0,"waitForSync":false,"params":null,"action":"function(){}","collections":{}})");
}

}  // namespace
}  // namespace vivodareze::quorvex

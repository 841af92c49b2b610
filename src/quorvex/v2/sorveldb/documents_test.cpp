/*
 * Runs the document, list and cursor calls against a scripted peer and checks both what the caller
 * receives and which requests reached the peer. Each test builds its own fixture, scripts answers
 * by method and path, and then makes the calls; where a path has several answers, they are used up
 * in the order listed, so the order of the calls matters. The list tests put the same answers
 * through the streamed and the whole-body readers, which have to agree. The cursor tests follow a
 * query over several batches, including failed ones that are asked for again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/binding.h"

#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "quorvex/v2/sorveldb/testing/fixture.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

using quorvex::v2::connection::BodyValue;
using httpclient::testing::Answer;
using testing::PeerFixture;

// A target for typed reads: Fields ties the JSON names "_key" and "total" to the members.
struct Order {
  std::string Key;
  double Total = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("_key", &Order::Key), record::MakeField("total", &Order::Total));
  }
};

// coll is made with DB(), which the base provides; that works because a base class is constructed
// before the members. The path has to name the same database and collection as coll, or the
// scripted answers would not be met.
struct DocFixture : PeerFixture {
  std::shared_ptr<Collection> coll = std::make_shared<Collection>(DB("sales"), "orders", quorvex::v2::connection::Modifiers{});
  const std::string path = "/_db/sales/_api/document/orders";
};

TEST(DocumentsTest, SingleDocumentsAndTheirErrors) {
  DocFixture f;
  auto ctx = Context::Background();
  // One answer for each of the three creates below: a success, a conflict, and a status that
  // create does not accept.
  f.peer->On("POST", f.path,
             {Answer::JSON(201, R"({"_key":"k1","_id":"orders/k1","_rev":"_r1","new":{"_key":"k1","total":1.50}})"),
              Answer::Error(409, 1210, "unique constraint violated"), Answer::JSON(200, "{}")});
  std::string fresh;
  CollectionDocumentCreateOptions opts;
  opts.NewObject = quorvex::v2::connection::IntoRawJSON(fresh);
  // Set to false and not left unset: the query below must then carry overwrite=false. Setting
  // NewObject is what adds returnNew=true.
  opts.Overwrite = false;
  auto created = f.coll->CreateDocumentWithOptions(ctx, BodyValue::RawJSON(R"({"_key":"k1","total":1.50})"), &opts);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->Meta, (DocumentMeta{"k1", "orders/k1", "_r1"}));
  EXPECT_EQ(fresh, R"({"_key":"k1","total":1.50})");  // the server's copy, bytes unchanged
  auto first = f.peer->RequestsTo("POST", f.path)[0];
  EXPECT_EQ(first.Query(), "overwrite=false&returnNew=true");
  // The raw JSON goes out with its 1.50 as written, followed by one newline.
  EXPECT_EQ(first.body, "{\"_key\":\"k1\",\"total\":1.50}\n");
  EXPECT_EQ(first.Header("x-sorvel-driver"), "quorvex-v2/1.6.0");
  auto conflict = f.coll->CreateDocument(ctx, BodyValue::RawJSON("{}"));
  EXPECT_TRUE(shared::IsConflict(conflict.error()));
  // 200 is not a success for a create, so even an answer with a well-formed body turns into an
  // error with that code.
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(f.coll->CreateDocument(ctx, BodyValue::RawJSON("{}")).error(), 200));

  f.peer->On("DELETE", f.path + "/gone", Answer::Error(404, 1202, "document not found"));
  f.peer->On("DELETE", f.path + "/k1", Answer::JSON(202, R"({"_key":"k1","_id":"orders/k1","_rev":"_r2"})"));
  EXPECT_TRUE(shared::IsNotFound(f.coll->DeleteDocument(ctx, "gone").error()));
  EXPECT_EQ(f.coll->DeleteDocument(ctx, "k1")->Meta.Rev, "_r2");

  // A read hands the document to a record, or its exact bytes.
  const std::string doc = R"({"_key":"k1","_id":"orders/k1","_rev":"_r1","total":1.50,"z":1e2,"a":[1]})";
  f.peer->On("GET", f.path + "/k1", Answer::JSON(200, doc));
  Order order;
  // A target is built from any function that takes the text; this one parses it into the record.
  // The call itself returns the document's identity separately.
  auto meta = f.coll->ReadDocument(ctx, "k1", quorvex::v2::connection::Target{[&](std::string_view t) { return json::Read(t, order); }});
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->Rev, "_r1");
  EXPECT_EQ(order.Total, 1.5);
  std::string raw;
  ASSERT_TRUE(f.coll->ReadDocument(ctx, "k1", quorvex::v2::connection::IntoRawJSON(raw)));
  // Spellings such as 1.50 and 1e2 would change if the document were parsed and written again, so
  // equality shows that the bytes were passed through.
  EXPECT_EQ(raw, doc);

  // An empty key is refused before anything is sent.
  size_t sent = f.peer->RequestCount();
  for (auto err : {f.coll->ReadDocument(ctx, "", quorvex::v2::connection::Target{}).error(),
                   f.coll->DeleteDocument(ctx, "").error(), f.coll->DocumentExists(ctx, "").error(),
                   f.coll->ReplaceDocument(ctx, "", BodyValue::RawJSON("{}")).error(),
                   f.coll->UpdateDocument(ctx, "", BodyValue::RawJSON("{}")).error()}) {
    EXPECT_TRUE(shared::IsInvalidArgument(err)) << err.Text();
  }
  // An unchanged count shows that none of the five calls got as far as the peer.
  EXPECT_EQ(f.peer->RequestCount(), sent);

  // With no body to go by, the status alone decides: 200 means the document exists, 404 is a plain
  // false and no error, and 500 is an error whose number stays 0.
  f.peer->On("HEAD", f.path + "/k1", Answer::JSON(200, ""));
  f.peer->On("HEAD", f.path + "/gone", Answer::JSON(404, ""));
  f.peer->On("HEAD", f.path + "/bad", Answer::JSON(500, ""));
  EXPECT_EQ(*f.coll->DocumentExists(ctx, "k1"), true);
  EXPECT_EQ(*f.coll->DocumentExists(ctx, "gone"), false);
  EXPECT_EQ(f.coll->DocumentExists(ctx, "bad").error().Text(), "SorvelError: Code 500, ErrorNum 0");
}

TEST(DocumentsTest, ListReadersYieldEveryElementWithItsErrorInPlace) {
  DocFixture f;
  auto ctx = Context::Background();
  // The middle element is a failure without a key, between two successes; each has to come out at
  // its own place.
  f.peer->On("POST", f.path,
             Answer::JSON(202, R"([{"_key":"a","_rev":"1"},{"error":true,"errorNum":1210,"errorMessage":"dup"},)"
                               R"({"_key":"c","_rev":"3"}])"));
  // A single object where a list is needed is refused locally, which the request count of 0
  // confirms.
  EXPECT_TRUE(shared::IsInvalidArgument(f.coll->CreateDocuments(ctx, BodyValue::RawJSON(R"({"_key":"a"})")).error()));
  EXPECT_EQ(f.peer->RequestCount(), 0u);
  CollectionDocumentCreateOptions restore;
  restore.Overwrite = restore.IgnoreRevs = restore.IsRestore = true;
  auto reader = f.coll->CreateDocumentsWithOptions(ctx, BodyValue::RawJSON(R"([{"_key":"a"},{"_key":"b"},{"_key":"c"}])"),
                                                   &restore);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto r1 = (*reader)->Read();
  EXPECT_FALSE(r1.error);
  EXPECT_EQ(r1.record.Meta.Key, "a");
  auto r2 = (*reader)->Read();
  EXPECT_TRUE(shared::IsSorvelErrorWithErrorNum(r2.error, {1210}));
  // The element has no "code" member, and the 202 of the answer as a whole is not put in its
  // place.
  EXPECT_EQ(As<shared::SorvelError>(r2.error)->Code, 0);
  auto r3 = (*reader)->Read();
  EXPECT_FALSE(r3.error);
  EXPECT_EQ(r3.record.Meta.Rev, "3");
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->Read().error));
  // Reading on past the end is allowed and gives the same answer again.
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->Read().error));
  // A create answer's elements are not kept as text: asking for it fails
  // rather than handing over nothing.
  auto textless = f.coll->CreateDocuments(ctx, BodyValue::RawJSON(R"([{"_key":"a"}])"));
  ASSERT_TRUE(textless.has_value());
  std::string kept;
  EXPECT_NE((*textless)->ReadDocument(quorvex::v2::connection::IntoRawJSON(kept)).error.Text().find("not kept as text"),
            std::string::npos);
  // The first request recorded is the create with the restore options, since the refused one was
  // never sent.
  auto sent = f.peer->RequestsTo("POST", f.path)[0];
  EXPECT_FALSE(sent.Header("x-sorvel-driver"));  // list calls carry no identification
  // The parameters appear in alphabetical order, not in the order of the assignments above.
  EXPECT_EQ(sent.Query(), "ignoreRevs=true&isRestore=true&overwrite=true");

  // Refusals: create reports the status alone, delete the body's error.
  f.peer->On("POST", f.path, Answer::Error(400, 600, "bad"));
  // The peer's body carries number 600 and the text "bad"; create leaves both out and reports just
  // the status.
  EXPECT_EQ(*As<shared::SorvelError>(f.coll->CreateDocuments(ctx, BodyValue::RawJSON("[]")).error()),
            shared::SorvelError(true, 400, 0, ""));
  f.peer->On("DELETE", f.path, {Answer::Error(400, 600, "bad"), Answer::JSON(200, R"([{"error":true,"errorNum":1202}])")});
  // The same refusal as for the create above, but here number and message come from the body.
  EXPECT_EQ(*As<shared::SorvelError>(f.coll->DeleteDocuments(ctx, {"a"}).error()),
            shared::SorvelError(true, 400, 600, "bad"));
  // Takes the second scripted answer: the request is accepted with 200 while its one element
  // reports a failure. The quote in the key tests the escaping, which the body sent shows as \".
  auto deletes = f.coll->DeleteDocuments(ctx, {"x\"y"});
  ASSERT_TRUE(deletes.has_value());
  EXPECT_TRUE(shared::IsNotFound((*deletes)->ReadDelete({}).error));
  // Entry 0 is the delete that was refused.
  EXPECT_EQ(f.peer->RequestsTo("DELETE", f.path)[1].body, "[\"x\\\"y\"]\n");

  f.peer->On("PUT", f.path, Answer::JSON(200, R"([{"_key":"a","v":1.0}])"));
  auto reads = f.coll->ReadDocuments(ctx, {"a"});
  ASSERT_TRUE(reads.has_value());
  std::string raw;
  auto doc = (*reads)->ReadDocument(quorvex::v2::connection::IntoRawJSON(raw));
  EXPECT_FALSE(doc.error);
  // The element's own text, cut from the list without its brackets and with 1.0 kept as written.
  EXPECT_EQ(raw, R"({"_key":"a","v":1.0})");
  EXPECT_EQ(f.peer->RequestsTo("PUT", f.path)[0].Query(), "onlyget=true");

  // A success with no body at all has to read as an empty list, not as a fault in the text.
  Answer empty;
  empty.status = 201;
  f.peer->On("PATCH", f.path, empty);
  auto none = f.coll->UpdateDocuments(ctx, BodyValue::RawJSON("[]"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(shared::IsNoMoreDocuments((*none)->Read().error));
}

// A caller that wants only the failures passes over the good elements: each
// failure comes with its place in the answer and the error Read would give;
// an element taken with Read counts too, and a fault in the text still ends
// the list after the elements before it.
TEST(DocumentsTest, NextErrorAnswersEachFailureWithItsIndex) {
  DocFixture f;
  auto ctx = Context::Background();
  // Five complete elements and a sixth that breaks off. By index: 0 is good, 1 is a reported
  // failure, 2 has a "code" of the wrong type, 3 and 4 are good, and 5 is the cut.
  f.peer->On("POST", f.path,
             Answer::JSON(201, R"([{"_key":"a","_rev":"1","new":{"_key":"a","v":1}},)"
                               R"({"error":true,"code":409,"errorNum":1210,"errorMessage":"dup"},)"
                               R"({"_key":"c","code":"x"},{"_key":"d","new":{"_key":"d","v":4}},{"_key":"e"},{"_key":)"));
  std::string fresh;
  CollectionDocumentCreateOptions options;
  options.NewObject = quorvex::v2::connection::IntoRawJSON(fresh);
  // The list sent may be empty, because the scripted answer does not depend on it.
  auto reader = f.coll->CreateDocumentsWithOptions(ctx, BodyValue::RawJSON("[]"), &options);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto dup = (*reader)->NextError();
  EXPECT_EQ(dup.Index, 1u);
  ASSERT_TRUE(As<shared::SorvelError>(dup.Err));
  EXPECT_EQ(*As<shared::SorvelError>(dup.Err), shared::SorvelError(true, 409, 1210, "dup"));
  EXPECT_EQ(fresh, "");  // passed over: nothing decoded into the options' targets
  auto bad = (*reader)->NextError();
  EXPECT_EQ(bad.Index, 2u);
  // The message has to name the member that could not be read.
  EXPECT_NE(bad.Err.Text().find("\"code\""), std::string::npos) << bad.Err.Text();
  // Read takes the element at index 3, right after the last failure, and fills the target that
  // NextError left alone.
  auto d = (*reader)->Read();
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.record.Meta.Key, "d");
  EXPECT_EQ(fresh, R"({"_key":"d","v":4})");
  // Passes over "e" at index 4 and reaches the broken text, whose index is the place the next
  // element would have had.
  auto cut = (*reader)->NextError();
  EXPECT_EQ(cut.Index, 5u);
  EXPECT_TRUE(cut.Err && !shared::IsNoMoreDocuments(cut.Err)) << cut.Err.Text();
  // The fault is given out once; after it, both ways of reading see only the end of the list.
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->NextError().Err));
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->Read().error));

  // A streamed delete answer the same way.
  f.peer->On("DELETE", f.path, Answer::JSON(200, R"([{"_key":"a"},{"_key":"b"},{"error":true,"errorNum":1202}])"));
  auto deletes = f.coll->DeleteDocuments(ctx, {"a", "b", "c"});
  ASSERT_TRUE(deletes.has_value());
  auto gone = (*deletes)->NextError();
  EXPECT_EQ(gone.Index, 2u);
  EXPECT_TRUE(shared::IsNotFound(gone.Err));
  EXPECT_TRUE(shared::IsNoMoreDocuments((*deletes)->NextError().Err));
}

// An element that is JSON but no readable reply fails alone; a fault in the
// text ends the list, but only after every element before it.
TEST(DocumentsTest, AnUnreadableElementDropsNoOtherElement) {
  // One answer body and what each successive read must give. A fault that ends the list counts as
  // one more "!" after the elements before it.
  struct Case {
    const char* body;
    std::vector<std::string> outcomes;  // a key, or "!" for an error
  };
  const Case cases[] = {
      {R"([{"_key":"a"},{"_key":"b","code":"x"},{"_key":"c"},{"_key":7},{"_key":"e"}])", {"a", "!", "c", "!", "e"}},
      {R"([{"_key":"a"},{"_key":"b"} {"_key":"c"}])", {"a", "b", "!"}},
      {R"([{"_key":"a"},{"_key":"b"},{"_key":)", {"a", "b", "!"}},
      // Answers with no failure, and those that look like one only to a
      // quick glance: every reader (and the failures alone) the same.
      {R"([{"_key":"a","_id":"c/a","_rev":"1"},{"_key":"b","new":{"error":true}}])", {"a", "b"}},
      {R"([{"_key":"a"},{"_key":"b","error":false}])", {"a", "b"}},
      {R"([{"_key":"a"},{"\u0065rror":true,"errorNum":1202}])", {"a", "!"}},
      {R"([{"_key":"a","x":{"y":[1,tru]}},{"_key":"b"}])", {"a", "b"}},
      {R"([{"_key":"a"},7])", {"a", "!"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DocFixture f;
    auto ctx = Context::Background();
    // Reads and deletes are streamed and creates are read from a whole body, so each text goes
    // through both kinds of reader.
    f.peer->On("PUT", f.path, Answer::JSON(200, c.body));
    f.peer->On("DELETE", f.path, Answer::JSON(200, c.body));
    f.peer->On("POST", f.path, Answer::JSON(201, c.body));
    auto reads = f.coll->ReadDocuments(ctx, {"a"});
    auto deletes = f.coll->DeleteDocuments(ctx, {"a"});
    auto creates = f.coll->CreateDocuments(ctx, BodyValue::RawJSON("[]"));
    ASSERT_TRUE(reads && deletes && creates);
    for (int which = 0; which < 3; ++which) {
      std::vector<std::string> seen;
      // Ten is more than the longest case needs; a reader that never reported its end would fill
      // seen with ten entries and fail the comparison, not hang the test.
      for (int i = 0; i < 10; ++i) {
        Error err;
        std::string key;
        if (which == 0) {
          auto r = (*reads)->ReadDocument({});
          err = r.error, key = r.record.Meta.Key;
        } else if (which == 1) {
          auto r = (*deletes)->ReadDelete({});
          err = r.error, key = r.record.Meta.Key;
        } else {
          auto r = (*creates)->Read();
          err = r.error, key = r.record.Meta.Key;
        }
        // Only the regular end stops the loop. A fault in the text is a different error and is
        // recorded as "!".
        if (shared::IsNoMoreDocuments(err)) break;
        seen.push_back(err ? "!" : key);
      }
      EXPECT_EQ(seen, c.outcomes) << "reader " << which;
    }
    // Asked only for the failures, every reader names the same ones.
    std::vector<size_t> failed;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      if (c.outcomes[i] == "!") failed.push_back(i);
    }
    // New readers are needed: the first ones are used up, and the scan that recognises an answer
    // of successes only runs on a reader nothing has been read from.
    auto reads_again = f.coll->ReadDocuments(ctx, {"a"});
    auto deletes_again = f.coll->DeleteDocuments(ctx, {"a"});
    auto creates_again = f.coll->CreateDocuments(ctx, BodyValue::RawJSON("[]"));
    ASSERT_TRUE(reads_again && deletes_again && creates_again);
    // Plain pointers; the three results above own the readers and outlive the loop.
    for (auto* reader : {reads_again->get(), deletes_again->get(), creates_again->get()}) {
      std::vector<size_t> indices;
      for (int i = 0; i < 10; ++i) {
        auto e = reader->NextError();
        if (shared::IsNoMoreDocuments(e.Err)) break;
        indices.push_back(e.Index);
      }
      // The first case must give {1, 3}. For the text with the missing comma it is {2}, the place
      // after the two good elements.
      EXPECT_EQ(indices, failed);
    }
  }
}

TEST(CursorTest, ThreeBatchesCloseAndCursorsWithoutID) {
  DocFixture f;
  auto ctx = Context::Background();
  auto db = f.coll->Database();
  // The first answer opens cursor c1 with two of five documents, the second is for the query
  // without an id further down. The first document begins with a nested object that has a "_key"
  // of its own, which must not be taken for the document's.
  f.peer->On("POST", "/_db/sales/_api/cursor",
             {Answer::JSON(201, R"({"id":"c1","result":[ {"in":{"_key":"no"},"_rev":"_r1","_key":"1","_id":"orders/1"} ,)"
                                R"({"_key":"2"}],"hasMore":true,"count":5})"),
              Answer::JSON(201, R"({"result":[{"_key":"only"}],"hasMore":false})")});
  // Two more batches, with two documents and then one; the last says hasMore false.
  f.peer->On("POST", "/_db/sales/_api/cursor/c1",
             {Answer::JSON(200, R"({"id":"c1","result":[{"_key":"3"},{"_key":"4"}],"hasMore":true})"),
              Answer::JSON(200, R"({"id":"c1","result":[{"_key":"5","n":1.50}],"hasMore":false})")});
  // The first close is refused and the second accepted, so a third request would show up in the
  // count below.
  f.peer->On("DELETE", "/_db/sales/_api/cursor/c1", {Answer::Error(404, 1600, "cursor not found"), Answer::JSON(202, "{}")});
  QueryOptions opts;
  opts.BatchSize = 2;
  auto cursor = db->Query(ctx, "FOR d IN orders RETURN d", &opts);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  // The total comes from the first answer, before the other batches have been fetched.
  EXPECT_EQ((*cursor)->Count(), 5);
  std::vector<std::string> keys;
  std::string last;
  // HasMore has to stay true between batches as well, or the loop would end after key 2.
  while ((*cursor)->HasMore()) {
    auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(last));
    ASSERT_TRUE(meta.has_value()) << meta.error().Text();
    keys.push_back(meta->Key);
    if (keys.size() == 1) {
      EXPECT_EQ(last, R"({"in":{"_key":"no"},"_rev":"_r1","_key":"1","_id":"orders/1"})");
      EXPECT_EQ(meta->ID, "orders/1");
      EXPECT_EQ(meta->Rev, "_r1");
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(last, R"({"_key":"5","n":1.50})");
  EXPECT_TRUE(shared::IsNoMoreDocuments((*cursor)->ReadDocument(ctx, {}).error()));
  // Given options add an "options" object with an empty "optimizer" even when only the batch size
  // is set. With null options, as at the end of this test, the body holds the query alone.
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/sales/_api/cursor")[0].body,
            "{\"batchSize\":2,\"options\":{\"optimizer\":{}},\"query\":\"FOR d IN orders RETURN d\"}\n");

  auto refused = (*cursor)->Close();
  // Close reports the status alone: the peer's number 1600 and its message are left out.
  EXPECT_EQ(*As<shared::SorvelError>(refused.error()), shared::SorvelError(true, 404, 0, ""));
  ASSERT_TRUE((*cursor)->Close());  // still open, so it asks again
  ASSERT_TRUE((*cursor)->Close());  // closed: no request
  // Three calls to Close, but just two requests.
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_db/sales/_api/cursor/c1").size(), 2u);
  EXPECT_TRUE(shared::IsNoMoreDocuments((*cursor)->ReadDocument(ctx, {}).error()));

  auto single = db->Query(ctx, "RETURN 1", nullptr);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->ReadDocument(ctx, {})->Key, "only");
  EXPECT_TRUE(shared::IsNoMoreDocuments((*single)->ReadDocument(ctx, {}).error()));
  ASSERT_TRUE((*single)->Close());
  // The count is still 2: this cursor was given no id, so closing it sends nothing.
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_db/sales/_api/cursor/c1").size(), 2u);
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/sales/_api/cursor")[1].body, "{\"query\":\"RETURN 1\"}\n");
}

// A document's identity is handed out decoded, whether written plainly or
// with escapes, short or long, and a member that is no string leaves its
// part empty.
TEST(CursorTest, IdentityTextsWithAndWithoutEscapes) {
  DocFixture f;
  auto ctx = Context::Background();
  auto db = f.coll->Database();
  const std::string long_rev(200, 'r');
  f.peer->On("POST", "/_db/sales/_api/cursor",
             Answer::JSON(201, R"({"result":[{"_key":"a\u00e9","_id":"c\/a\u00e9","_rev":"_r\"1"},)"
                               R"({"_key":"b","_id":7,"_rev":"_r2","x":"\n"},{"_rev":"_r3"},)"
                               R"({"_key":"k23456789012345","_id":"c/3456789012345","_rev":")" + long_rev + R"("},)"
                               R"({"_id":"c/d","_key":"d\\"}],"hasMore":false})"));
  auto cursor = db->Query(ctx, "FOR d IN orders RETURN d", nullptr);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::vector<DocumentMeta> metas;
  std::string raw;
  while ((*cursor)->HasMore()) {
    auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(raw));
    ASSERT_TRUE(meta.has_value()) << meta.error().Text();
    metas.push_back(*meta);
  }
  EXPECT_EQ(metas, (std::vector<DocumentMeta>{{"a\xc3\xa9", "c/a\xc3\xa9", "_r\"1"},
                                              {"b", "", "_r2"},
                                              {"", "", "_r3"},
                                              {"k23456789012345", "c/3456789012345", long_rev},
                                              {"d\\", "c/d", ""}}));
  // The identity is decoded but the document's text is not: it still holds both backslashes where
  // the key has one.
  EXPECT_EQ(raw, R"({"_id":"c/d","_key":"d\\"})");
}

TEST(CursorTest, AFailedOrEmptyBatchAnswerHandsOutNothingTwice) {
  DocFixture f;
  auto ctx = Context::Background();
  auto db = f.coll->Database();
  // The nextBatchId of "2" is why the following requests go to the path ending in c3/2.
  f.peer->On("POST", "/_db/sales/_api/cursor",
             Answer::JSON(201, R"({"id":"c3","nextBatchId":"2","result":[{"_key":"1"},{"_key":"2"}],"hasMore":true})"));
  // Three answers for the same batch: a refusal, a success without a "result", and at last the
  // documents.
  f.peer->On("POST", "/_db/sales/_api/cursor/c3/2",
             {Answer::Error(503, 21003, "busy"), Answer::JSON(200, R"({"id":"c3","hasMore":true})"),
              Answer::JSON(200, R"({"id":"c3","result":[{"_key":"3"}],"hasMore":false})")});
  auto cursor = db->Query(ctx, "FOR d IN orders RETURN d", nullptr);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::vector<std::string> keys;
  std::vector<std::string> failures;
  // Five rounds are expected: keys 1 and 2, two failures, then key 3. The limit of ten keeps a
  // cursor that never recovers from looping for ever.
  for (int i = 0; i < 10 && (*cursor)->HasMore(); ++i) {
    auto meta = (*cursor)->ReadDocument(ctx, {});
    if (meta) {
      keys.push_back(meta->Key);
    } else {
      failures.push_back(meta.error().Text());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(failures.size(), 2u);  // the 503, then the answer that carried no batch
  // Both failures led to a new request for the same batch, with no skip to a later one.
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/sales/_api/cursor/c3/2").size(), 3u);
  EXPECT_TRUE(shared::IsNoMoreDocuments((*cursor)->ReadDocument(ctx, {}).error()));

  // A count that is no integer is refused, not read in part.
  for (const char* count : {"1e3", "2.5", "99999999999999999999"}) {
    f.peer->On("POST", "/_db/sales/_api/cursor",
               Answer::JSON(201, std::string(R"({"result":[],"hasMore":false,"count":)") + count + "}"));
    EXPECT_FALSE(db->Query(ctx, "RETURN 1", nullptr).has_value()) << count;
  }
}

// Batches too large to arrive in one piece are read as they arrive: every
// document handed out once, in order, and a fault at the very end of one
// surfaces at the read that needs that batch, which the next read asks for
// again.
TEST(CursorTest, LargeBatchesAndAFaultAtTheEndOfOne) {
  DocFixture f;
  auto ctx = Context::Background();
  auto db = f.coll->Database();
  // Builds a list of n documents numbered upwards from the given one: batch(4001, 2, "end") holds
  // k4001 and k4002. Every note is 80 characters long except the last, which lets a test put a
  // fault at the very end. The doubled braces are how fmt writes a single one.
  auto batch = [](int from, int n, const std::string& last_note) {
    std::string text = "[";
    for (int i = from; i < from + n; ++i) {
      text += (i == from ? "" : ",") + fmt::format(R"({{"_key":"k{}","_id":"orders/k{}","_rev":"_r{}","note":"{}"}})", i,
                                                   i, i, i == from + n - 1 ? last_note : std::string(80, 'n'));
    }
    return text + "]";
  };
  f.peer->On("POST", "/_db/sales/_api/cursor",
             Answer::JSON(201, R"({"id":"c9","result":[{"_key":"k0"}],"hasMore":true})"));
  // The first batch holds k1 to k4000, over half a million bytes. The second has a bare control
  // byte, not allowed in a JSON string, in its last note. The third stands for the answer to the
  // repeated request and starts at k4001 again.
  f.peer->On("POST", "/_db/sales/_api/cursor/c9",
             {Answer::JSON(200, R"({"id":"c9","hasMore":true,"result":)" + batch(1, 4000, "end") + "}"),
              Answer::JSON(200, R"({"id":"c9","hasMore":true,"result":)" + batch(4001, 4000, "bad\x01") + "}"),
              Answer::JSON(200, R"({"id":"c9","hasMore":false,"result":)" + batch(4001, 2, "end") + "}")});
  auto cursor = db->Query(ctx, "FOR d IN orders RETURN d", nullptr);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::vector<std::string> failures;
  int next = 0;
  std::string raw;
  // The limit is well above the 4004 rounds expected, which are 4003 documents and one failure.
  for (int i = 0; i < 9000 && (*cursor)->HasMore(); ++i) {
    auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(raw));
    if (!meta) {
      failures.push_back(meta.error().Text());
      continue;
    }
    // Comparing with a running number catches a document that is lost, repeated or out of order at
    // the moment it appears.
    ASSERT_EQ(meta->Key, "k" + std::to_string(next)) << raw;
    // k0 was scripted without a "_rev".
    if (next > 0) {
      EXPECT_EQ(meta->Rev, "_r" + std::to_string(next));
    }
    ++next;
  }
  // k0, then 4000 documents, then 2 make 4003. Nothing of the faulty batch may be handed out:
  // otherwise k4001 would come twice and fail the key check above.
  EXPECT_EQ(next, 4003);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("control character in a string"), std::string::npos) << failures[0];
}

TEST(CursorTest, BatchesByIDAgainAndExplain) {
  DocFixture f;
  auto ctx = Context::Background();
  auto db = f.coll->Database();
  f.peer->On("POST", "/_db/sales/_api/cursor",
             Answer::JSON(201, R"({"id":"c9","nextBatchId":"2","result":[1,2],"hasMore":true})"));
  // The path for fetching the first batch again; the first answer itself came from the query.
  f.peer->On("POST", "/_db/sales/_api/cursor/c9/1", Answer::JSON(200, R"({"id":"c9","nextBatchId":"2","result":[1,2],"hasMore":true})"));
  f.peer->On("POST", "/_db/sales/_api/cursor/c9/2",
             {Answer::Error(503, 0, "busy"), Answer::JSON(200, R"({"id":"c9","result":[3],"hasMore":false})")});
  std::string first;
  // In batch mode the target receives the complete result array, here [1,2], and not one document
  // at a time.
  auto cursor = db->QueryBatch(ctx, "FOR d IN orders RETURN d", nullptr, quorvex::v2::connection::IntoRawJSON(first));
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  EXPECT_EQ(first, "[1,2]");
  std::string batch;
  ASSERT_TRUE((*cursor)->RetryReadBatch(ctx, quorvex::v2::connection::IntoRawJSON(batch)));  // batch 1 again
  EXPECT_EQ(batch, "[1,2]");
  // Consumes the 503 scripted for batch 2. The cursor has to remember that it was batch 2 it asked
  // for, since the retry that follows must go there and not back to batch 1.
  EXPECT_TRUE(shared::IsSorvelErrorWithCode((*cursor)->ReadNextBatch(ctx, quorvex::v2::connection::IntoRawJSON(batch)).error(), 503));
  ASSERT_TRUE((*cursor)->RetryReadBatch(ctx, quorvex::v2::connection::IntoRawJSON(batch)));  // the batch whose fetch failed
  EXPECT_EQ(batch, "[3]");
  EXPECT_FALSE((*cursor)->HasMoreBatches());

  f.peer->On("POST", "/_db/sales/_api/explain", Answer::JSON(200, R"({"plan":{"estimatedCost":3.5},"cacheable":true})"));
  auto plan = db->ExplainQuery(ctx, "FOR d IN orders RETURN d", {}, nullptr);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Plan.EstimatedCost, 3.5);
  // With null options the body again holds the query alone.
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/sales/_api/explain")[0].body, "{\"query\":\"FOR d IN orders RETURN d\"}\n");
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb

// Indexes, views, analyzers and stream transactions against the fake peer.
#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/analyzer.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/index.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "quorvex/v2/sorveldb/testing/fixture.h"
#include "quorvex/v2/sorveldb/transaction.h"
#include "quorvex/v2/sorveldb/view.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

using httpclient::testing::Answer;
using testing::PeerFixture;

// Covers reading and writing of descriptions first, then the ensure calls, then deletion and the
// existence test. The POST checks depend on the order of the calls, because answers and recorded
// requests are matched by position.
TEST(IndexTest, ReadingRuleEnsureAndDelete) {
  PeerFixture f;
  auto ctx = Context::Background();
  Collection c(f.DB("d"), "c", {});
  // The inverted options lie flat beside name and type, not under "invertedIndexes" as in the
  // written form.
  auto inverted = ReadIndexResponse(R"({"name":"inv","type":"inverted","id":"c/1","fields":[{"name":"a"}],"analyzer":"x"})");
  ASSERT_TRUE(inverted.has_value()) << inverted.error().Text();
  EXPECT_TRUE(inverted->InvertedIndex.has_value());
  EXPECT_FALSE(inverted->RegularIndex.has_value());
  EXPECT_EQ(inverted->InvertedIndex->FieldList.at(0).Name, "a");
  EXPECT_EQ(inverted->InvertedIndex->Name, "");  // the top-level name is the description's
  EXPECT_EQ(inverted->Name, "inv");
  auto regular = ReadIndexResponse(R"({"name":"p","type":"persistent","id":"c/2","unique":true})");
  ASSERT_TRUE(regular.has_value());
  // Set although the text carries no regular option; the type alone decides.
  EXPECT_TRUE(regular->RegularIndex.has_value());
  EXPECT_FALSE(regular->InvertedIndex.has_value());
  EXPECT_EQ(regular->Shared.Unique, true);
  // Written, each kind names its options and the other kind's as null.
  EXPECT_EQ(*MarshalJSON(*regular), R"({"name":"p","type":"persistent","id":"c/2","unique":true,"indexes":{},"invertedIndexes":null})");
  // Without a name the member is dropped, while type stays. The default false of
  // TrackListPositions is left out as well, so just the analyzer remains.
  EXPECT_EQ(*MarshalJSON(IndexResponse{.Type = "inverted", .InvertedIndex = InvertedIndexOptions{.Analyzer = "x"}}),
            R"({"type":"inverted","indexes":null,"invertedIndexes":{"analyzer":"x"}})");

  // Covers both refusals, null options and an empty field list. The request count of 0 below shows
  // that neither reached the peer.
  EXPECT_EQ(EnsureInvertedIndex(c, ctx, nullptr).error.Text(), "InvertedIndexOptions with non-empty Fields are required");
  InvertedIndexOptions no_fields;
  EXPECT_TRUE(EnsureInvertedIndex(c, ctx, &no_fields).error);
  EXPECT_EQ(f.peer->RequestCount(), 0u);

  // The answers are handed out in order: 201, 200, 400, then the zkd one. Five POSTs follow, so
  // the test relies on the last answer being given again for the fifth.
  f.peer->On("POST", "/_db/d/_api/index",
             {Answer::JSON(201, R"({"name":"p","type":"persistent","id":"c/3","fields":["a"],"isNewlyCreated":true})"),
              Answer::JSON(200, R"({"name":"p","type":"persistent","id":"c/3","fields":["a"]})"),
              Answer::Error(400, 10, "bad"), Answer::JSON(200, R"({"name":"z","type":"zkd","id":"c/4"})")});
  auto made = EnsurePersistentIndex(c, ctx, std::vector<std::string>{"a"}, nullptr);
  ASSERT_FALSE(made.error) << made.error.Text();
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.index.RegularIndex->FieldList, std::vector<std::string>{"a"});
  // Meets the second answer, status 200, so created is false without an error. The missing field
  // list is checked further down as "fields":null.
  auto existed = EnsurePersistentIndex(c, ctx, std::nullopt, nullptr);
  EXPECT_FALSE(existed.created);
  EXPECT_FALSE(existed.error);
  // The third answer, a 400, must come back in the error member with its status. The expiry of 0
  // is chosen to show that zero is still sent.
  auto refused = EnsureTTLIndex(c, ctx, std::vector<std::string>{"t"}, 0, nullptr);
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(refused.error, 400));
  // Sets a name but no value types, to tell "options given" apart from the null pointer of the
  // call before it.
  CreateZKDIndexOptions unset_types;
  unset_types.Name = "z";
  EXPECT_FALSE(EnsureZKDIndex(c, ctx, std::vector<std::string>{"x"}, nullptr).error);
  EXPECT_FALSE(EnsureZKDIndex(c, ctx, std::vector<std::string>{"x"}, &unset_types).error);
  // In the order of arrival: 0 and 1 are the persistent calls, 2 is the ttl call, 3 and 4 are the
  // zkd calls. A new ensure call placed among them shifts these positions.
  auto posts = f.peer->RequestsTo("POST", "/_db/d/_api/index");
  // Absent options add no member; given options always carry their types.
  EXPECT_EQ(posts[3].body, "{\"type\":\"zkd\",\"fields\":[\"x\"]}\n");
  EXPECT_EQ(posts[4].body, "{\"type\":\"zkd\",\"fields\":[\"x\"],\"name\":\"z\",\"fieldValueTypes\":\"\"}\n");
  EXPECT_EQ(posts[0].Query(), "collection=c");
  EXPECT_EQ(posts[0].body, "{\"type\":\"persistent\",\"fields\":[\"a\"]}\n");
  EXPECT_EQ(posts[1].body, "{\"type\":\"persistent\",\"fields\":null}\n");
  EXPECT_EQ(posts[2].body, "{\"type\":\"ttl\",\"fields\":[\"t\"],\"expireAfter\":0}\n");

  // The id differs from the name on purpose of the check: a DELETE at c/12345 can come just from
  // the looked-up id, not from "idx".
  f.peer->On("GET", "/_db/d/_api/index/c/idx", Answer::JSON(200, R"({"name":"idx","type":"persistent","id":"c/12345"})"));
  f.peer->On("DELETE", "/_db/d/_api/index/c/12345", Answer::JSON(200, "{}"));
  f.peer->On("GET", "/_db/d/_api/index/c/missing", Answer::Error(404, 1212, "index not found"));
  ASSERT_TRUE(DeleteIndex(c, ctx, "idx"));
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_db/d/_api/index/c/12345").size(), 1u);
  auto missing = DeleteIndex(c, ctx, "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(missing.error(), 404));
  // The lookup failed with 404, so no DELETE may have gone out under the name either.
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_db/d/_api/index/c/missing").size(), 0u);
  EXPECT_EQ(*IndexExists(c, ctx, "missing"), false);
  f.peer->On("GET", "/_db/d/_api/index/c/forbidden", Answer::Error(403, 11, "no"));
  // A 403 is an error and not a plain false. The expected error keeps the status, but neither the
  // peer's number 11 nor its text "no".
  EXPECT_EQ(*As<shared::SorvelError>(IndexExists(c, ctx, "forbidden").error()), shared::SorvelError(true, 403, 0, ""));
}

// Follows one view through type checks, a rename and removal, then covers creation, the existence
// test and the reader over a list. From the rename on, the registered paths use the new name, so
// the order of steps matters.
TEST(ViewTest, TypesRenameAndSharedHandles) {
  PeerFixture f;
  auto ctx = Context::Background();
  auto db = f.DB("d");
  f.peer->On("GET", "/_db/d/_api/view/v1", Answer::JSON(200, R"({"name":"v1","type":"sorvelsearch"})"));
  auto view = GetView(db, ctx, "v1");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->Type(), "sorvelsearch");
  // Asking for the wrong kind gives an error of the same type as a server's, with code 409 and
  // both type names in its text.
  auto alias = (*view)->SorvelSearchViewAlias();
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(*As<shared::SorvelError>(alias.error()),
            shared::SorvelError(true, 409, 0, "Type must be 'search-alias', got 'sorvelsearch'"));
  auto search = (*view)->SorvelSearchView();
  ASSERT_TRUE(search.has_value());

  // Taken beforehand so that the comparison after the empty name proves the refusal happened
  // without a request.
  size_t before = f.peer->RequestCount();
  EXPECT_TRUE(shared::IsInvalidArgument((*search)->Rename(ctx, "").error()));
  EXPECT_EQ(f.peer->RequestCount(), before);
  // The rename is addressed to the old name v1; the two paths after it use v2, which works just if
  // the handle has taken over the new name.
  f.peer->On("PUT", "/_db/d/_api/view/v1/rename", Answer::JSON(200, "{}"));
  f.peer->On("GET", "/_db/d/_api/view/v2/properties", Answer::JSON(200, R"({"name":"v2","links":{"c":{"analyzers":["x"]}}})"));
  f.peer->On("DELETE", "/_db/d/_api/view/v2", Answer::JSON(200, "{}"));
  ASSERT_TRUE((*search)->Rename(ctx, "v2"));
  EXPECT_EQ(f.peer->RequestsTo("PUT", "/_db/d/_api/view/v1/rename")[0].body, "{\"name\":\"v2\"}\n");
  // The rename through the typed handle is seen by the view it came from.
  EXPECT_EQ((*view)->Name(), "v2");
  auto props = (*search)->Properties(ctx);
  ASSERT_TRUE(props.has_value()) << props.error().Text();
  EXPECT_EQ(props->Links.at("c").Analyzers, std::vector<std::string>{"x"});
  // Set to false rather than left out, and the query shows it: a given false is sent as
  // isSystem=false.
  RemoveViewOptions not_system{false};
  ASSERT_TRUE((*view)->RemoveWithOptions(ctx, &not_system));
  EXPECT_EQ(f.peer->RequestsTo("DELETE", "/_db/d/_api/view/v2")[0].Query(), "isSystem=false");

  // The first creation gets 201 and the second 200, to separate success from an unexpected status.
  f.peer->On("POST", "/_db/d/_api/view", {Answer::JSON(201, "{}"), Answer::JSON(200, "{}")});
  SorvelSearchViewProperties other;
  // A name that conflicts with the "v3" argument below. The argument wins, both in the handle and
  // in the body.
  other.Base.Name = "elsewhere";
  other.CommitInterval = 1000;
  auto created = CreateSorvelSearchView(db, ctx, "v3", &other);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)->Name(), "v3");
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/d/_api/view")[0].body,
            "{\"name\":\"v3\",\"type\":\"sorvelsearch\",\"commitIntervalMsec\":1000}\n");
  // Creation accepts 201; a 200 is reported as an error that carries the code 200, even though the
  // body is fine.
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(CreateSorvelSearchView(db, ctx, "v4", nullptr).error(), 200));

  f.peer->On("GET", "/_db/d/_api/view/gone", Answer::Error(404, 1203, "view not found"));
  EXPECT_EQ(*ViewExists(db, ctx, "gone"), false);
  f.peer->On("GET", "/_db/d/_api/view", Answer::JSON(200, R"({"result":[{"name":"a","type":"search-alias"}]})"));
  auto reader = Views(db, ctx);
  ASSERT_TRUE(reader.has_value());
  auto first = (*reader)->Read();
  ASSERT_TRUE(first.has_value());
  // The counterpart of the 409 above: here the listed type is "search-alias", so the conversion
  // succeeds.
  EXPECT_TRUE((*first)->SorvelSearchViewAlias().has_value());
  // The list had one entry, so this read is past the end. It is done twice to show that the end is
  // stable and a further read gives the same error.
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->Read().error()));
  EXPECT_TRUE(shared::IsNoMoreDocuments((*reader)->Read().error()));
}

// Checks how full names with "::" are shortened, which of the two forms goes into a path, and how
// the status of an ensure call is turned into found or an error.
TEST(AnalyzerTest, NamesRemoveAndEnsure) {
  PeerFixture f;
  auto ctx = Context::Background();
  auto db = f.DB("d");
  // The peer answers with another name than the "x" asked for, so the checks below show that the
  // handle takes its name from the reply.
  f.peer->On("GET", "/_db/d/_api/analyzer/x", Answer::JSON(200, R"({"name":"d::text_en","type":"text","properties":{}})"));
  auto a = GetAnalyzer(db, ctx, "x");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ((*a)->Name(), "text_en");
  EXPECT_EQ((*a)->UniqueName(), "d::text_en");
  // The short name is what follows the last "::", so "a::b::c" gives "c" and not "b::c".
  EXPECT_EQ(Analyzer(db, {.Name = "a::b::c"}).Name(), "c");
  // Registered under the short name text_en: the database prefix d:: does not appear in the path
  // of a removal.
  f.peer->On("DELETE", "/_db/d/_api/analyzer/text_en", Answer::JSON(200, "{}"));
  ASSERT_TRUE((*a)->Remove(ctx, false));
  ASSERT_TRUE((*a)->Remove(ctx, true));
  auto removes = f.peer->RequestsTo("DELETE", "/_db/d/_api/analyzer/text_en");
  // Without force the member is left out and not written as false, yet a body of {} is still sent.
  EXPECT_EQ(removes[0].body, "{}\n");
  EXPECT_EQ(removes[1].body, "{\"force\":true}\n");

  // One answer for each of the three ensure calls: 200 means it was found, 201 that it was made,
  // 409 that the call failed.
  f.peer->On("POST", "/_db/d/_api/analyzer",
             {Answer::JSON(200, R"({"name":"d::n","type":"identity"})"), Answer::JSON(201, R"({"name":"d::n"})"),
              Answer::Error(409, 10, "differs")});
  AnalyzerDefinition def{.Name = "n", .Type = "identity"};
  auto found = EnsureAnalyzer(db, ctx, &def);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found);
  EXPECT_FALSE(EnsureAnalyzer(db, ctx, &def)->found);
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(EnsureAnalyzer(db, ctx, &def).error(), 409));
  // A definition with untouched properties still writes them, with stopwords as null.
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/d/_api/analyzer")[0].body,
            "{\"name\":\"n\",\"type\":\"identity\",\"properties\":{\"stopwords\":null}}\n");
}

// The peer gives every transaction here the id 77. The header belongs to work done through the
// transaction's own database handle, while status, commit and abort name the id in the path and go
// without the header.
TEST(TransactionTest, BoundHandleCarriesTheHeaderAndAbortFailuresKeepTheWorkError) {
  PeerFixture f;
  auto ctx = Context::Background();
  auto db = f.DB("d");
  f.peer->On("POST", "/_db/d/_api/transaction/begin", Answer::JSON(201, R"({"result":{"id":"77"}})"));
  f.peer->On("POST", "/_db/d/_api/cursor", Answer::JSON(201, R"({"result":[1],"hasMore":false})"));
  f.peer->On("PUT", "/_db/d/_api/transaction/77", Answer::JSON(200, "{}"));
  f.peer->On("GET", "/_db/d/_api/transaction/77", Answer::JSON(200, R"({"result":{"status":"running"}})"));
  // With no collections named, the begin request still carries an empty object for them.
  auto trx = BeginTransaction(db, ctx, {}, nullptr);
  ASSERT_TRUE(trx.has_value()) << trx.error().Text();
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/d/_api/transaction/begin")[0].body, "{\"collections\":{}}\n");
  // Goes through the handle bound to the transaction, not through db, and that is what adds the
  // header with 77.
  ASSERT_TRUE((*trx)->Database()->Query(ctx, "RETURN 1", nullptr));
  EXPECT_EQ(f.peer->RequestsTo("POST", "/_db/d/_api/cursor")[0].Header("x-sorvel-trx-id"), "77");
  EXPECT_EQ((*trx)->Status(ctx)->Status, "running");
  ASSERT_TRUE((*trx)->Commit(ctx));
  EXPECT_FALSE(f.peer->RequestsTo("PUT", "/_db/d/_api/transaction/77")[0].Header("x-sorvel-trx-id"));
  EXPECT_FALSE(f.peer->RequestsTo("GET", "/_db/d/_api/transaction/77")[0].Header("x-sorvel-trx-id"));

  // Makes the abort itself fail, so that there are two errors to report: this one and the one from
  // the callback.
  f.peer->On("DELETE", "/_db/d/_api/transaction/77", Answer::Error(500, 4, "abort broke"));
  Error work_error = New("work failed");
  // The callback's error leads to an abort, which fails as well. The text names both, and the
  // cause stays the callback's own error, so a caller can still find what went wrong first.
  Error err = WithTransaction(db, ctx, {.Write = {"c"}}, nullptr, nullptr, nullptr,
                              [&](const Context&, const std::shared_ptr<Transaction>&) { return work_error; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Transaction abort failed with abort broke: work failed");
  EXPECT_EQ(err.node()->Cause(), work_error);
  EXPECT_FALSE(f.peer->RequestsTo("DELETE", "/_db/d/_api/transaction/77")[0].Header("x-sorvel-trx-id"));

  // Three transactions with differing states. The default listing keeps "running" and "aborted"
  // but drops "Running", as the comparison heeds upper and lower case.
  f.peer->On("GET", "/_db/d/_api/transaction",
             Answer::JSON(200, R"({"transactions":[{"id":"1","state":"running"},{"id":"2","state":"Running"},)"
                               R"({"id":"3","state":"aborted"}]})"));
  auto listed = ListTransactions(db, ctx);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  // Id 2 was dropped, so the second entry is the one with id 3.
  EXPECT_EQ((*listed)[1]->ID(), "3");
  // An empty status list matches nothing; it does not mean "no filter".
  EXPECT_TRUE(ListTransactionsWithStatuses(db, ctx, {})->empty());
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb

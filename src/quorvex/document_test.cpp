/*
 * Drives the document calls of a plain collection against a scripted connection. Apart from the
 * merge test, which calls its helper directly, the tests push a status and body, make the call,
 * then compare both what the call answered and what the connection recorded as sent. An answer has
 * to be pushed before the call that consumes it. Where arguments are refused nothing is pushed,
 * and the record of sent requests must stay empty. Fixtures are built afresh per scenario, so
 * index 0 of that record is the request under test.
 */
#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/collection.h"
#include "quorvex/collection_handle.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// An empty Key is left out of the JSON while n is written without that flag, so Doc{"", 1} becomes
// {"n":1}. The body comparisons below depend on this.
struct Doc {
  std::string Key;
  int64_t N = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("_key", &Doc::Key, record::kOmitEmpty), record::MakeField("n", &Doc::N));
  }
};

struct DocumentFixture {
  // Must stay declared before col: members are initialised in declaration order, and col's
  // initialiser hands conn to the database.
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  CollectionPtr col = *NewCollection("c", *NewDatabase("d", conn));
  std::string body(size_t i) const {
    // at() throws if fewer than i + 1 requests were sent, so a call that never reached the
    // connection fails the test here. A request without a body gives an empty string.
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

const std::vector<Doc> kThree{{"a", 1}, {"b", 2}, {"c", 3}};
// Adjacent literals join into one array of three elements. The middle one is an error that still
// carries a "new" document with n 2, so a decoder that ignored the error flag would be caught by
// reading 2.
constexpr const char* kMiddleFails =
    R"([{"_key":"a","_rev":"1","new":{"_key":"a","n":1}},)"
    R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"missing","new":{"_key":"b","n":2}},)"
    R"({"_key":"c","_rev":"3","new":{"_key":"c","n":3}}])";

// One failed element must not turn the whole call into an error: the batch has a value, and the
// failure sits at position 1 between two successes.
TEST(DocumentTest, PerDocumentErrorLeavesOtherResultsIntact) {
  DocumentFixture f;
  std::vector<Doc> created;
  f.conn->Push({202, kMiddleFails});
  auto batch = f.col->CreateDocuments(WithReturnNew(Context::Background(), TargetOf(&created)), BodyOf(kThree));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  ASSERT_EQ(batch->Metas.size(), 3u);
  EXPECT_EQ(batch->Metas[0].Key, "a");
  // A failed position keeps default metadata, so positions 0 and 2 still line up with their
  // documents.
  EXPECT_EQ(batch->Metas[1], DocumentMeta{});
  EXPECT_EQ(batch->Metas[2].Rev, "3");
  EXPECT_FALSE(batch->Errors[0]);
  ASSERT_TRUE(batch->Errors[1]);
  EXPECT_TRUE(IsNotFound(batch->Errors[1]));
  EXPECT_FALSE(batch->Errors[2]);
  // The list started empty and still ends with three slots, one per document and not one per
  // success.
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].N, 1);
  EXPECT_EQ(created[1].N, 0);  // the failed element's "new" is not read
  EXPECT_EQ(created[2].N, 3);
  EXPECT_EQ(f.conn->sent.at(0).Method(), "POST");
  EXPECT_EQ(f.conn->sent.at(0).Path(), "_db/d/_api/document/c");
  EXPECT_EQ(f.conn->sent.at(0).query.at("returnNew"), "true");

  // Reads fill the result slots of the documents that were found only.
  DocumentFixture g;
  // Starts empty as well, so the read has to size it to the three keys. The same answer serves
  // again, but here each element itself is the document, not its "new" member.
  std::vector<Doc> read;
  std::vector<std::string> keys{"a", "b", "c"};
  g.conn->Push({200, kMiddleFails});
  auto reads = g.col->ReadDocuments(Context::Background(), &keys, TargetOf(&read));
  ASSERT_TRUE(reads.has_value());
  EXPECT_TRUE(IsNotFound(reads->Errors[1]));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].Key, "a");
  // The failed slot exists but holds a default Doc, so a caller has to look at Errors to tell it
  // from a document that was read.
  EXPECT_EQ(read[1].Key, "");
  EXPECT_EQ(read[2].Key, "c");
  EXPECT_EQ(g.conn->sent.at(0).Method(), "PUT");
  // Replacing a list is a PUT too, so this parameter is what marks the request as a read.
  EXPECT_EQ(g.conn->sent.at(0).query.at("onlyget"), "1");
  EXPECT_EQ(g.body(0), R"(["a","b","c"])");
}

// Both result lists follow the number of documents sent, whatever the server answers. For "[]" and
// three documents that means three errors and three empty metadata entries.
TEST(DocumentTest, AnswerLengthDiffersFromTheDocuments) {
  struct Case {
    const char* answer;
    std::vector<bool> ok;  // per document
  } cases[] = {
      // Fewer elements than documents: the missing ones are errors, never
      // silent successes.
      {R"([{"_key":"a"}])", {true, false, false}},
      {"[]", {false, false, false}},
      // More elements: the extra ones are ignored.
      {R"([{"_key":"a"},{"_key":"b"},{"_key":"c"},{"_key":"d"}])", {true, true, true}},
      // An error element without a code counts as status 500.
      {R"([{"_key":"a"},{"error":true},{"_key":"c"}])", {true, false, true}},
  };
  for (const auto& tc : cases) {
    DocumentFixture f;
    f.conn->Push({201, tc.answer});
    auto batch = f.col->CreateDocuments(Context::Background(), BodyOf(kThree));
    ASSERT_TRUE(batch.has_value()) << tc.answer;
    ASSERT_EQ(batch->Errors.size(), 3u);
    ASSERT_EQ(batch->Metas.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // An Error converts to true when set, so the negation reads as success and can be compared
      // with the expected flag.
      EXPECT_EQ(!batch->Errors[i], tc.ok[i]) << tc.answer << " #" << i;
      // Metadata has a key exactly where the document succeeded: ok {true, false, true} expects
      // keys at 0 and 2 and an empty one at 1.
      EXPECT_EQ(batch->Metas[i].Key.empty(), !tc.ok[i]) << tc.answer << " #" << i;
    }
  }
  DocumentFixture f;
  f.conn->Push({201, R"([{"_key":"a"},{"error":true},{"_key":"c"}])"});
  auto batch = f.col->CreateDocuments(Context::Background(), BodyOf(kThree));
  // The element's own error record is the error.
  EXPECT_TRUE(IsSorvelError(batch->Errors[1])) << batch->Errors[1].Text();
}

// A 404 is a valid answer of "no", whereas 401, 500 and 503 are errors. Folding those into false
// would report a document as absent when the check itself failed.
TEST(DocumentTest, ExistsReportsFailedChecks) {
  struct Case {
    int status;
    bool ok;
    bool exists;
  } cases[] = {{200, true, true}, {404, true, false}, {401, false, false}, {500, false, false}, {503, false, false}};
  for (const auto& tc : cases) {
    DocumentFixture f;
    f.conn->Push({tc.status, ""});
    // The slash in the key must arrive as %2F, or the path would gain another segment.
    auto r = f.col->DocumentExists(Context::Background(), "a/b");
    ASSERT_EQ(r.has_value(), tc.ok) << tc.status;
    if (tc.ok) {
      EXPECT_EQ(*r, tc.exists) << tc.status;
    } else {
      // The body is empty, so the code in the error can come from nothing but the HTTP status.
      EXPECT_TRUE(IsSorvelErrorWithCode(r.error(), tc.status)) << r.error().Text();
    }
    EXPECT_EQ(f.conn->sent.at(0).Method(), "HEAD");
    EXPECT_EQ(f.conn->sent.at(0).Path(), "_db/d/_api/document/c/a%2Fb");
  }
  DocumentFixture f;
  auto empty = f.col->DocumentExists(Context::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "key is empty");
  EXPECT_TRUE(f.conn->sent.empty());
}

// The calls run while the table is being built, all on one connection with no answer pushed. The
// loop afterwards merely compares the collected errors.
TEST(DocumentTest, ArgumentsAreRefusedBeforeSending) {
  DocumentFixture f;
  Context ctx = Context::Background();
  std::vector<std::string> two{"a", "b"};
  std::vector<std::string> holey{"a", ""};
  std::vector<Doc> results;
  Doc one;
  std::map<std::string, int> map{{"a", 1}};
  // One revision against two keys, for the last case, which expects the count mismatch "got 2, 1".
  Context two_revs_one = WithOption(ctx, kKeyRevisions, std::vector<std::string>{"r1"});
  // Some rows break two rules at once and so fix the order of the checks: an update with an empty
  // key and a null body reports the key, and a map given with two keys reports its kind, not the
  // count.
  struct Case {
    std::string name;
    Error err;
    const char* want;
  } cases[] = {
      {"read empty key", f.col->ReadDocument(ctx, "", Target()).second, "key is empty"},
      {"create nil", f.col->CreateDocument(ctx, Body()).second, "document nil"},
      {"update empty key", f.col->UpdateDocument(ctx, "", Body()).second, "key is empty"},
      {"update nil", f.col->UpdateDocument(ctx, "a", Body()).second, "update nil"},
      {"replace nil", f.col->ReplaceDocument(ctx, "a", Body()).second, "document nil"},
      {"remove empty key", f.col->RemoveDocument(ctx, "").second, "key is empty"},
      {"update count", f.col->UpdateDocuments(ctx, &two, BodyOf(kThree)).error(), "expected 3 keys, got 2"},
      {"replace kind", f.col->ReplaceDocuments(ctx, &two, BodyOf(map)).error(),
       "documents data must be of kind Array, got map"},
      {"update kind", f.col->UpdateDocuments(ctx, nullptr, BodyOf(one)).error(),
       "updates data must be of kind Array, got struct"},
      {"create kind", f.col->CreateDocuments(ctx, BodyOf(one)).error(),
       "documents data must be of kind Array, got struct"},
      {"import kind", f.col->ImportDocuments(ctx, BodyOf(map), nullptr).error(),
       "documents data must be of kind Array, got map"},
      {"read keys nil", f.col->ReadDocuments(ctx, nullptr, TargetOf(&results)).error(), "keys nil"},
      {"read kind", f.col->ReadDocuments(ctx, &two, TargetOf(&one)).error(),
       "results data must be of kind Array, got struct"},
      {"read holey", f.col->ReadDocuments(ctx, &holey, TargetOf(&results)).error(), "key is empty"},
      {"remove holey", f.col->RemoveDocuments(ctx, &holey).error(), "key is empty"},
      {"revs", f.col->RemoveDocuments(two_revs_one, &two).error(), "#keys must be equal to #revs, got 2, 1"},
  };
  for (const auto& tc : cases) {
    // Stops at a call that was accepted, before its text is compared.
    ASSERT_TRUE(tc.err) << tc.name;
    EXPECT_EQ(tc.err.Text(), tc.want) << tc.name;
  }
  // Covers every row above: one request from any of them would leave an entry here.
  EXPECT_TRUE(f.conn->sent.empty());
}

TEST(DocumentTest, MergeEntries) {
  std::vector<std::string> keys{"a", "b"}, revs{"r1", "r2"}, empty;
  // Flattens three outcomes into text: an error, no merge list at all, and a list as JSON. The
  // outer result has to be tested before the optional inside it.
  auto json = [](const Result<std::optional<std::vector<MergeMap>>>& m) -> std::string {
    if (!m) return "error: " + m.error().Text();
    if (!*m) return "none";
    return *BodyOf(**m).JSON();
  };
  using collection_internal::CreateMergeArray;
  EXPECT_EQ(json(CreateMergeArray(nullptr, nullptr)), "none");
  EXPECT_EQ(json(CreateMergeArray(&keys, nullptr)), R"([{"_key":"a"},{"_key":"b"}])");
  EXPECT_EQ(json(CreateMergeArray(nullptr, &revs)), R"([{"_rev":"r1"},{"_rev":"r2"}])");
  EXPECT_EQ(json(CreateMergeArray(&keys, &revs)), R"([{"_key":"a","_rev":"r1"},{"_key":"b","_rev":"r2"}])");
  // An empty key list is not the same as no list: it yields "[]" where two null arguments yield
  // "none".
  EXPECT_EQ(json(CreateMergeArray(&empty, nullptr)), "[]");
}

// The list writes send their keys and revisions merged into the documents
// (update, replace) or as the documents themselves (remove).
TEST(DocumentTest, ListWritesSendTheMergeEntries) {
  std::vector<std::string> two{"a", "b"}, empty;
  // One document has no key and the other has "x", so the cases show both a key being added and an
  // existing one being replaced: with keys a and b, "x" goes out as "b".
  const std::vector<Doc> docs{{"", 1}, {"x", 2}};
  enum Call { kRemove, kUpdate, kReplace };
  struct Case {
    Call call;
    const std::vector<std::string>* keys;
    // Absent means the context option is not set at all, which differs from setting an empty list.
    std::optional<std::vector<std::string>> revs;
    const char* method;
    const char* body;
  } cases[] = {
      {kRemove, nullptr, std::nullopt, "DELETE", "null"},
      {kRemove, &empty, std::nullopt, "DELETE", "[]"},
      {kRemove, &two, std::nullopt, "DELETE", R"([{"_key":"a"},{"_key":"b"}])"},
      {kRemove, &two, std::vector<std::string>{"1", "2"}, "DELETE", R"([{"_key":"a","_rev":"1"},{"_key":"b","_rev":"2"}])"},
      {kUpdate, nullptr, std::nullopt, "PATCH", R"([{"n":1},{"_key":"x","n":2}])"},
      {kUpdate, &two, std::nullopt, "PATCH", R"([{"_key":"a","n":1},{"_key":"b","n":2}])"},
      {kUpdate, &two, std::vector<std::string>{"1", "2"}, "PATCH",
       R"([{"_key":"a","_rev":"1","n":1},{"_key":"b","_rev":"2","n":2}])"},
      {kReplace, nullptr, std::vector<std::string>{"1", "2"}, "PUT", R"([{"_rev":"1","n":1},{"_key":"x","_rev":"2","n":2}])"},
      {kReplace, &two, std::nullopt, "PUT", R"([{"_key":"a","n":1},{"_key":"b","n":2}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    DocumentFixture f;
    // Removal is scripted with 200 and the writes with 202. The two elements match the two
    // documents; the body assertions below concern the request, not this answer.
    f.conn->Push({tc.call == kRemove ? 200 : 202, R"([{"_key":"a"},{"_key":"b"}])"});
    Context ctx = Context::Background();
    if (tc.revs) ctx = WithOption(ctx, kKeyRevisions, *tc.revs);
    // A null keys pointer is passed on as it stands: removal then sends "null", while update and
    // replace leave the documents' own keys in place.
    auto r = tc.call == kRemove   ? f.col->RemoveDocuments(ctx, tc.keys)
             : tc.call == kUpdate ? f.col->UpdateDocuments(ctx, tc.keys, BodyOf(docs))
                                  : f.col->ReplaceDocuments(ctx, tc.keys, BodyOf(docs));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(f.conn->sent.at(0).Method(), tc.method);
    EXPECT_EQ(f.body(0), tc.body);
  }
}

// Covers what a single write or read hands back when the answer is unread, partly decodable or
// refused; metadata and error come as a pair, so both can be filled.
TEST(DocumentTest, SingleWrites) {
  // Silent: the body is not read at all.
  DocumentFixture f;
  // Any attempt to parse this text would fail, so the absence of an error shows that the silent
  // option skipped it.
  f.conn->Push({201, "<html>not JSON"});
  auto [meta, err] = f.col->CreateDocument(WithOption(Context::Background(), kKeySilent, true), BodyOf(Doc{"a", 1}));
  EXPECT_FALSE(err);
  EXPECT_EQ(meta, DocumentMeta{});
  EXPECT_EQ(f.body(0), R"({"_key":"a","n":1})");

  // An "old" member that cannot be decoded: the metadata and that error,
  // and the new-version target untouched.
  DocumentFixture g;
  // The target is filled beforehand so that being left alone can be told from being reset to
  // defaults.
  Doc old_doc, new_doc{"keep", 9};
  // "old" holds a text where n is an integer, while "new" is well formed. Decoding "old" first and
  // stopping there is what keeps the other target unchanged.
  g.conn->Push({201, R"({"_key":"a","_rev":"2","_oldRev":"1","old":{"n":"text"},"new":{"_key":"a","n":2}})"});
  Context ctx = WithReturnNew(WithReturnOld(Context::Background(), TargetOf(&old_doc)), TargetOf(&new_doc));
  // The revision travels as the If-Match header and the key in the path; the document's own key is
  // empty and stays out of the body.
  auto [m2, e2] = g.col->UpdateDocument(WithRevision(ctx, "1"), "a", BodyOf(Doc{"", 2}));
  EXPECT_TRUE(e2);
  EXPECT_EQ(m2.Rev, "2");
  EXPECT_EQ(m2.OldRev, "1");
  EXPECT_EQ(new_doc.Key, "keep");
  const auto& sent = g.conn->sent.at(0);
  EXPECT_EQ(sent.Method(), "PATCH");
  EXPECT_EQ(sent.Path(), "_db/d/_api/document/c/a");
  EXPECT_EQ(sent.headers.at("If-Match"), "1");

  // A status outside the accepted ones is the answer's error.
  DocumentFixture h;
  h.conn->Push({412, R"({"error":true,"code":412,"errorNum":1200,"_rev":"7"})"});
  // The 412 body carries "_rev":"7", yet the metadata must stay at its defaults: an error answer
  // is not read as metadata.
  auto [m3, e3] = h.col->ReplaceDocument(Context::Background(), "a", BodyOf(Doc{"a", 3}));
  EXPECT_TRUE(IsPreconditionFailed(e3));
  EXPECT_EQ(m3, DocumentMeta{});

  // A read whose result fails to decode answers the metadata beside the error.
  DocumentFixture r;
  r.conn->Push({200, R"({"_key":"a","_rev":"5","n":"x"})"});
  Doc into;
  auto [m4, e4] = r.col->ReadDocument(Context::Background(), "a", TargetOf(&into));
  EXPECT_TRUE(e4);
  // The revision survives even though n was a text and the document could not be decoded.
  EXPECT_EQ(m4.Rev, "5");
}

// Checks which options become query parameters and where the detail lines go.
TEST(DocumentTest, ImportQueryAndDetails) {
  struct Case {
    // No value is passed as a null pointer. Default options must give the same query, since false
    // and empty fields are left out.
    std::optional<ImportDocumentOptions> options;
    std::map<std::string, std::string> query;
  } cases[] = {
      {std::nullopt, {{"collection", "c"}, {"type", "documents"}}},
      {ImportDocumentOptions{}, {{"collection", "c"}, {"type", "documents"}}},
      {ImportDocumentOptions{"p", "q", true, ImportOnDuplicate("update"), true},
       {{"collection", "c"},
        {"type", "documents"},
        {"fromPrefix", "p"},
        {"toPrefix", "q"},
        {"overwrite", "true"},
        {"onDuplicate", "update"},
        {"complete", "true"}}},
  };
  for (const auto& tc : cases) {
    DocumentFixture f;
    f.conn->Push({201, R"({"created":2,"errors":1,"details":["bad line 2"]})"});
    // The answer has "details", but this context offers no place for them, so the call must
    // succeed without asking for them.
    auto stats = f.col->ImportDocuments(Context::Background(), BodyOf(kThree), tc.options ? &*tc.options : nullptr);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->Created, 2);
    EXPECT_EQ(stats->Errors, 1);
    EXPECT_EQ(f.conn->sent.at(0).Path(), "_db/d/_api/import");
    // Compares the whole map, so an unexpected extra parameter fails as well as a missing one.
    EXPECT_EQ(f.conn->sent.at(0).query, tc.query);
  }
  DocumentFixture f;
  std::vector<std::string> details;
  f.conn->Push({201, R"({"created":2,"details":["bad line 2"]})"});
  // The option holds a pointer, so details must outlive the call that fills it.
  Context ctx = WithOption(Context::Background(), kKeyImportDetails, &details);
  ASSERT_TRUE(f.col->ImportDocuments(ctx, BodyOf(kThree), nullptr).has_value());
  EXPECT_EQ(details, (std::vector<std::string>{"bad line 2"}));
  EXPECT_EQ(f.conn->sent.at(0).query.at("details"), "true");
  // The body is valid JSON, so the status alone makes this import fail: 201 was accepted above,
  // 200 is not.
  f.conn->Push({200, "{}"});
  EXPECT_FALSE(f.col->ImportDocuments(ctx, BodyOf(kThree), nullptr).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex

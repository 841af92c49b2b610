/*
 * Checks the analyzer calls of a database and the analyzer handle against a scripted connection,
 * with no server involved. A test pushes the answers first, makes the calls, and then inspects the
 * method, path, query and body recorded in the connection's sent list. The answers are used up in
 * the order they were pushed, and sent is indexed by request over the whole test. The last test
 * needs no connection: it writes nested definitions to JSON and reads them back.
 */
#include "quorvex/analyzer.h"

#include <gtest/gtest.h>

#include "platform/json/binding.h"
#include "quorvex/context_options.h"
#include "quorvex/database.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;
using testing::SentJSON;
using testing::kErrorMembers;

TEST(AnalyzerTest, EnsureSendsTheDefinitionAndTellsFoundFromCreated) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  // The option has to show up as the waitForSync query parameter of the request, checked below.
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);

  SorvelSearchAnalyzerDefinition def;
  def.Name = "text_x";
  def.Type = SorvelSearchAnalyzerType("text");
  def.Properties.Locale = "en";
  def.Properties.Accent = false;
  def.Features = {SorvelSearchAnalyzerFeature("frequency"), SorvelSearchAnalyzerFeature("norm")};
  // The server answers with the database prefix in the name, although the definition is sent with
  // the bare "text_x".
  const std::string answer =
      R"({"name":"d::text_x","type":"text","properties":{"locale":"en","accent":false,"stopwords":[]},)"
      R"("features":["frequency","norm"]})";

  // The body is the same in both cases, so the status alone must tell them apart: 201 means newly
  // created, 200 means it was already there.
  struct Case {
    int status;
    bool found;
  } cases[] = {{201, false}, {200, true}};
  for (const auto& c : cases) {
    conn->Push({c.status, answer});
    auto ensured = db->EnsureAnalyzer(ctx, def);
    ASSERT_TRUE(ensured.has_value()) << ensured.error().Text();
    EXPECT_EQ(ensured->Found, c.found) << c.status;
    ASSERT_NE(ensured->Analyzer, nullptr);
    EXPECT_EQ(ensured->Analyzer->UniqueName(), "d::text_x");
    // An empty list in the answer must stay an empty list and not turn into an absent one.
    EXPECT_EQ(ensured->Analyzer->Properties().Stopwords, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  }
  EXPECT_EQ(conn->sent[0].Method(), "POST");
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/analyzer");
  EXPECT_EQ(conn->sent[0].query.at("waitForSync"), "true");
  // "properties" is an object and "stopwords" null without a list.
  EXPECT_EQ(SentJSON(*conn, 0),
            std::string(R"({"name":"text_x","type":"text","properties":{"locale":"en","accent":false,"stopwords":null},)"
                        R"("features":["frequency","norm"],)") +
                kErrorMembers + "}");

  // Only the name is set. The empty type and feature list are left out of the body, while
  // "properties" is still sent with its null "stopwords".
  SorvelSearchAnalyzerDefinition bare;
  bare.Name = "identity2";
  conn->Push({201, "{}"});
  ASSERT_TRUE(db->EnsureAnalyzer(ctx, bare).has_value());
  // Index 2, because the two cases above have already sent requests 0 and 1.
  EXPECT_EQ(SentJSON(*conn, 2), std::string(R"({"name":"identity2","properties":{"stopwords":null},)") + kErrorMembers + "}");

  conn->Push({400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"bad properties"})"});
  auto refused = db->EnsureAnalyzer(ctx, def);
  ASSERT_FALSE(refused.has_value());
  // The error's text is the message the server gave, without the code or number added.
  EXPECT_EQ(refused.error().Text(), "bad properties");
}

TEST(AnalyzerTest, NamesAndRemovalByShortName) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);

  // The last separator counts, so "a::b::c" gives "c", and "x::" leaves no short name at all.
  struct Case {
    const char* full;
    const char* name;
  } cases[] = {{"d::t", "t"}, {"plain", "plain"}, {"a::b::c", "c"}, {"x::", ""}};
  for (const auto& c : cases) {
    SorvelSearchAnalyzerDefinition def;
    def.Name = c.full;
    auto a = NewAnalyzer(def, db);
    EXPECT_EQ(a->Name(), c.name) << c.full;
    EXPECT_EQ(a->UniqueName(), c.full);
  }

  SorvelSearchAnalyzerDefinition def;
  def.Name = "d::t";
  def.Type = SorvelSearchAnalyzerType("norm");
  auto a = NewAnalyzer(def, db);
  EXPECT_EQ(a->Type().value, "norm");
  EXPECT_EQ(a->Database(), db);

  conn->Push({200, R"({"name":"d::t"})"});
  ASSERT_TRUE(a->Remove(Context::Background(), false).has_value());
  EXPECT_EQ(conn->sent[0].Method(), "DELETE");
  // The full name is "d::t", but only "t" goes into the path; the database is already named by the
  // "_db/d" prefix.
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/analyzer/t");
  // Without force the member is missing from the body, not sent as false.
  EXPECT_EQ(SentJSON(*conn, 0), "{}");

  conn->Push({200, R"({"name":"d::t"})"});
  ASSERT_TRUE(a->Remove(Context::Background(), true).has_value());
  EXPECT_EQ(SentJSON(*conn, 1), R"({"force":true})");

  // The server's refusal of an analyzer in use must reach the caller as an error.
  conn->Push({409, R"({"error":true,"code":409,"errorNum":1,"errorMessage":"in use"})"});
  EXPECT_FALSE(a->Remove(Context::Background(), false).has_value());

  // Without a short name nothing is sent.
  SorvelSearchAnalyzerDefinition nameless;
  nameless.Name = "d::";
  // Compared after the call to show that the refusal happened before a request was made.
  const int sent = conn->calls;
  auto refused = NewAnalyzer(nameless, db)->Remove(Context::Background(), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "name is empty");
  EXPECT_EQ(conn->calls, sent);

  // A name cannot leave its segment of the path.
  SorvelSearchAnalyzerDefinition sly;
  // The short name here is "../../_api/collection/c". Escaping turns each "/" into "%2F", so the
  // dots stay inside a single path segment and the request still goes to the analyzer route.
  sly.Name = "d::../../_api/collection/c";
  conn->Push({200, "{}"});
  ASSERT_TRUE(NewAnalyzer(sly, db)->Remove(Context::Background(), false).has_value());
  EXPECT_EQ(conn->sent.back().Path(), "_db/d/_api/analyzer/..%2F..%2F_api%2Fcollection%2Fc");
}

TEST(AnalyzerTest, LookUpAndList) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);

  conn->Push({200, R"({"name":"d::t","type":"delimiter","properties":{"delimiter":","}})"});
  auto one = db->Analyzer(Context::Background(), "d::t");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(conn->sent[0].Method(), "GET");
  // Looking up uses the name as given, prefix included, and the colons are not escaped. Removal
  // differs: it sends the short name.
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/analyzer/d::t");
  EXPECT_EQ((*one)->Name(), "t");
  EXPECT_EQ((*one)->Definition().Properties.Delimiter, ",");

  conn->Push({404, R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"not found"})"});
  auto missing = db->Analyzer(Context::Background(), "nope");
  ASSERT_FALSE(missing.has_value());
  // The status of the answer must survive into the error, so that callers can tell a missing
  // analyzer from other failures.
  EXPECT_TRUE(IsNotFound(missing.error()));

  // The list arrives wrapped in a "result" member, and the handles come back in the server's
  // order. The first entry has no prefix, so its short name is the whole name.
  conn->Push({200, R"({"error":false,"code":200,"result":[{"name":"identity","type":"identity"},)"
                   R"({"name":"d::b","type":"stem","properties":{"locale":"de"}}]})"});
  auto all = db->Analyzers(Context::Background());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(conn->sent.back().Path(), "_db/d/_api/analyzer");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->Name(), "identity");
  EXPECT_EQ((*all)[1]->Properties().Locale, "de");

  // "result" is an object where a list belongs; that must fail and not pass for an empty list.
  conn->Push({200, R"({"result":{}})"});
  EXPECT_FALSE(db->Analyzers(Context::Background()).has_value());

  // An empty name would read the list as one analyzer.
  const int sent = conn->calls;
  auto empty = db->Analyzer(Context::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "name is empty");
  EXPECT_EQ(conn->calls, sent);
}

TEST(AnalyzerTest, NestedAnalyzersAndPipelines) {
  // Has no name, and so the nested object in the expected text has no "name" member.
  SorvelSearchAnalyzerDefinition inner;
  inner.Type = SorvelSearchAnalyzerType("text");
  inner.Properties.Locale = "en";

  SorvelSearchAnalyzerDefinition outer;
  outer.Name = "mh";
  outer.Type = SorvelSearchAnalyzerType("minhash");
  outer.Properties.NumHashes = 10;
  // Can fail, because the nested definition is turned into JSON text and kept in that form in
  // Properties.Analyzer.
  ASSERT_TRUE(outer.Properties.SetNestedAnalyzer(inner).has_value());
  SorvelSearchAnalyzerPipeline stage;
  stage.Type = SorvelSearchAnalyzerType("norm");
  stage.Properties.Case = SorvelSearchCaseType("lower");
  outer.Properties.Pipeline.push_back(stage);
  outer.Properties.Format = SorvelSearchFormat("latLngDouble").New();

  // The members come out in the order of the field table, not in the order they were set:
  // "numHashes" was set first but follows "pipeline" and "analyzer". The error members appear in
  // the nested and the outer definition, but not in a pipeline stage.
  auto text = json::Write(outer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            std::string(R"({"name":"mh","type":"minhash","properties":{"stopwords":null,)"
                        R"("pipeline":[{"type":"norm","properties":{"case":"lower","stopwords":null}}],)"
                        R"("analyzer":{"type":"text","properties":{"locale":"en","stopwords":null},)") +
                kErrorMembers + R"(},"numHashes":10,"format":"latLngDouble"},)" + kErrorMembers + "}");

  SorvelSearchAnalyzerDefinition back;
  ASSERT_TRUE(json::Read(*text, back).has_value());
  auto nested = back.Properties.NestedAnalyzer();
  // Two layers: the outer one says whether the stored text could be read, the inner one whether
  // there is a nested analyzer at all.
  ASSERT_TRUE(nested.has_value());
  ASSERT_TRUE(nested->has_value());
  EXPECT_EQ((*nested)->Properties.Locale, "en");
  EXPECT_EQ(back.Properties.Pipeline.at(0).Properties.Case.value, "lower");

  SorvelSearchAnalyzerProperties none;
  auto absent = none.NestedAnalyzer();
  // Having no nested analyzer is a success without a value, not an error.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // Valid JSON, but an array and not an object, so reading it as a definition has to fail.
  none.Analyzer.text = "[1]";
  EXPECT_FALSE(none.NestedAnalyzer().has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex

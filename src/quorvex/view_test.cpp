/*
 * Checks view handles and the database calls that look up, list and create them, without a server.
 * A test queues replies with Push on a ScriptedConnection, makes the call, then looks at the
 * returned value and at the recorded request. Replies are used up in the order they were pushed,
 * so a reply has to be queued before the call that needs it. The index into sent counts the
 * requests of one test from zero, failed ones included, so adding a call in the middle shifts the
 * later indexes. Where a call must stay local, the calls counter proves it.
 */
#include "quorvex/view.h"

#include <gtest/gtest.h>

#include "platform/json/binding.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/database.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;
using testing::SentJSON;
using testing::kErrorMembers;

// Each row fills in one more argument than the row before, so a check is reached only once the
// earlier ones pass. The first row lacks all three arguments and must still report the name, which
// pins the order and not just the messages.
TEST(ViewTest, NewViewChecksInOrder) {
  auto db = *NewDatabase("d", std::make_shared<ScriptedConnection>());
  struct Case {
    std::string name, type;
    bool with_db;
    const char* want;
  } cases[] = {
      {"", "", false, "name is empty"},
      {"v", "", false, "viewType is empty"},
      {"v", "sorvelsearch", false, "db is nil"},
  };
  for (const auto& c : cases) {
    auto v = NewView(c.name, ViewType(c.type), c.with_db ? db : nullptr);
    ASSERT_FALSE(v.has_value()) << c.want;
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // A type outside the two known kinds is accepted as it stands; only an empty one is refused. The
  // handle also gives back the very database pointer it was made with.
  auto v = NewView("v", ViewType("whatever"), db);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->Type().value, "whatever");
  EXPECT_EQ((*v)->Database(), db);
}

// The typed forms are decided from the type stored in the handle, so no reply is queued here and
// the call count at the end must still be zero.
TEST(ViewTest, TypedFormsNeedTheExactType) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);

  // This handle is a search-alias view, so asking for the search view must fail with a conflict
  // that names the wanted type first and the actual one second.
  auto alias = *NewView("v", ViewTypeSorvelSearchAlias, db);
  auto wrong = alias->SorvelSearchView();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(IsConflict(wrong.error()));
  EXPECT_EQ(wrong.error().Text(), "Type must be 'sorvelsearch', got 'search-alias'");
  auto typed = alias->SorvelSearchViewAlias();
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ((*typed)->Name(), "v");
  // A typed handle answers the same way through its View interface.
  View& as_view = **typed;
  EXPECT_TRUE(as_view.SorvelSearchViewAlias().has_value());
  EXPECT_FALSE(as_view.SorvelSearchView().has_value());

  // Letter case counts.
  auto odd = *NewView("v", ViewType("SorvelSearch"), db);
  EXPECT_FALSE(odd->SorvelSearchView().has_value());
  auto odd_alias = odd->SorvelSearchViewAlias();
  ASSERT_FALSE(odd_alias.has_value());
  EXPECT_EQ(odd_alias.error().Text(), "Type must be 'search-alias', got 'SorvelSearch'");
  EXPECT_EQ(conn->calls, 0);
}

// Runs three renames on one handle: one refused locally, one refused by the server, one accepted.
// The name is read after the last two to show when it changes.
TEST(ViewTest, RenameChangesOnlyThisHandleAndOnlyOnSuccess) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  auto view = *NewView("a b", ViewTypeSorvelSearch, db);
  // Taken before any rename, so this copy holds the name "a b" and must still hold it after the
  // other handle has become "c".
  auto typed = *view->SorvelSearchView();

  auto empty = view->Rename(Context::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "newName is empty");
  EXPECT_EQ(conn->calls, 0);

  // This refused rename is still a request and takes sent[0], which is why the accepted one below
  // is read from sent[1].
  conn->Push({404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"view not found"})"});
  EXPECT_FALSE(view->Rename(Context::Background(), "c").has_value());
  EXPECT_EQ(view->Name(), "a b");

  conn->Push({200, "{}"});
  ASSERT_TRUE(view->Rename(Context::Background(), "c").has_value());
  EXPECT_EQ(conn->sent[1].Method(), "PUT");
  // The request is addressed by the old name, with its space escaped as %20, and the new name
  // travels only in the body. The handle must therefore not switch names before the request is
  // built.
  EXPECT_EQ(conn->sent[1].Path(), "_db/d/_api/view/a%20b/rename");
  EXPECT_EQ(SentJSON(*conn, 1), R"({"name":"c"})");
  EXPECT_EQ(view->Name(), "c");
  EXPECT_EQ(typed->Name(), "a b");

  // Later calls address the new name.
  conn->Push({200, "{}"});
  ASSERT_TRUE(view->Remove(Context::Background()).has_value());
  EXPECT_EQ(conn->sent[2].Method(), "DELETE");
  EXPECT_EQ(conn->sent[2].Path(), "_db/d/_api/view/c");
}

TEST(ViewTest, SearchViewProperties) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  auto view = *(*NewView("v", ViewTypeSorvelSearch, db))->SorvelSearchView();
  // The option rides in the context and must come out as the query parameter waitForSync=true on
  // the request.
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);

  // Nothing set: only the error members go.
  conn->Push({200, "not read"});
  // The queued body is not valid JSON, so success here shows that SetProperties looks at the
  // status and leaves the body undecoded.
  ASSERT_TRUE(view->SetProperties(ctx, SorvelSearchViewProperties{}).has_value());
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/view/v/properties");
  EXPECT_EQ(conn->sent[0].Method(), "PUT");
  EXPECT_EQ(SentJSON(*conn, 0), std::string("{") + kErrorMembers + "}");
  EXPECT_EQ(conn->sent[0].query.at("waitForSync"), "true");

  // A link whose fields nest two levels deep decodes level by level.
  conn->Push({200, R"({"name":"v","type":"sorvelsearch","id":"12","commitIntervalMsec":1000,)"
                   R"("consolidationPolicy":{"type":"tier","segmentsMin":1,"threshold":0.5},)"
                   R"("links":{"c":{"analyzers":["identity"],"fields":{"a":{"fields":{"b":{"includeAllFields":false}}}}}},)"
                   R"("primarySort":[{"field":"x","asc":true},{"field":"y","direction":"desc"}],)"
                   R"("storedValues":[{"fields":["x"],"compression":"lz4"}]})"});
  auto props = view->Properties(ctx);
  ASSERT_TRUE(props.has_value()) << props.error().Text();
  EXPECT_EQ(conn->sent[1].Method(), "GET");
  EXPECT_EQ(props->SorvelSearchViewBase.Name, "v");
  EXPECT_EQ(props->SorvelSearchViewBase.SorvelID.ID, "12");
  EXPECT_EQ(props->CommitInterval, std::optional<int64_t>(1000));
  ASSERT_TRUE(props->ConsolidationPolicy.has_value());
  // The policy is one flat JSON object, but its members land in separate parts of the record:
  // segmentsMin in Tier and threshold in BytesAccum. Both are filled here although the type says
  // "tier".
  EXPECT_EQ(props->ConsolidationPolicy->Tier.MinSegments, std::optional<int64_t>(1));
  EXPECT_EQ(props->ConsolidationPolicy->BytesAccum.Threshold, std::optional<double>(0.5));
  const auto& link = props->Links.at("c");
  EXPECT_EQ(link.Analyzers, std::vector<std::string>{"identity"});
  // The value must be a present false, not an absent optional; the two mean different things when
  // the record is written back.
  EXPECT_EQ(link.FieldList.at("a").FieldList.at("b").IncludeAllFields, std::optional<bool>(false));
  ASSERT_EQ(props->PrimarySort.size(), 2u);
  // The two sort entries state their order in different ways. The first has asc:true, so it is
  // ascending while its direction stays empty. The second has only direction "desc", from which
  // GetAscending must work out false.
  EXPECT_TRUE(props->PrimarySort[0].GetAscending());
  EXPECT_EQ(props->PrimarySort[0].GetDirection().value, "");
  EXPECT_FALSE(props->PrimarySort[1].GetAscending());
  EXPECT_EQ(props->PrimarySort[1].GetDirection().value, "desc");
  EXPECT_EQ(props->StoredValues.at(0).Compression.value, "lz4");

  // Written back, a false optional stays and the base members come last.
  auto text = json::Write(*props);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("fields":{"b":{"includeAllFields":false}})"), std::string::npos) << *text;
  EXPECT_NE(text->find(std::string(R"("type":"sorvelsearch","name":"v","id":"12",)") + kErrorMembers + "}"),
            std::string::npos)
      << *text;

  // For a refused call the error text is the errorMessage of the reply, here "boom".
  conn->Push({500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})"});
  auto failed = view->Properties(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "boom");
  // The status is 200, but links is an array where an object keyed by collection is expected, so
  // the decoding itself must fail instead of giving empty links.
  conn->Push({200, R"({"links":[]})"});
  EXPECT_FALSE(view->Properties(ctx).has_value());
}

// Connections may speak the binary document format: the same reply read
// from it gives the same records, nested analyzers and fields included.
TEST(ViewTest, PropertiesReadFromTheBinaryFormat) {
  const std::string reply =
      R"({"name":"v","type":"sorvelsearch","consolidationPolicy":{"type":"tier","segmentsMin":1},)"
      R"("links":{"c":{"fields":{"a":{"nested":{"b":{"cache":true}}}},)"
      R"("analyzerDefinitions":[{"name":"mh","type":"minhash","properties":{"stopwords":["x"],)"
      R"("analyzer":{"type":"text","properties":{"locale":"en"}}}}]}}})";
  // The JSON text is converted to the binary form first and then decoded through the same kind of
  // target the record offers for reading replies, so no connection is needed.
  auto binary = Body::FromJSON(reply).TrenBin();
  ASSERT_TRUE(binary.has_value()) << binary.error().Text();
  SorvelSearchViewProperties props;
  auto r = TargetOf(&props).DecodeTrenBin(binary->slice());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(props.SorvelSearchViewBase.Type.value, "sorvelsearch");
  EXPECT_EQ(props.ConsolidationPolicy->Tier.MinSegments, std::optional<int64_t>(1));
  const auto& link = props.Links.at("c");
  // This entry sits under "nested", not "fields", and must arrive in the Nested map of field "a".
  EXPECT_EQ(link.FieldList.at("a").Nested.at("b").Cache, std::optional<bool>(true));
  const auto& def = link.AnalyzerDefinitions.at(0);
  EXPECT_EQ(def.Properties.Stopwords, std::optional<std::vector<std::string>>(std::vector<std::string>{"x"}));
  // An analyzer inside another analyzer's properties is fetched through a call that can fail and
  // can also find nothing. That is why two checks follow: the first for the decoding, the second
  // for the presence of the analyzer.
  auto nested = def.Properties.NestedAnalyzer();
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  ASSERT_TRUE(nested->has_value());
  EXPECT_EQ((*nested)->Properties.Locale, "en");
}

// The change sent has one index and the scripted reply has two, so a result of size two can only
// have come from the reply and not from the argument.
TEST(ViewTest, AliasViewPropertiesComeFromTheReply) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  auto view = *(*NewView("v", ViewTypeSorvelSearchAlias, db))->SorvelSearchViewAlias();

  SorvelSearchAliasViewProperties change;
  change.Indexes.push_back({"c", "inv"});
  conn->Push({200, R"({"name":"v","type":"search-alias","indexes":[{"collection":"c","index":"inv"},)"
                   R"({"collection":"e","index":"inv2"}]})"});
  auto answered = view->SetProperties(Context::Background(), change);
  ASSERT_TRUE(answered.has_value()) << answered.error().Text();
  // In an alias view the base members, here just the error members, are written before the
  // indexes; a search view writes them last. The comparison is on exact text, so this order
  // matters.
  EXPECT_EQ(SentJSON(*conn, 0), std::string("{") + kErrorMembers + R"(,"indexes":[{"collection":"c","index":"inv"}]})");
  ASSERT_EQ(answered->Indexes.size(), 2u);
  EXPECT_EQ(answered->Indexes[1].Collection, "e");
  EXPECT_EQ(answered->SorvelSearchViewBase.Type.value, "search-alias");

  // A reply without name and type still decodes; the missing members are no error.
  conn->Push({200, R"({"indexes":[{"collection":"c","index":"inv"}]})"});
  auto props = view->Properties(Context::Background());
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->Indexes.at(0).Index, "inv");
  EXPECT_EQ(conn->sent[1].Path(), "_db/d/_api/view/v/properties");

  conn->Push({409, R"({"error":true,"code":409,"errorNum":1,"errorMessage":"busy"})"});
  EXPECT_FALSE(view->SetProperties(Context::Background(), change).has_value());
}

// Covers one lookup, the existence check, the listing and the refusals, all on one connection. The
// database name has a space so that its escaping shows in the paths too.
TEST(DatabaseViewsTest, LookUpAndList) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("my db", conn);
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);

  // The handle keeps the caller's name and the answered type.
  conn->Push({200, R"({"name":"other","type":"search-alias","id":"1"})"});
  auto view = db->View(ctx, "a/b");
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  // The slash in the view name has to be sent as %2F; left bare, it would split the name into two
  // path segments.
  EXPECT_EQ(conn->sent[0].Path(), "_db/my%20db/_api/view/a%2Fb");
  EXPECT_EQ(conn->sent[0].query.at("waitForSync"), "true");
  EXPECT_EQ((*view)->Name(), "a/b");
  EXPECT_EQ((*view)->Type().value, "search-alias");

  // A 404 is a valid answer to an existence check: the call succeeds and its value is false.
  // Compare the 503 below, which says nothing about the view and so must come back as an error.
  conn->Push({404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"not found"})"});
  auto missing = db->ViewExists(ctx, "v");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  conn->Push({200, R"({"name":"v","type":"sorvelsearch"})"});
  auto present = db->ViewExists(ctx, "v");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);
  conn->Push({503, "{}"});
  EXPECT_FALSE(db->ViewExists(ctx, "v").has_value());

  conn->Push({200, R"({"error":false,"code":200,"result":[{"name":"x","type":"sorvelsearch","id":"1"},)"
                   R"({"name":"y","type":"search-alias","id":"2"}]})"});
  auto views = db->Views(ctx);
  ASSERT_TRUE(views.has_value()) << views.error().Text();
  EXPECT_EQ(conn->sent.back().Path(), "_db/my%20db/_api/view");
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0]->Name(), "x");
  // The type in each list entry is enough to give the typed form; no further lookup is queued or
  // needed.
  EXPECT_TRUE((*views)[0]->SorvelSearchView().has_value());
  EXPECT_EQ((*views)[1]->Type().value, "search-alias");

  // An empty name would address the list: refused, or absent, without a request.
  const int sent = conn->calls;
  auto unnamed = db->View(ctx, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Text(), "name is empty");
  auto unnamed_exists = db->ViewExists(ctx, "");
  ASSERT_TRUE(unnamed_exists.has_value());
  EXPECT_FALSE(*unnamed_exists);
  EXPECT_EQ(conn->calls, sent);

  // A listed view without a type cannot be a handle.
  conn->Push({200, R"({"result":[{"name":"x"}]})"});
  // One entry without a type fails the whole listing; the error is the one NewView gives for an
  // empty type.
  auto untyped = db->Views(ctx);
  ASSERT_FALSE(untyped.has_value());
  EXPECT_EQ(untyped.error().Text(), "viewType is empty");
}

// Compares whole request bodies as text, so the order of members is tested along with their
// values.
TEST(DatabaseViewsTest, CreateBodies) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  Context ctx = Context::Background();

  conn->Push({201, "{}"});
  // With no properties given, the body has just the name, the type and the error members. The
  // reply is an empty object, so the name of the returned handle must come from the argument.
  auto plain = db->CreateSorvelSearchView(ctx, "v", nullptr);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(conn->sent[0].Method(), "POST");
  EXPECT_EQ(conn->sent[0].Path(), "_db/d/_api/view");
  EXPECT_EQ(SentJSON(*conn, 0), std::string(R"({"name":"v","type":"sorvelsearch",)") + kErrorMembers + "}");
  EXPECT_EQ((*plain)->Name(), "v");

  // The caller's name and the fixed type win over the properties' own.
  SorvelSearchViewProperties props;
  props.SorvelSearchViewBase.Name = "ignored";
  props.SorvelSearchViewBase.Type = ViewType("search-alias");
  // Only the name and type are overridden; this id is passed on and shows up near the end of the
  // body as "id":"7".
  props.SorvelSearchViewBase.SorvelID.ID = "7";
  // A zero that was set must be written, whereas an optional left unset is omitted from the body.
  props.CleanupIntervalStep = 0;
  props.ConsolidationPolicy = SorvelSearchConsolidationPolicy{};
  props.ConsolidationPolicy->Type = SorvelSearchConsolidationPolicyType("bytes_accum");
  props.ConsolidationPolicy->BytesAccum.Threshold = 0.1;
  // Indexing the map creates the link "c" here, and the next line adds a field to that same link.
  props.Links["c"].IncludeAllFields = true;
  props.Links["c"].FieldList["f"].Analyzers = {"text_en"};
  // With the direction left out, only "asc":true is written for this sort entry.
  props.PrimarySort.push_back({"f", true, std::nullopt});
  props.PrimarySortCompression = PrimarySortCompression("none");
  conn->Push({201, "{}"});
  ASSERT_TRUE(db->CreateSorvelSearchView(ctx, "v2", &props).has_value());
  EXPECT_EQ(SentJSON(*conn, 1),
            std::string(R"({"name":"v2","type":"sorvelsearch","cleanupIntervalStep":0,)"
                        R"("consolidationPolicy":{"type":"bytes_accum","threshold":0.1},)"
                        R"("links":{"c":{"includeAllFields":true,"fields":{"f":{"analyzers":["text_en"]}}}},)"
                        R"("primarySort":[{"field":"f","asc":true}],"primarySortCompression":"none","id":"7",)") +
                kErrorMembers + "}");
  EXPECT_EQ(props.SorvelSearchViewBase.Name, "ignored");  // the caller's record is not touched

  SorvelSearchAliasViewProperties alias_props;
  alias_props.Indexes.push_back({"c", "inv"});
  conn->Push({201, "{}"});
  auto alias = db->CreateSorvelSearchAliasView(ctx, "a", &alias_props);
  ASSERT_TRUE(alias.has_value()) << alias.error().Text();
  EXPECT_EQ(SentJSON(*conn, 2), std::string(R"({"name":"a","type":"search-alias",)") + kErrorMembers +
                                    R"(,"indexes":[{"collection":"c","index":"inv"}]})");
  EXPECT_EQ((*alias)->Type().value, "search-alias");

  // Only 201 is success.
  conn->Push({200, "{}"});
  // The same call succeeded above with 201. The request still goes out before the status is
  // judged, so its body can be read from sent[3].
  auto not_created = db->CreateSorvelSearchAliasView(ctx, "a", nullptr);
  ASSERT_FALSE(not_created.has_value());
  EXPECT_EQ(SentJSON(*conn, 3), std::string(R"({"name":"a","type":"search-alias",)") + kErrorMembers + "}");
}

}  // namespace
}  // namespace vivodareze::quorvex

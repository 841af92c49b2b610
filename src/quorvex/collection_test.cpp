/*
 * Exercises collection handles, the database calls that find, list and create collections, and the
 * JSON forms of their records, all without a server. Tests that send requests queue answers on a
 * ScriptedConnection, make the calls, then compare the results and the requests recorded in its
 * sent list. Answers are used up in the order they were pushed, so each call needs its answer
 * queued beforehand. The tests of option and schema JSON work on the records alone.
 */
#include "quorvex/collection.h"

#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// A plain struct made inside the test body, so a loop can build a fresh one for each case and the
// index into sent starts again at 0.
struct CollectionFixture {
  // Declared before db, whose initializer uses it; members are initialized in declaration order,
  // so swapping the two would pass an empty pointer.
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  DatabasePtr db = *NewDatabase("d", conn);
  // Making a handle sends nothing, so it takes no queued answer and adds no entry to sent.
  CollectionPtr col(std::string name = "c") { return *NewCollection(std::move(name), db); }
  // Returns the first body of request i as JSON, or an empty text when the request had none. at()
  // throws on a missing request, which fails the test instead of reading past the end.
  std::string body(size_t i) const {
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

// Both parts are checked when the handle is made, before any request, so no answer is queued.
TEST(CollectionTest, NewCollectionRefusesMissingParts) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto db = *NewDatabase("d", conn);
  auto empty = NewCollection("", db);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "name is empty");
  // The name is valid here, which leaves the missing database as the one cause of the error.
  auto nodb = NewCollection("c", nullptr);
  ASSERT_FALSE(nodb.has_value());
  EXPECT_EQ(nodb.error().Text(), "db is nil");
}

// Makes one call after another on a single handle, then checks the recorded requests against a
// table in the same order. A call added above needs its row at the same place in the table and one
// more queued answer.
TEST(CollectionTest, RequestsOfTheHandle) {
  CollectionFixture f;
  // The slash shows that the name is escaped in the path, where it becomes a%2Fb, while Name()
  // returns it unchanged.
  auto c = f.col("a/b");
  EXPECT_EQ(c->Name(), "a/b");
  Context ctx = Context::Background();
  // One answer for each of the 14 requests. The same body serves them all because each call picks
  // out the keys it needs and ignores the rest.
  for (int i = 0; i < 14; ++i) f.conn->Push({200, R"({"status":3,"count":7,"revision":"r9","checksum":"x"})"});
  EXPECT_EQ(*c->Status(ctx), 3);
  EXPECT_EQ(*c->Count(ctx), 7);
  ASSERT_TRUE(c->Statistics(ctx).has_value());
  EXPECT_EQ(*c->Revision(ctx), "r9");
  // Checksum returns a record and an error side by side instead of a Result, so the record can be
  // read even after a failure.
  auto [sum, err] = c->Checksum(ctx, false, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(sum.Info.Checksum, "x");
  EXPECT_EQ(sum.Revision, "r9");
  EXPECT_FALSE(c->Checksum(ctx, true, true).second);
  ASSERT_TRUE(c->Properties(ctx).has_value());
  SetCollectionPropertiesOptions props;
  props.WriteConcern = 2;
  ASSERT_TRUE(c->SetProperties(ctx, props).has_value());
  ASSERT_TRUE(c->Shards(ctx, false).has_value());
  ASSERT_TRUE(c->Shards(ctx, true).has_value());
  ASSERT_TRUE(c->Load(ctx).has_value());
  ASSERT_TRUE(c->Unload(ctx).has_value());
  // WithOption yields a new context and leaves ctx as it was, so the option does not leak into
  // other calls.
  ASSERT_TRUE(c->Remove(WithOption(ctx, kKeyIsSystem, true)).has_value());
  ASSERT_TRUE(c->Truncate(WithOption(ctx, kKeyIsSystem, true)).has_value());

  const std::string base = "_db/d/_api/collection/a%2Fb";
  struct Want {
    const char* method;
    std::string path;
    // Compared as a whole map, so an empty one also proves that no unexpected parameter was sent.
    std::map<std::string, std::string> query;
    const char* body;
  } want[] = {
      {"GET", base, {}, ""},
      {"GET", base + "/count", {}, ""},
      {"GET", base + "/figures", {}, ""},
      {"GET", base + "/revision", {}, ""},
      {"GET", base + "/checksum", {}, ""},
      {"GET", base + "/checksum", {{"withData", "true"}, {"withRevisions", "true"}}, ""},
      {"GET", base + "/properties", {}, ""},
      {"PUT", base + "/properties", {}, R"({"writeConcern":2})"},
      {"GET", base + "/shards", {}, ""},
      {"GET", base + "/shards", {{"details", "true"}}, ""},
      {"PUT", base + "/load", {}, R"({"count":false})"},
      {"PUT", base + "/unload", {}, ""},
      // Only the drop applies the context's request options.
      {"DELETE", base, {{"isSystem", "true"}}, ""},
      {"PUT", base + "/truncate", {}, ""},
  };
  // Has to be fatal: the loop indexes sent by the table's length and would read past the end if a
  // request were missing.
  ASSERT_EQ(f.conn->sent.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& r = f.conn->sent[i];
    EXPECT_EQ(r.Method(), want[i].method) << i;
    EXPECT_EQ(r.Path(), want[i].path) << i;
    EXPECT_EQ(r.query, want[i].query) << i;
    EXPECT_EQ(f.body(i), want[i].body) << i;
  }
}

TEST(CollectionTest, FailuresReturnTheStatusError) {
  CollectionFixture f;
  auto c = f.col();
  Context ctx = Context::Background();
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"gone"})"});
  auto count = c->Count(ctx);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(IsNotFound(count.error()));
  // A checksum whose answer breaks off keeps what was decoded before.
  f.conn->Push({200, R"({"checksum":"abc","revision":17})"});
  // The revision is a number where a text is expected, so decoding stops there, after the checksum
  // was stored.
  auto [sum, err] = c->Checksum(ctx, false, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(sum.Info.Checksum, "abc");
}

// Runs the same answer through Properties and Shards, which must agree on the factor. Fractions
// are cut (2.9 gives 2), exponents are read (1e1 gives 10), and 1e300 is refused because no int
// can hold it. An absent member gives 0, but an explicit null is an error.
TEST(CollectionTest, ReplicationFactorOfPropertiesAndShards) {
  struct Case {
    const char* member;  // the "replicationFactor" member, or "" for none
    bool ok;
    int factor;
  } cases[] = {
      {R"("replicationFactor":"outrider",)", true, -1},
      {R"("replicationFactor":3,)", true, 3},
      {R"("replicationFactor":2.9,)", true, 2},
      {"", true, 0},
      {R"("replicationFactor":"three",)", false, 0},
      {R"("replicationFactor":true,)", false, 0},
      {R"("replicationFactor":[1],)", false, 0},
      {R"("replicationFactor":null,)", false, 0},
      {R"("replicationFactor":1e1,)", true, 10},
      {R"("replicationFactor":1e300,)", false, 0},
  };
  for (const auto& tc : cases) {
    CollectionFixture f;
    auto c = f.col();
    Context ctx = Context::Background();
    // Each non-empty member carries its own trailing comma, so the empty case still leaves valid
    // JSON.
    std::string answer = std::string("{") + tc.member + R"("name":"c","shards":{"s1":["B","A"]}})";
    // Queued twice because Properties and Shards each send a request.
    f.conn->Push({200, answer});
    f.conn->Push({200, answer});
    auto props = c->Properties(ctx);
    auto shards = c->Shards(ctx, false);
    ASSERT_EQ(props.has_value(), tc.ok) << answer;
    ASSERT_EQ(shards.has_value(), tc.ok) << answer;
    if (!tc.ok) {
      EXPECT_NE(props.error().Text().find("replicationFactor"), std::string::npos) << props.error().Text();
      // A failed Result holds no value, so the checks below must not dereference it.
      continue;
    }
    EXPECT_EQ(props->ReplicationFactor, tc.factor) << answer;
    EXPECT_EQ(props->IsOutrider(), tc.factor == -1) << answer;
    EXPECT_EQ(props->Info.Name, "c");
    EXPECT_EQ(shards->Properties.ReplicationFactor, tc.factor) << answer;
    // The servers come back as B then A, which shows that the list is not sorted.
    EXPECT_EQ(shards->Shards.at("s1"), (std::vector<std::string>{"B", "A"}));
  }
}

// The 400 case carries error number 1203 and still counts as "not found", so the status alone does
// not decide. Other failures, such as 401 or a 500 with an empty body, come back as errors and not
// as false.
TEST(CollectionTest, ExistsAnswersFalseOnlyForNotFound) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    bool exists;
  } cases[] = {
      {200, "{}", true, true},
      {404, R"({"error":true,"code":404,"errorNum":1203})", true, false},
      {400, R"({"error":true,"code":400,"errorNum":1203})", true, false},
      {401, R"({"error":true,"code":401,"errorNum":11})", false, false},
      {500, "", false, false},
  };
  for (const auto& tc : cases) {
    CollectionFixture f;
    f.conn->Push({tc.status, tc.body});
    auto r = f.db->CollectionExists(Context::Background(), "c");
    ASSERT_EQ(r.has_value(), tc.ok) << tc.status;
    if (tc.ok) { EXPECT_EQ(*r, tc.exists) << tc.status; }
    EXPECT_EQ(f.conn->sent.at(0).Path(), "_db/d/_api/collection/c");
  }
}

TEST(CollectionTest, CollectionAndCollectionsOfTheDatabase) {
  CollectionFixture f;
  Context ctx = Context::Background();
  // An empty object is enough: the lookup needs the success status, and the handle's name comes
  // from the argument.
  f.conn->Push({200, "{}"});
  auto c = f.db->Collection(ctx, "x/y");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Name(), "x/y");
  EXPECT_EQ(f.conn->sent.at(0).Path(), "_db/d/_api/collection/x%2Fy");

  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1203})"});
  auto missing = f.db->Collection(ctx, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  f.conn->Push({200, R"({"result":[{"name":"_users","isSystem":true},{"name":"b"}]})"});
  auto list = f.db->Collections(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Name(), "_users");
  EXPECT_EQ((*list)[1]->Name(), "b");
  // Uses back() because the two lookups above already recorded requests on this connection.
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/d/_api/collection");

  // An answer without a "result" member is an empty list, not an error.
  f.conn->Push({200, "{}"});
  auto none = f.db->Collections(ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // One entry without a name fails the whole listing; the valid "a" is not returned on its own.
  f.conn->Push({200, R"({"result":[{"name":"a"},{"id":"7"}]})"});
  auto nameless = f.db->Collections(ctx);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().Text(), "name is empty");
}

TEST(CollectionTest, CreateCollectionBodies) {
  CollectionKeyOptions allow;
  allow.AllowUserKeys = true;
  CollectionKeyOptions deny;  // AllowUserKeys false travels only through the pointer
  deny.Type = KeyGeneratorType("traditional");
  struct Case {
    // No value stands for calling without options, which the loop turns into a null pointer.
    std::optional<CreateCollectionOptions> options;
    const char* body;
  };
  CreateCollectionOptions outrider;
  outrider.ReplicationFactor = ReplicationFactorOutrider;
  outrider.NumberOfShards = 3;
  CreateCollectionOptions three;
  three.ReplicationFactor = 3;
  three.WaitForSync = true;
  CreateCollectionOptions with_allow;
  // The key options are copied, so Init later changes the copy inside the case and not the local
  // allow.
  with_allow.KeyOptions = allow;
  CreateCollectionOptions with_deny;
  with_deny.KeyOptions = deny;
  // Bodies are compared as exact text, so key order counts: the members come out alphabetically,
  // with "name" sorted among the options.
  Case cases[] = {
      {std::nullopt, R"({"name":"c"})"},
      {CreateCollectionOptions{}, R"({"name":"c"})"},
      {outrider, R"({"name":"c","numberOfShards":3,"replicationFactor":"outrider"})"},
      {three, R"({"name":"c","replicationFactor":3,"waitForSync":true})"},
      {with_allow, R"({"keyOptions":{"allowUserKeys":true},"name":"c"})"},
      {with_deny, R"({"keyOptions":{"type":"traditional"},"name":"c"})"},
  };
  // Taken by non-const reference so that changes made by CreateCollection stay in cases for the
  // checks after the loop.
  for (auto& tc : cases) {
    CollectionFixture f;
    f.conn->Push({200, "not even JSON: the answer is not read"});
    // &* gives the address of the record inside the optional, not of a copy.
    auto r = f.db->CreateCollection(Context::Background(), "c", tc.options ? &*tc.options : nullptr);
    ASSERT_TRUE(r.has_value()) << tc.body;
    EXPECT_EQ((*r)->Name(), "c");
    const auto& sent = f.conn->sent.at(0);
    EXPECT_EQ(sent.Method(), "POST");
    EXPECT_EQ(sent.Path(), "_db/d/_api/collection");
    EXPECT_EQ(f.body(0), tc.body);
  }
  // Init completed the caller's key options in place.
  ASSERT_TRUE(cases[4].options->KeyOptions->AllowUserKeysPtr.has_value());
  EXPECT_TRUE(*cases[4].options->KeyOptions->AllowUserKeysPtr);
  // Case 5 left AllowUserKeys false, so Init had nothing to carry over.
  EXPECT_FALSE(cases[5].options->KeyOptions->AllowUserKeysPtr.has_value());
}

// Even other success statuses are refused. Their bodies hold no error record, so the error's code
// is the status itself.
TEST(CollectionTest, CreateCollectionAcceptsOnly200AndAppliesRequestOptions) {
  for (int status : {201, 202, 204}) {
    CollectionFixture f;
    f.conn->Push({status, "{}"});
    auto r = f.db->CreateCollection(Context::Background(), "c", nullptr);
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_TRUE(IsSorvelErrorWithCode(r.error(), status)) << r.error().Text();
  }
  CollectionFixture f;
  f.conn->Push({200, "{}"});
  // The option set on the context ends up as a query parameter with the text "true".
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);
  ASSERT_TRUE(f.db->CreateCollection(ctx, "c", nullptr).has_value());
  EXPECT_EQ(f.conn->sent.at(0).query.at("waitForSync"), "true");
}

TEST(CollectionTest, SetPropertiesOptionsJSON) {
  SetCollectionPropertiesOptions o;
  o.WriteConcern = 2;
  EXPECT_EQ(*o.MarshalJSON(), R"({"writeConcern":2})");
  o.ReplicationFactor = ReplicationFactorOutrider;
  // An explicit false has to appear in the JSON, unlike the members left unset.
  o.CacheEnabled = false;
  o.ComputedValues.push_back(ComputedValue{"v", "RETURN 1", {}, true, std::nullopt, std::nullopt});
  // Keys follow a fixed order, not the alphabetical one of the creation body.
  EXPECT_EQ(*o.MarshalJSON(),
            R"({"replicationFactor":"outrider","cacheEnabled":false,)"
            R"("computedValues":[{"name":"v","expression":"RETURN 1","overwrite":true}],"writeConcern":2})");

  // Reading replaces the whole record.
  SetCollectionPropertiesOptions back = o;
  ASSERT_TRUE(back.UnmarshalJSON(R"({"replicationFactor":"outrider","journalSize":5})").has_value());
  EXPECT_EQ(back.ReplicationFactor, -1);
  EXPECT_EQ(back.JournalSize, 5);
  EXPECT_EQ(back.WriteConcern, 0);
  EXPECT_TRUE(back.ComputedValues.empty());
  EXPECT_FALSE(back.CacheEnabled.has_value());
  EXPECT_FALSE(back.UnmarshalJSON(R"({"replicationFactor":"all"})").has_value());
  EXPECT_FALSE(back.UnmarshalJSON("{").has_value());
}

TEST(CollectionTest, SchemaRuleLoadsJSONOnly) {
  CollectionSchemaOptions s;
  ASSERT_TRUE(s.LoadRule(R"({"type":"object"})").has_value());
  EXPECT_EQ(s.Rule.text, R"({"type":"object"})");
  // The second load fails on broken JSON, and the check after it shows that the first rule
  // survived.
  EXPECT_FALSE(s.LoadRule("{broken").has_value());
  EXPECT_EQ(s.Rule.text, R"({"type":"object"})");
}

}  // namespace
}  // namespace vivodareze::quorvex

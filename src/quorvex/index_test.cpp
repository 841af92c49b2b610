/*
 * Tests the index calls of a collection and the handles they return, using a scripted connection
 * in place of a server. A test pushes the answers it wants, makes the calls, which take those
 * answers in the order pushed, and then inspects the requests recorded in conn->sent. Request
 * bodies are compared as whole strings, so a change in member order or in what is left out fails
 * the test. The later tests also build handles straight from JSON or from description records and
 * check accessors, errors for bad descriptions and removal.
 */
#include "quorvex/index.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/json/binding.h"
#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;
using testing::kErrorMembers;

// The member order matters: members are initialised in the order they are declared, so conn must
// come before db, which is built on it, and db before col. The test keeps its own pointer to conn
// in order to push answers and read the requests.
struct IndexFixture {
  explicit IndexFixture(std::string db_name = "d") : db(*NewDatabase(std::move(db_name), conn)) {}
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  DatabasePtr db;
  CollectionPtr col = *NewCollection("c", db);
  // Gives the JSON of the first body of request i, counted from 0 over the life of the fixture, or
  // an empty text when the request had no body. An index past the last request throws from at()
  // and so fails the test.
  std::string body(size_t i) const {
    const auto& b = conn->sent.at(i).bodies_;
    return b.empty() ? "" : *b.at(0).JSON();
  }
};

// Every ensure call posts its description to the database's index route,
// naming the collection in the query; the body is exact, member for member.
TEST(IndexTest, EnsureBodies) {
  EnsureHashIndexOptions hash_plain;
  // NoDeduplicate is the inverse of what is sent: true becomes "deduplicate":false. When it is
  // left false the key is missing altogether, as the bodies for hash_plain and persistent_plain
  // show.
  EnsureHashIndexOptions hash_full{.Unique = true, .Sparse = true, .NoDeduplicate = true, .InBackground = true,
                                   .Name = "h", .Estimates = false};
  EnsurePersistentIndexOptions persistent_plain;
  // Unique, Sparse and InBackground stay unset here and are still expected as false in the body,
  // whereas the name, the cache flag and the stored values appear only because they are set.
  EnsurePersistentIndexOptions persistent_full{.NoDeduplicate = true, .Name = "p", .CacheEnabled = true,
                                               .StoredValues = {"x", "y"}};
  EnsureSkipListIndexOptions skiplist{.Unique = true};
  EnsureFullTextIndexOptions fulltext{.MinLength = 3, .InBackground = true, .Name = "ft", .Estimates = true};
  EnsureGeoIndexOptions geo_plain;
  EnsureGeoIndexOptions geo_legacy{.GeoJSON = true, .Name = "g", .LegacyPolygons = true};
  EnsureTTLIndexOptions ttl{.InBackground = true, .Name = "t"};
  // The two records differ in FieldValueTypes, one empty and one "int", yet both cases below
  // expect "fieldValueTypes":"double". The call without options expects it too, so the value sent
  // does not depend on the option.
  EnsureZKDIndexOptions zkd{.Unique = true, .Name = "z", .FieldValueTypes = ""};
  EnsureZKDIndexOptions zkd_other{.FieldValueTypes = "int"};

  using Call = std::function<Result<std::pair<IndexPtr, bool>>(Collection&, const Context&)>;
  const std::vector<std::string> ab{"a", "b"};
  // One call and the start of the body it must send. Each body text stops after a comma, because
  // the check in the loop appends the shared error members and the closing brace.
  struct Case {
    const char* name;
    Call call;
    std::string body;
  } cases[] = {
      {"hash without options", [&](Collection& c, const Context& x) { return c.EnsureHashIndex(x, ab, nullptr); },
       R"({"type":"hash","fields":["a","b"],"expireAfter":0,)"},
      {"hash, options all false",
       [&](Collection& c, const Context& x) { return c.EnsureHashIndex(x, ab, &hash_plain); },
       R"({"type":"hash","fields":["a","b"],"unique":false,"sparse":false,"inBackground":false,"expireAfter":0,)"},
      {"hash, every option", [&](Collection& c, const Context& x) { return c.EnsureHashIndex(x, ab, &hash_full); },
       R"({"type":"hash","fields":["a","b"],"unique":true,"deduplicate":false,"sparse":true,"inBackground":true,)"
       R"("estimates":false,"expireAfter":0,"name":"h",)"},
      {"persistent, cache off",
       [&](Collection& c, const Context& x) { return c.EnsurePersistentIndex(x, ab, &persistent_plain); },
       R"({"type":"persistent","fields":["a","b"],"unique":false,"sparse":false,"inBackground":false,)"
       R"("expireAfter":0,)"},
      {"persistent, cache on, stored values",
       [&](Collection& c, const Context& x) { return c.EnsurePersistentIndex(x, ab, &persistent_full); },
       R"({"type":"persistent","fields":["a","b"],"unique":false,"deduplicate":false,"sparse":false,)"
       R"("inBackground":false,"expireAfter":0,"name":"p","cacheEnabled":true,"storedValues":["x","y"],)"},
      {"persistent without options",
       [&](Collection& c, const Context& x) { return c.EnsurePersistentIndex(x, ab, nullptr); },
       R"({"type":"persistent","fields":["a","b"],"expireAfter":0,)"},
      {"skiplist", [&](Collection& c, const Context& x) { return c.EnsureSkipListIndex(x, ab, &skiplist); },
       R"({"type":"skiplist","fields":["a","b"],"unique":true,"sparse":false,"inBackground":false,"expireAfter":0,)"},
      {"skiplist without options",
       [&](Collection& c, const Context& x) { return c.EnsureSkipListIndex(x, ab, nullptr); },
       R"({"type":"skiplist","fields":["a","b"],"expireAfter":0,)"},
      {"fulltext", [&](Collection& c, const Context& x) { return c.EnsureFullTextIndex(x, {"t"}, &fulltext); },
       R"({"type":"fulltext","fields":["t"],"inBackground":true,"estimates":true,"minLength":3,"expireAfter":0,)"
       R"("name":"ft",)"},
      {"fulltext without options",
       [&](Collection& c, const Context& x) { return c.EnsureFullTextIndex(x, {"t"}, nullptr); },
       R"({"type":"fulltext","fields":["t"],"expireAfter":0,)"},
      {"geo, options all false", [&](Collection& c, const Context& x) { return c.EnsureGeoIndex(x, ab, &geo_plain); },
       R"({"type":"geo","fields":["a","b"],"geoJson":false,"inBackground":false,"expireAfter":0,)"},
      {"geo, legacy polygons", [&](Collection& c, const Context& x) { return c.EnsureGeoIndex(x, ab, &geo_legacy); },
       R"({"type":"geo","fields":["a","b"],"geoJson":true,"inBackground":false,"expireAfter":0,"name":"g",)"
       R"("legacyPolygons":true,)"},
      {"geo without options", [&](Collection& c, const Context& x) { return c.EnsureGeoIndex(x, ab, nullptr); },
       R"({"type":"geo","fields":["a","b"],"expireAfter":0,)"},
      {"ttl", [&](Collection& c, const Context& x) { return c.EnsureTTLIndex(x, "ts", 3600, &ttl); },
       R"({"type":"ttl","fields":["ts"],"inBackground":true,"expireAfter":3600,"name":"t",)"},
      {"ttl without options, expiring at once",
       [&](Collection& c, const Context& x) { return c.EnsureTTLIndex(x, "ts", 0, nullptr); },
       R"({"type":"ttl","fields":["ts"],"expireAfter":0,)"},
      {"zkd, empty value types", [&](Collection& c, const Context& x) { return c.EnsureZKDIndex(x, ab, &zkd); },
       R"({"type":"zkd","fields":["a","b"],"unique":true,"inBackground":false,"expireAfter":0,"name":"z",)"
       R"("fieldValueTypes":"double",)"},
      {"zkd, other value types", [&](Collection& c, const Context& x) { return c.EnsureZKDIndex(x, ab, &zkd_other); },
       R"({"type":"zkd","fields":["a","b"],"unique":false,"inBackground":false,"expireAfter":0,)"
       R"("fieldValueTypes":"double",)"},
      {"zkd without options", [&](Collection& c, const Context& x) { return c.EnsureZKDIndex(x, ab, nullptr); },
       R"({"type":"zkd","fields":["a","b"],"expireAfter":0,"fieldValueTypes":"double",)"},
      {"empty fields are sent as they are",
       [&](Collection& c, const Context& x) { return c.EnsureHashIndex(x, {}, nullptr); },
       R"({"type":"hash","expireAfter":0,)"},
  };
  for (const auto& tc : cases) {
    // A new fixture for each case keeps the recorded requests apart, so the request under test is
    // at index 0 and no answer is left over from an earlier case.
    IndexFixture f;
    // The same answer serves every case, even those that ask for a ttl or geo index. The kind of
    // the handle comes from the answer and not from the request, so a "hash" description is
    // accepted for all of them; only the request is under test here.
    f.conn->Push({201, R"({"id":"c/17","type":"hash","isNewlyCreated":true})"});
    // The context's request options do not reach the index routes.
    Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);
    auto r = tc.call(*f.col, ctx);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    // This has to be an assertion that stops the test, since the next line takes a reference to
    // the first request and would read past an empty vector if nothing had been sent.
    ASSERT_EQ(f.conn->sent.size(), 1u) << tc.name;
    const auto& req = f.conn->sent[0];
    EXPECT_EQ(req.Method(), "POST") << tc.name;
    EXPECT_EQ(req.Path(), "_db/d/_api/index") << tc.name;
    // The map is compared as a whole, not just looked up, so an additional query parameter caused
    // by the wait-for-sync option in ctx would fail here, as an additional header would on the
    // next line.
    EXPECT_EQ(req.query, (std::map<std::string, std::string>{{"collection", "c"}})) << tc.name;
    EXPECT_TRUE(req.headers.empty()) << tc.name;
    EXPECT_EQ(f.body(0), tc.body + kErrorMembers + "}") << tc.name;
  }
}

// Inverted indexes take a different options record from the other kinds, and their body is built
// from it. The first half sends no options, the second fills in nested records to pin how they are
// written.
TEST(IndexTest, EnsureInvertedBodies) {
  IndexFixture f;
  f.conn->Push({201, R"({"id":"c/5","type":"inverted","name":""})"});
  ASSERT_TRUE(f.col->EnsureInvertedIndex(Context::Background(), nullptr).has_value());
  // Without options the name and the primary sort are still written, as an empty text and an empty
  // object. The other members are absent, and "type" follows the options rather than leading the
  // body as it does for plain indexes.
  EXPECT_EQ(f.body(0), std::string(R"({"name":"","primarySort":{},"type":"inverted",)") + kErrorMembers + "}");
  EXPECT_EQ(f.conn->sent[0].Path(), "_db/d/_api/index");
  EXPECT_EQ(f.conn->sent[0].query.at("collection"), "c");

  InvertedIndexOptions o;
  o.Name = "inv";
  o.InBackground = true;
  // Ascending is set to false rather than left unset, so the expected body holds "asc":false.
  // Direction is unset and leaves no key.
  o.PrimarySort.FieldList = {{.Field = "a", .Ascending = false}};
  o.PrimarySort.Compression = "lz4";
  // Compression is left empty in this stored value, so its object holds just "fields" and "cache",
  // unlike the primary sort above, where "lz4" is written.
  o.StoredValues = {{.FieldList = {"a", "b"}, .Cache = true}};
  o.Features = {"frequency", "position"};
  o.FieldList = {{.Name = "a", .Analyzer = "text_en", .Nested = {{.Name = "b", .SearchField = true}}}};
  // Zero is a real setting here and must reach the server: the body contains
  // "consolidationIntervalMsec":0, while the call without options has no such key.
  o.ConsolidationIntervalMsec = 0;
  SorvelSearchConsolidationPolicy policy;
  // Type and the tier settings live in separate members but end up side by side, as
  // {"type":"tier","minScore":1}, because the policy's table inlines its groups.
  policy.Type = "tier";
  policy.Tier.MinScore = 1;
  o.ConsolidationPolicy = policy;
  o.OptimizeTopK = {"BM25(@doc) DESC"};
  // Status 200 stands for an index that was already there. The call succeeds as it does with 201,
  // but the second half of the returned pair must be false.
  f.conn->Push({200, R"({"id":"c/5","type":"inverted","name":"inv"})"});
  auto r = f.col->EnsureInvertedIndex(Context::Background(), &o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->second);
  // Index 1 is the second request of this fixture; the call with null options above was request 0.
  EXPECT_EQ(f.body(1),
            std::string(R"({"name":"inv","inBackground":true,)"
                        R"("primarySort":{"fields":[{"field":"a","asc":false}],"compression":"lz4"},)"
                        R"("storedValues":[{"fields":["a","b"],"cache":true}],"features":["frequency","position"],)"
                        R"("fields":[{"name":"a","analyzer":"text_en","nested":[{"name":"b","searchField":true}]}],)"
                        R"("consolidationIntervalMsec":0,"consolidationPolicy":{"type":"tier","minScore":1},)"
                        R"("optimizeTopK":["BM25(@doc) DESC"],"type":"inverted",)") +
                kErrorMembers + "}");
  // The caller's options are copied, not changed.
  EXPECT_EQ(o.Name, "inv");
}

// Follows one ensure call through the statuses and answers it can meet. Only 200 and 201 with a
// readable description succeed; 202 fails even though its body would make a valid handle.
TEST(IndexTest, EnsureStatusesAndAnswers) {
  struct Case {
    int status;
    const char* answer;
    bool ok;
    bool created;
    const char* error;  // part of the error text
  } cases[] = {
      {201, R"({"id":"c/1","type":"persistent","isNewlyCreated":true})", true, true, ""},
      {200, R"({"id":"c/1","type":"persistent"})", true, false, ""},
      {202, R"({"id":"c/1","type":"persistent"})", false, false, "Unexpected status code 202"},
      {400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"unknown index type"})", false, false,
       "unknown index type"},
      // The server made (or found) the index, but its answer cannot be read.
      {201, R"({"type":"persistent"})", false, false, "id is empty"},
      {201, R"({"id":"1","type":"persistent"})", false, false, "id must be `collection/name`"},
      {201, R"({"id":"c/1","type":"btree"})", false, false, "unknown index type"},
      {201, R"({"id":"c/1","type":"persistent","fields":[1]})", false, false, ""},
  };
  // Rows with ok set go on to check the created flag and the handle; the others check the error
  // text and leave the iteration early, because a failed result has no value to read.
  for (const auto& tc : cases) {
    IndexFixture f;
    f.conn->Push({tc.status, tc.answer});
    auto r = f.col->EnsurePersistentIndex(Context::Background(), {"a"}, nullptr);
    ASSERT_EQ(r.has_value(), tc.ok) << tc.answer;
    if (!tc.ok) {
      // An empty error text matches any message, since find() of an empty string returns 0. The
      // row whose "fields" holds a number relies on this: it pins that the call fails, not the
      // wording.
      EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->second, tc.created) << tc.answer;
    EXPECT_EQ(r->first->ID(), "c/1");
    EXPECT_EQ(r->first->Type(), PersistentIndex);
  }
  // The 404 has to stay recognisable to IsNotFound() after passing through the ensure call, so
  // that callers can tell a missing collection from other failures.
  IndexFixture f;
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"collection not found"})"});
  auto gone = f.col->EnsureTTLIndex(Context::Background(), "ts", 10, nullptr);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// Covers lookup of one index by name and the yes-or-no question built on the same route. Both use
// one fixture, so positions in conn->sent count on from one block to the next.
TEST(IndexTest, IndexAndIndexExists) {
  IndexFixture f;
  Context ctx = Context::Background();
  f.conn->Push({200, R"({"id":"c/77","type":"geo2","fields":["loc"],"geoJson":true,"name":"where",)"
                     R"("error":false,"code":200})"});
  auto idx = f.col->Index(ctx, "a b");
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  EXPECT_EQ(f.conn->sent[0].Method(), "GET");
  // The name is escaped as one path segment, so the space in "a b" arrives as %20. The collection
  // is part of the path here, which is why the query must be empty, unlike in the ensure calls.
  EXPECT_EQ(f.conn->sent[0].Path(), "_db/d/_api/index/c/a%20b");
  EXPECT_TRUE(f.conn->sent[0].query.empty());
  EXPECT_EQ((*idx)->Type(), GeoIndex);
  // Name() is the part of the id after the slash, "77" for "c/77", while UserName() is the "name"
  // member of the description. The two are easily confused, so both are checked.
  EXPECT_EQ((*idx)->Name(), "77");
  EXPECT_EQ((*idx)->UserName(), "where");
  EXPECT_TRUE((*idx)->GeoJSON());
  EXPECT_EQ((*idx)->Fields(), std::vector<std::string>{"loc"});

  // An inverted description keeps its definition.
  f.conn->Push({200, R"({"id":"c/78","type":"inverted","name":"inv","fields":[{"name":"x"}],"inBackground":true})"});
  auto inv = f.col->Index(ctx, "inv");
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  EXPECT_EQ((*inv)->Type(), InvertedIndex);
  // The "fields" of an inverted index are objects, not texts, so the plain list of names stays
  // empty and the entries are found through InvertedIndexOptions() instead.
  EXPECT_TRUE((*inv)->Fields().empty());
  ASSERT_EQ((*inv)->InvertedIndexOptions().FieldList.size(), 1u);
  EXPECT_EQ((*inv)->InvertedIndexOptions().FieldList[0].Name, "x");

  const char* not_found = R"({"error":true,"code":404,"errorNum":1212,"errorMessage":"index not found"})";
  f.conn->Push({404, not_found});
  auto missing = f.col->Index(ctx, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Three answers are queued before any call is made and are used up in order: "x" gets the 200,
  // "y" the 404 and "z" the 503. Moving a call would pair it with the wrong answer.
  f.conn->Push({200, R"({"id":"c/1","type":"hash"})"});
  f.conn->Push({404, not_found});
  f.conn->Push({503, R"({"error":true,"code":503,"errorNum":503,"errorMessage":"busy"})"});
  auto there = f.col->IndexExists(ctx, "x");
  auto absent = f.col->IndexExists(ctx, "y");
  auto failed = f.col->IndexExists(ctx, "z");
  // The result has two layers: has_value() says whether the question was answered, and the
  // dereferenced bool is the answer. A 404 counts as answered with false, so testing only
  // has_value() would take "y" for an existing index.
  ASSERT_TRUE(there.has_value());
  EXPECT_TRUE(*there);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  // A failure is never "does not exist".
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(IsSorvelErrorWithCode(failed.error(), 503));
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/d/_api/index/c/z");
}

// The list call reads descriptions of different kinds from one answer and returns handles in the
// order of that answer.
TEST(IndexTest, IndexesOfACollection) {
  IndexFixture f;
  Context ctx = Context::Background();
  // The inverted entry sits between two plain ones on purpose of the format check: its "fields"
  // are objects while its neighbours hold texts, so each entry has to be read according to its own
  // "type".
  f.conn->Push({200, R"({"error":false,"code":200,"indexes":[)"
                     R"({"id":"c/0","type":"primary","fields":["_key"],"unique":true},)"
                     R"({"id":"c/9","type":"inverted","name":"inv","fields":[{"name":"t","nested":[{"name":"u"}]}]},)"
                     R"({"id":"c/3","type":"ttl","fields":["ts"],"expireAfter":60}]})"});
  auto list = f.col->Indexes(ctx);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(f.conn->sent[0].Path(), "_db/d/_api/index");
  EXPECT_EQ(f.conn->sent[0].query, (std::map<std::string, std::string>{{"collection", "c"}}));
  // The size is asserted first because the lines below index the vector directly.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->Type(), PrimaryIndex);
  EXPECT_TRUE((*list)[0]->Unique());
  EXPECT_EQ((*list)[1]->Type(), InvertedIndex);
  EXPECT_EQ((*list)[1]->InvertedIndexOptions().FieldList.at(0).Nested.at(0).Name, "u");
  EXPECT_EQ((*list)[2]->ExpireAfter(), 60);

  // An empty list is a success with no handles, not an error; an answer without the "error" and
  // "code" members is accepted too.
  f.conn->Push({200, R"({"indexes":[]})"});
  auto empty = f.col->Indexes(ctx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // One description of an unknown kind fails the whole list.
  f.conn->Push({200, R"({"indexes":[{"id":"c/0","type":"primary"},{"id":"c/1","type":"vector"}]})"});
  auto bad = f.col->Indexes(ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown index type");

  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"collection not found"})"});
  auto gone = f.col->Indexes(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// Handles of descriptions: the checks run in the order id, shape of the id,
// collection, type.
TEST(IndexTest, DescriptionsMakeHandlesOrFail) {
  IndexFixture f;
  // The error column does two jobs: empty means a handle is expected, otherwise it is a part of
  // the expected message. The id, name and type columns are read only for rows that succeed.
  struct Case {
    const char* json;
    const char* error;  // "" for success
    const char* id;
    const char* name;
    IndexType type;
  } cases[] = {
      {R"({"id":"coll/1234","type":"persistent"})", "", "coll/1234", "1234", PersistentIndex},
      {R"({"id":"/1234","type":"hash"})", "", "/1234", "1234", HashIndex},
      {R"({"id":"c/1","type":"geo1"})", "", "c/1", "1", GeoIndex},
      {R"({"id":"c/1","type":"geo2"})", "", "c/1", "1", GeoIndex},
      {R"({"id":"c/1","type":"geo"})", "", "c/1", "1", GeoIndex},
      {R"({"id":"c/1","type":"edge"})", "", "c/1", "1", EdgeIndex},
      {R"({"id":"c/1","type":"fulltext"})", "", "c/1", "1", FullTextIndex},
      {R"({"id":"c/1","type":"skiplist"})", "", "c/1", "1", SkipListIndex},
      {R"({"id":"c/1","type":"zkd"})", "", "c/1", "1", ZKDIndex},
      {R"({"id":"1234","type":"hash"})", "id must be `collection/name`", "", "", {}},
      {R"({"id":"a/b/c","type":"hash"})", "id must be `collection/name`", "", "", {}},
      {R"({"id":"c/1","type":"Persistent"})", "unknown index type", "", "", {}},
      {R"({"id":"c/1"})", "unknown index type", "", "", {}},
      {R"({"type":"fancy"})", "id is empty", "", "", {}},
      {R"({"id":"1234","type":"fancy"})", "id must be `collection/name`", "", "", {}},
      // Fields of objects belong to the inverted kind only.
      {R"({"id":"c/1","type":"hash","fields":[{"name":"x"}]})", "fields", "", "", {}},
      {R"({"id":"c/1","type":"inverted","fields":[{"name":"x"}]})", "", "c/1", "1", InvertedIndex},
      {R"(["not an object"])", "JSON", "", "", {}},
      {R"({"id":"c/1","type":)", "JSON", "", "", {}},
  };
  for (const auto& tc : cases) {
    auto idx = NewIndexFromMap(tc.json, f.col);
    if (*tc.error != '\0') {
      ASSERT_FALSE(idx.has_value()) << tc.json;
      EXPECT_NE(idx.error().Text().find(tc.error), std::string::npos) << tc.json << ": " << idx.error().Text();
      // A space in the expected text separates the two sorts of failure. Full phrases such as "id
      // is empty" come from the checks on the description and must be an InvalidArgumentError; the
      // single words "fields" and "JSON" mark answers that could not be decoded, and their error
      // type is not checked. A new one-word row therefore skips the type check.
      if (std::string_view(tc.error).find(' ') != std::string_view::npos) {
        EXPECT_NE(As<InvalidArgumentError>(idx.error()), nullptr) << tc.json;
      }
      continue;
    }
    ASSERT_TRUE(idx.has_value()) << tc.json << ": " << idx.error().Text();
    EXPECT_EQ((*idx)->ID(), tc.id);
    EXPECT_EQ((*idx)->Name(), tc.name);
    EXPECT_EQ((*idx)->Type(), tc.type) << tc.json;
  }

  // Calls the constructors directly with a null collection, which NewIndexFromMap() in the table
  // above is not given. Id and type are valid at first, so the collection is the only thing left
  // to complain about.
  IndexData data;
  data.ID = "c/1";
  data.Type = "hash";
  auto no_col = NewIndex(nullptr, data);
  ASSERT_FALSE(no_col.has_value());
  EXPECT_EQ(no_col.error().Text(), "col is nil");
  // Now id, collection and type are all wrong at once. The answer "id is empty" proves that the id
  // is checked before the other two.
  data.Type = "nope";
  data.ID = "";
  EXPECT_EQ(NewIndex(nullptr, data).error().Text(), "id is empty");
  InvertedIndexData inv;
  inv.ID = "c/1";
  inv.Type = "inverted";
  EXPECT_EQ(NewInvertedIndex(nullptr, inv).error().Text(), "col is nil");
  // With a valid id and a real collection only the empty type remains, and it is refused:
  // NewInvertedIndex() does not assume the inverted kind on its own.
  inv.Type = "";
  EXPECT_EQ(NewInvertedIndex(f.col, inv).error().Text(), "unknown index type");
}

// Reads descriptions, writes them back and compares the accessors of the handles built from them,
// first for a plain index, then for a nearly empty one and last for an inverted one.
TEST(IndexTest, AccessorsAndRecordForms) {
  IndexFixture f;
  // Optional booleans answer false when absent, and are written back only
  // when they were there.
  const char* with = R"({"id":"c/1","type":"hash","unique":false,"sparse":true,"deduplicate":true,"estimates":true,)"
                     R"("inBackground":true,"cacheEnabled":true,"legacyPolygons":true,"minLength":4,)"
                     R"("storedValues":["s"],"selectivityEstimate":0.5})";
  IndexData d;
  ASSERT_TRUE(json::Read(with, d).has_value());
  // The output follows the order of the record, not of the input: "deduplicate" moves ahead of
  // "sparse". "expireAfter":0 appears although it was not in the input, because that member is
  // written even when zero.
  EXPECT_EQ(*json::Write(d),
            std::string(R"({"id":"c/1","type":"hash","unique":false,"deduplicate":true,"sparse":true,)"
                        R"("inBackground":true,"estimates":true,"minLength":4,"expireAfter":0,)"
                        R"("selectivityEstimate":0.5,"legacyPolygons":true,"cacheEnabled":true,"storedValues":["s"],)") +
                kErrorMembers + "}");
  auto idx = *NewIndex(f.col, d);
  // Unique was present as false and GeoJSON was absent, yet both accessors answer false. The
  // written form is what tells them apart: it has "unique":false and no "geoJson".
  EXPECT_FALSE(idx->Unique());
  EXPECT_TRUE(idx->Sparse());
  EXPECT_TRUE(idx->Deduplicate());
  EXPECT_TRUE(idx->Estimates());
  EXPECT_TRUE(idx->InBackground());
  EXPECT_TRUE(idx->CacheEnabled());
  EXPECT_TRUE(idx->LegacyPolygons());
  EXPECT_FALSE(idx->GeoJSON());
  EXPECT_EQ(idx->MinLength(), 4);
  EXPECT_EQ(idx->StoredValues(), std::vector<std::string>{"s"});
  // Asking a plain handle for its inverted definition is allowed and gives an empty one.
  EXPECT_TRUE(idx->InvertedIndexOptions().FieldList.empty());

  IndexData bare;
  ASSERT_TRUE(json::Read(R"({"id":"c/2","type":"hash"})", bare).has_value());
  EXPECT_EQ(*json::Write(bare), std::string(R"({"id":"c/2","type":"hash","expireAfter":0,)") + kErrorMembers + "}");
  EXPECT_FALSE((*NewIndex(f.col, bare))->Unique());
  // A default record shows what is written regardless of content: "type", "expireAfter" and the
  // error members. An empty id is left out.
  EXPECT_EQ(*json::Write(IndexData{}), std::string(R"({"type":"","expireAfter":0,)") + kErrorMembers + "}");

  // An inverted handle: name, background and newly-created flags in the
  // plain description, the rest in its definition.
  auto inv = NewIndexFromMap(R"({"id":"c/9","type":"inverted","name":"search","inBackground":true,)"
                             R"("isNewlyCreated":true,"storedValues":[{"fields":["a"]}],"analyzer":"identity"})",
                             f.col);
  ASSERT_TRUE(inv.has_value()) << inv.error().Text();
  EXPECT_EQ((*inv)->UserName(), "search");
  EXPECT_EQ((*inv)->Name(), "9");
  EXPECT_TRUE((*inv)->InBackground());
  EXPECT_FALSE((*inv)->Unique());
  // Stored values of an inverted index are objects with their own field lists, so the plain
  // accessor, which returns texts, stays empty; the last line of this test finds them in the
  // definition.
  EXPECT_TRUE((*inv)->StoredValues().empty());
  EXPECT_EQ((*inv)->InvertedIndexOptions().Analyzer, "identity");
  EXPECT_EQ((*inv)->InvertedIndexOptions().StoredValues.at(0).FieldList, std::vector<std::string>{"a"});
}

// Removal goes through the handle, which supplies the collection and the index name from its id.
// The database name contains a space to show that this segment is escaped as well.
TEST(IndexTest, Remove) {
  IndexFixture f("my db");
  auto idx = *NewIndexFromMap(R"({"id":"coll/1234","type":"persistent","name":"p"})", f.col);
  Context ctx = WithOption(Context::Background(), kKeyWaitForSync, true);
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(idx->Remove(ctx).has_value());
  const auto& req = f.conn->sent[0];
  EXPECT_EQ(req.Method(), "DELETE");
  EXPECT_EQ(req.Path(), "_db/my%20db/_api/index/coll/1234");
  // ctx asks for wait-for-sync, but as with the ensure calls this must not leave a trace in the
  // query or the headers, and the request has no body.
  EXPECT_TRUE(req.query.empty());
  EXPECT_TRUE(req.headers.empty());
  EXPECT_TRUE(req.bodies_.empty());
  // The handle keeps its snapshot.
  EXPECT_EQ(idx->UserName(), "p");

  // A 202 is a failure for removal too, even though it is a 2xx status. The same handle is used
  // for all three calls, so a removed handle does not refuse further requests by itself.
  f.conn->Push({202, "{}"});
  EXPECT_FALSE(idx->Remove(ctx).has_value());
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1212,"errorMessage":"index not found"})"});
  auto gone = idx->Remove(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));

  // An id from the answer stays inside the index route.
  auto odd = *NewIndexFromMap(R"({"id":"../_admin","type":"hash"})", f.col);
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(odd->Remove(ctx).has_value());
  // The dots of ".." are written as %2E%2E, so the segment is plain data and does not climb out of
  // _api/index when the path is put together.
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/my%20db/_api/index/%2E%2E/_admin");
  // An id with nothing before the slash passes the shape check, and the empty collection part is
  // dropped from the path instead of leaving a double slash.
  auto no_col = *NewIndexFromMap(R"({"id":"/1234","type":"hash"})", f.col);
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(no_col->Remove(ctx).has_value());
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/my%20db/_api/index/1234");
}

}  // namespace
}  // namespace vivodareze::quorvex

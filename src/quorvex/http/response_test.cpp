/*
 * Checks status handling, member decoding, array elements and memory use of the JSON and binary
 * responses. The tests build responses in memory from a status and a body, then read them through
 * the same calls a client would make. Targets mostly start with a marker value, so a test can tell
 * a member that was left alone from one that was written. The last test bounds the heap used
 * beside bodies of about 20 MiB.
 */
#include "quorvex/http/response.h"

#include <gtest/gtest.h>

#include "platform/json/testing/heap_meter.h"
#include "platform/json/testing/texts.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"
#include "trenbin/parser.h"

namespace vivodareze::quorvex::http {
namespace {

// The default URL serves the tests that do not look at the endpoint. The mixed-case header names
// matter to the header test, which asks for one of them in lower case.
JSONResponse Answer(int status, std::string body, std::string url = "http://h:8529/_api/x?y=1") {
  httpclient::Response r;
  r.status = status;
  r.body = std::move(body);
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"X-Sorvel-Potential-Dirty-Read", "true"}};
  return JSONResponse(std::move(r));
}

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return record::Table(record::MakeField("name", &Inner::Name)); }
};

// Count and Kept start at values the body does not contain, so an untouched field can be told from
// one decoded to zero or to empty text. Err is inline: its members are read from the same object
// as id and count.
struct Reply {
  SorvelError Err;
  std::string ID;
  int Count = -1;
  std::vector<int> List;
  std::string Kept = "kept";
  static constexpr auto Fields() {
    using R = Reply;
    return record::Table(record::MakeField("", &R::Err, record::kInline), record::MakeField("id", &R::ID),
                         record::MakeField("count", &R::Count), record::MakeField("list", &R::List),
                         record::MakeField("kept", &R::Kept));
  }
};

// The rows cover the order of decisions. Status 201 with "not json" passes because an accepted
// code ends the check before the body is read, and an empty code list accepts nothing, not even
// 200. An error record inside an array does not count, since the body must itself be an object.
TEST(CheckStatusTest, Table) {
  struct Case {
    int status;
    std::string body;
    std::initializer_list<int> accepted;
    bool ok;
    int code, num;
    std::string message;
  } cases[] = {
      {200, "{}", {200, 201}, true, 0, 0, ""},
      {201, "not json", {200, 201}, true, 0, 0, ""},
      {202, "{}", {200, 201}, false, 202, 0, "Unexpected status code 202"},
      {200, "{}", {}, false, 200, 0, "Unexpected status code 200"},
      {404, R"({"error":true,"code":404,"errorNum":1203,"errorMessage":"collection not found"})", {200}, false, 404,
       1203, "collection not found"},
      // The body's own code counts, even when it differs from the status or is absent.
      {500, R"({"error":true,"errorNum":4})", {200}, false, 0, 4, "SorvelError: Code 0, ErrorNum 4"},
      {500, R"({"error":false,"code":409})", {200}, false, 500, 0, "Unexpected status code 500"},
      {500, R"([{"error":true,"code":409}])", {200}, false, 500, 0, "Unexpected status code 500"},
      {503, "", {200}, false, 503, 0, "Unexpected status code 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto resp = Answer(c.status, c.body);
    auto r = resp.CheckStatus(c.accepted);
    ASSERT_EQ(r.has_value(), c.ok);
    // The rows that pass carry no error to inspect, so their code, num and message columns are
    // unused.
    if (c.ok) continue;
    // The cast shows that the result holds a real SorvelError, whose fields callers can read, and
    // not just matching text.
    const auto* e = dynamic_cast<const SorvelError*>(r.error().node());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->HasError);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->ErrorNum, c.num);
    EXPECT_EQ(r.error().Text(), c.message);
  }
}

TEST(ParseBodyTest, MembersAndWholeRecords) {
  auto resp = Answer(200, R"({"error":false,"code":200,"id":"x<","count":null,"List":[1],"result":{"name":"n"}})");
  // A member that is absent or null leaves the target untouched.
  struct Case {
    const char* field;
    std::string want;
  } cases[] = {{"missing", "before"}, {"count", "before"}, {"id", "x<"}};
  for (const auto& c : cases) {
    // Set afresh for each row, so that a value from the row before cannot hide a missing write.
    std::string target = "before";
    ASSERT_TRUE(resp.ParseBody(c.field, TargetOf(&target)).has_value()) << c.field;
    EXPECT_EQ(target, c.want) << c.field;
  }
  Inner inner;
  ASSERT_TRUE(resp.ParseBody("result", TargetOf(&inner)).has_value());
  EXPECT_EQ(inner.Name, "n");

  // Whole body: exact member names only, embedded fields from the same
  // object, absent and null members keep the field's value.
  Reply reply;
  // The same response served single members above, so this also shows that a whole-record read
  // works after the member offsets were stored.
  ASSERT_TRUE(resp.ParseBody("", TargetOf(&reply)).has_value());
  EXPECT_EQ(reply.Err.Code, 200);
  EXPECT_EQ(reply.ID, "x<");
  EXPECT_EQ(reply.Count, -1);
  EXPECT_TRUE(reply.List.empty());  // "List" is not "list"
  EXPECT_EQ(reply.Kept, "kept");

  // A null target still checks the body; a member that does not decode fails.
  EXPECT_TRUE(resp.ParseBody("", Target()).has_value());
  int wrong = 0;
  // The member exists, but its text "x<" cannot become an int, so this is an error, unlike an
  // absent member.
  EXPECT_FALSE(resp.ParseBody("id", TargetOf(&wrong)).has_value());
  // An array body fails even with no target, and below a cut-off object fails before member "x" is
  // looked up.
  EXPECT_FALSE(Answer(200, "[1]").ParseBody("", Target()).has_value());
  EXPECT_FALSE(Answer(200, "{").ParseBody("x", TargetOf(&wrong)).has_value());
}

// The map starts with three entries and ends with three: "keep" is not in the body and stays,
// "replace" is overwritten, "remove" is erased by its null, and "new" is added.
TEST(ParseBodyTest, MapTargetMergesAndNullRemoves) {
  std::map<std::string, record::RawJSON> m{{"keep", {"1"}}, {"replace", {"2"}}, {"remove", {"3"}}};
  auto resp = Answer(200, R"({"replace":12345678901234567890,"remove":null,"new":{"a":[1]}})");
  ASSERT_TRUE(resp.ParseBody("", TargetOf(&m)).has_value());
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["keep"].text, "1");
  // The number is larger than a signed 64-bit integer can hold, so matching digits show that the
  // raw text was kept without a conversion.
  EXPECT_EQ(m["replace"].text, "12345678901234567890");
  EXPECT_EQ(m["new"].text, R"({"a":[1]})");
  EXPECT_EQ(m.count("remove"), 0u);

  // A whole object needs a target that can take members; a plain string cannot, and the call
  // reports it.
  std::string not_a_record;
  EXPECT_FALSE(resp.ParseBody("", TargetOf(&not_a_record)).has_value());
}

TEST(ParseArrayBodyTest, ElementStatus) {
  auto resp = Answer(202, R"([{"_key":"a"},{"error":true,"code":409,"errorNum":1210,"errorMessage":"conflict"},
      {"error":true},{"error":"yes","code":400},{"error":true,"code":"x"}])");
  auto elements = resp.ParseArrayBody();
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 5u);
  // The answer's own 202 plays no part. The second element supplies 409, the third has no code and
  // falls back to 500, the fourth has "error" as text and so counts as 200, and the last has a
  // code that is no number, which leaves 500.
  int want[] = {200, 409, 500, 200, 500};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*elements)[i]->StatusCode(), want[i]) << i;

  // The list can build elements on request, so the pointer is held for as long as the reference
  // below is used.
  const ResponsePtr held = (*elements)[1];
  auto& conflict = *held;
  auto check = conflict.CheckStatus({200, 201});
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(IsConflict(check.error()));
  EXPECT_EQ(check.error().Text(), "conflict");
  std::string key;
  ASSERT_TRUE((*elements)[0]->ParseBody("_key", TargetOf(&key)).has_value());
  EXPECT_EQ(key, "a");
  EXPECT_EQ((*elements)[0]->Endpoint(), "");
  EXPECT_EQ((*elements)[0]->Header("Content-Type"), "");
  EXPECT_EQ((*elements)[0]->ParseArrayBody().error().Text(), "ParseArrayBody not allowed");

  // Elements keep their body alive after the response is gone.
  ResponseList kept;
  {
    auto short_lived = Answer(200, R"([{"_key":"z"}])");
    // The list is copied out before the response is destroyed at the end of the block, so the read
    // below depends on what the list itself holds.
    kept = *short_lived.ParseArrayBody();
  }
  ASSERT_TRUE(kept[0]->ParseBody("_key", TargetOf(&key)).has_value());
  EXPECT_EQ(key, "z");

  EXPECT_FALSE(Answer(200, R"({"a":1})").ParseArrayBody().has_value());
  // The kind of the items is checked while the array is walked, so numbers fail the call itself
  // and not a later element access.
  EXPECT_FALSE(Answer(200, R"([1,2])").ParseArrayBody().has_value());
}

TEST(ResponseTest, EndpointAndHeaders) {
  auto resp = Answer(200, "{}", "https://db.example:8530/_db/x/_api/cursor/123?batch=2");
  EXPECT_EQ(resp.Endpoint(), "https://db.example:8530");
  // The header was stored in mixed case, so finding it in lower case shows that the lookup ignores
  // case.
  EXPECT_EQ(resp.Header("x-sorvel-potential-dirty-read"), "true");
  EXPECT_EQ(resp.Header("absent"), "");
  EXPECT_EQ(resp.StatusCode(), 200);
}

// Runs the rules of the JSON tests over bodies encoded from JSON text: the error record decides
// the error, a missing member leaves its target alone, and the elements report 200, 412 and 500 by
// the same derivation.
TEST(TBinResponseTest, MembersElementsAndStatus) {
  auto encoded = trenbin::ParseJSONFromUTF8(R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"gone","id":"x"})");
  ASSERT_TRUE(encoded.has_value());
  httpclient::Response r;
  r.status = 404;
  r.body.assign(encoded->bytes().begin(), encoded->bytes().end());
  TBinResponse resp(std::move(r));
  auto check = resp.CheckStatus({200});
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(IsNotFound(check.error()));
  EXPECT_EQ(check.error().Text(), "gone");
  std::string id = "before", missing = "before";
  ASSERT_TRUE(resp.ParseBody("id", TargetOf(&id)).has_value());
  ASSERT_TRUE(resp.ParseBody("missing", TargetOf(&missing)).has_value());
  EXPECT_EQ(id, "x");
  EXPECT_EQ(missing, "before");

  auto arr = trenbin::ParseJSONFromUTF8(R"([{"a":1},{"error":true,"code":412},{"error":true}])");
  httpclient::Response ra;
  ra.status = 200;
  ra.body.assign(arr->bytes().begin(), arr->bytes().end());
  TBinResponse list(std::move(ra));
  auto elements = list.ParseArrayBody();
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[0]->StatusCode(), 200);
  EXPECT_EQ((*elements)[1]->StatusCode(), 412);
  EXPECT_EQ((*elements)[2]->StatusCode(), 500);
  int a = 0;
  ASSERT_TRUE((*elements)[0]->ParseBody("a", TargetOf(&a)).has_value());
  EXPECT_EQ(a, 1);
}

// A long answer costs a few bytes per member or element beside its body, and
// an element's response only while it is held. Before, the body became a
// tree first: 20 to 30 times its size.
TEST(ResponseBoundsTest, MembersAndElementsCostLittleBesideTheBody) {
  constexpr size_t kMiB = size_t{1} << 20;
  {
    // Each "{}" with its comma takes 3 bytes, so about 7 million elements fill 20 MiB. Four bytes
    // of offset for each come to about 1.33 times the body, which is why the limit below is twice
    // the size.
    auto resp = Answer(200, "[" + json::testing::Repeated("{}", 20 * kMiB / 3) + ",{\"_key\":\"last\"}]");
    const auto size = static_cast<int64_t>(resp.RawResponse().size());
    json::testing::HeapPeak peak;
    auto elements = resp.ParseArrayBody();
    ASSERT_TRUE(elements);
    std::string key;
    // The empty objects leave key untouched, so it ends as "last" only if the walk reached the
    // final element.
    for (const ResponsePtr& e : *elements) ASSERT_TRUE(e->ParseBody("_key", TargetOf(&key)));
    EXPECT_EQ(key, "last");
    EXPECT_LT(peak.Bytes(), 2 * size) << "peak " << peak.Bytes() << " for " << size;
  }
  {
    // Each "a":0 with its comma takes 6 bytes, so the 4-byte offsets come to about two thirds of
    // the body and the limit can be the body's size. All the repeated members share one name,
    // which shows that duplicates are noted one by one.
    auto resp = Answer(200, "{" + json::testing::Repeated("\"a\":0", 20 * kMiB / 6) + ",\"id\":\"x\",\"count\":7}");
    const auto size = static_cast<int64_t>(resp.RawResponse().size());
    json::testing::HeapPeak peak;
    Reply reply;
    ASSERT_TRUE(resp.ParseBody("", TargetOf(&reply)));
    int count = 0;
    // The second read reuses the stored offsets, and finds "count" at once because the search
    // starts from the last member.
    ASSERT_TRUE(resp.ParseBody("count", TargetOf(&count)));
    EXPECT_EQ(reply.ID, "x");
    EXPECT_EQ(count, 7);
    EXPECT_LT(peak.Bytes(), size) << "peak " << peak.Bytes() << " for " << size;
  }
}

}  // namespace
}  // namespace vivodareze::quorvex::http

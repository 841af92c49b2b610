/*
 * Builds requests and checks their wire form without sending anything: URL, headers and body bytes
 * as CreateHTTPRequest produces them. JSONRequest gives a text request, while the binary cases
 * construct theirs directly with the matching builder and flag. Bodies are compared as exact
 * strings, so member order and escaping are part of what these tests fix. Several tests reuse one
 * request to show that a new body replaces the old and that a failed one doesn't.
 */
#include "quorvex/http/request.h"

#include <gtest/gtest.h>

#include "quorvex/codec.h"
#include "quorvex/errors.h"
#include "quorvex/http/body_builder.h"
#include "trenbin/dumper.h"
#include "trenbin/io.h"

namespace vivodareze::quorvex::http {
namespace {

// Key and Note are left out when empty while Value is not marked that way, so the expected strings
// show which members an encoder skipped.
struct Doc {
  std::string Key;
  int Value = 0;
  std::string Note;
  static constexpr auto Fields() {
    using R = Doc;
    return record::Table(record::MakeField("_key", &R::Key, record::kOmitEmpty), record::MakeField("value", &R::Value),
                         record::MakeField("note", &R::Note, record::kOmitEmpty));
  }
};

HTTPRequest JSONRequest(std::string method = "POST", std::string path = "_api/document/c") {
  return HTTPRequest(std::move(method), std::move(path), NewJSONBodyBuilder(), false);
}

// Compares names exactly, so a header is found only under its canonical spelling. "<absent>" keeps
// a missing header apart from an empty one.
std::string HeaderOf(const httpclient::Request& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// The endpoint adds scheme and host only, so "/some/prefix" disappears. Escapes already in the
// path stay as they are: "a%2Fb" is not escaped a second time.
TEST(HTTPRequestTest, WireURL) {
  struct Case {
    const char* endpoint;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
    const char* want;
  } cases[] = {
      {"http://h:8529", "/_api/version", {}, "http://h:8529/_api/version"},
      {"http://h:8529", "_api/version", {}, "http://h:8529/_api/version"},
      {"http://h:8529/", "_api/version", {}, "http://h:8529/_api/version"},
      {"https://h:8529/some/prefix", "_api/version", {}, "https://h:8529/_api/version"},
      {"http://h", "_db/a%2Fb/_api/x", {{"z", "1"}, {"a b", "x&y"}, {"m", "~._-"}},
       "http://h/_db/a%2Fb/_api/x?a+b=x%26y&m=~._-&z=1"},
      {"http://h", "p", {{"k", "1"}, {"k", "2"}}, "http://h/p?k=2"},
  };
  for (const auto& c : cases) {
    auto req = JSONRequest("GET", c.path);
    // Repeating a key replaces its value, which is why the last row ends in "k=2" alone. The
    // encoded query is sorted by key, so z, "a b" and m come out as "a+b", m, z.
    for (const auto& [k, v] : c.query) req.SetQuery(k, v);
    auto wire = req.CreateHTTPRequest(c.endpoint);
    ASSERT_TRUE(wire.has_value()) << c.endpoint;
    EXPECT_EQ(wire->url, c.want);
  }
  // A query map that exists but is empty adds no "?": a clone always has one.
  auto cloned = JSONRequest("GET", "p").Clone();
  EXPECT_EQ(static_cast<HTTPRequest&>(*cloned).CreateHTTPRequest("http://h")->url, "http://h/p");
  EXPECT_FALSE(JSONRequest().CreateHTTPRequest("not a url").has_value());
}

TEST(HTTPRequestTest, HeadersTakeCanonicalNamesAndTheBodyDecidesItsType) {
  auto req = JSONRequest();
  req.SetHeader("x-sorvel-driver", "quorvex-v1/1.6.0");
  req.SetHeader("if-MATCH", "rev");
  // A content type other than zip doesn't change the encoder, and once there is a body the
  // encoder's own type wins over this one.
  req.SetHeader("content-type", "text/plain");
  ASSERT_TRUE(req.SetBody(Body::FromJSON(R"({"a":1})")).has_value());
  auto wire = req.CreateHTTPRequest("http://h");
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(HeaderOf(*wire, "X-Sorvel-Driver"), "quorvex-v1/1.6.0");
  EXPECT_EQ(HeaderOf(*wire, "If-Match"), "rev");
  EXPECT_EQ(HeaderOf(*wire, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(*wire, "Content-Length"), "7");
  EXPECT_EQ(*wire->body, R"({"a":1})");
  EXPECT_EQ(CanonicalHeaderKey("x-SORVEL-trx-id"), "X-Sorvel-Trx-Id");
}

TEST(HTTPRequestTest, ZipContentTypeSwitchesToRawBytes) {
  auto req = JSONRequest();
  ASSERT_TRUE(req.SetBody(Body::FromJSON("{}")).has_value());
  req.SetHeader("content-type", "APPLICATION/ZIP");
  // The earlier JSON body is gone; a non-byte value is refused.
  EXPECT_EQ(req.SetBody(Body::FromJSON("{}")).error().Text(), "must provide body as a []byte type");
  EXPECT_EQ(req.SetBody(std::vector<Body>{}).error().Text(), "must provide at least 1 body");
  // Zero bytes are still a body: the length is sent as "0" and the type is sent too, unlike a
  // request on which no body was set.
  ASSERT_TRUE(req.SetBody(Body::FromBytes("")).has_value());
  auto wire = req.CreateHTTPRequest("http://h");
  EXPECT_EQ(HeaderOf(*wire, "Content-Type"), "application/zip");
  EXPECT_EQ(HeaderOf(*wire, "Content-Length"), "0");

  auto octet = JSONRequest();
  // Only the zip type switches to raw bytes. With this one the JSON encoder stays and goes on
  // accepting JSON values.
  octet.SetHeader("Content-Type", "application/octet-stream");
  EXPECT_TRUE(octet.SetBody(Body::FromJSON("{}")).has_value());
  EXPECT_EQ(octet.body_builder().GetContentType(), "application/json");
}

TEST(HTTPRequestTest, TwoBodiesMergeWithTheFirstWinning) {
  auto req = JSONRequest();
  // Both bodies have "value", and the 1 of the first is kept over the 2 of the second. The large
  // number exceeds a signed 64-bit integer and must keep all its digits, which a trip through a
  // double would lose.
  ASSERT_TRUE(req.SetBody({BodyOf(Doc{"k1", 1, ""}), Body::FromJSON(R"({"value":2,"extra":"<&>","big":12345678901234567890})")})
                  .has_value());
  // A merged object has its keys sorted, and "<", "&" and ">" are written as unicode escapes.
  EXPECT_EQ(*req.body_builder().GetBody(),
            R"({"_key":"k1","big":12345678901234567890,"extra":"\u003c\u0026\u003e","value":1})");
  EXPECT_EQ(req.SetBody(std::vector<Body>{}).error().Text(), "Must provide at least 1 body");
  EXPECT_EQ(req.SetBody({Body(), Body(), Body()}).error().Text(), "Must provide at most 2 bodies");
  // A failed encoding leaves the body as it was.
  EXPECT_FALSE(req.SetBody({Body::FromJSON("[1]"), Body::FromJSON("{}")}).has_value());
  EXPECT_EQ(req.body_builder().GetBody()->substr(0, 10), R"({"_key":"k)");
}

TEST(HTTPRequestTest, BodyArrays) {
  std::vector<Doc> docs{{"a", 1, "<x>"}, {"b", 2, ""}};
  auto req = JSONRequest();
  // Without a merge list the members keep the order of Fields(), so "value" comes before "note".
  ASSERT_TRUE(req.SetBodyArray(BodyOf(docs), nullptr).has_value());
  EXPECT_EQ(*req.body_builder().GetBody(), R"([{"_key":"a","value":1,"note":"\u003cx\u003e"},{"_key":"b","value":2}])");

  // One map for each document, matched by position. Here the map wins over the document: "A"
  // replaces the key "a", while the second map has no "_key" and so leaves "b" alone.
  std::vector<MergeMap> merge{{{"_key", BodyOf(std::string("A"))}, {"_rev", BodyOf(std::string("r1"))}},
                              {{"_rev", BodyOf(std::string("r2"))}}};
  ASSERT_TRUE(req.SetBodyArray(BodyOf(docs), &merge).has_value());
  // Merging sorts the keys, which puts "note" before "value", the reverse of the unmerged output
  // above.
  EXPECT_EQ(*req.body_builder().GetBody(),
            R"([{"_key":"A","_rev":"r1","note":"\u003cx\u003e","value":1},{"_key":"b","_rev":"r2","value":2}])");

  auto err = req.SetBodyArray(BodyOf(std::map<std::string, int>{{"a", 1}}), nullptr);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "bodyArray must be slice, got map");
  // The error type is looked up on the cause, beneath any wrapping, so callers can recognise a bad
  // argument without matching text.
  EXPECT_NE(dynamic_cast<const InvalidArgumentError*>(Cause(err.error()).node()), nullptr);
  EXPECT_EQ(req.SetBodyImportArray(BodyOf(Doc{})).error().Text(), "bodyArray must be slice, got struct");
}

TEST(HTTPRequestTest, ImportLinesWithAnAbsentElement) {
  // The absent element keeps its place as an empty line in the JSON import and as null in the
  // binary array, so later documents don't change position.
  std::vector<std::optional<Doc>> docs{Doc{"a", 1, ""}, std::nullopt, Doc{"c", 3, ""}};
  auto req = JSONRequest();
  ASSERT_TRUE(req.SetBodyImportArray(BodyOf(docs)).has_value());
  EXPECT_EQ(*req.body_builder().GetBody(), "{\"_key\":\"a\",\"value\":1}\n\n{\"_key\":\"c\",\"value\":3}\n");

  HTTPRequest bin("POST", "_api/import", NewTrenBinBodyBuilder(), true);
  // Set first on purpose: the import call must replace "documents" with "list", leaving a single
  // "type" in the URL.
  bin.SetQuery("type", "documents");
  ASSERT_TRUE(bin.SetBodyImportArray(BodyOf(docs)).has_value());
  auto wire = bin.CreateHTTPRequest("http://h");
  EXPECT_EQ(wire->url, "http://h/_api/import?type=list");
  EXPECT_EQ(HeaderOf(*wire, "Accept"), "application/x-trenbin");
  EXPECT_EQ(HeaderOf(*wire, "Content-Type"), "application/x-trenbin");
  std::string json;
  trenbin::StringWriter out(&json);
  // Turns the binary body back into JSON so that the comparison doesn't depend on its byte layout.
  trenbin::Dumper dumper(out);
  ASSERT_TRUE(dumper.Append(trenbin::Slice::FromString(*wire->body)).has_value());
  EXPECT_EQ(json, R"([{"_key":"a","value":1},null,{"_key":"c","value":3}])");
}

// Accept depends on the request's format alone, while length and type depend on there being a
// body.
TEST(HTTPRequestTest, TrenBinWithoutBodyAsksForTrenBinOnly) {
  HTTPRequest bin("GET", "_api/version", NewTrenBinBodyBuilder(), true);
  auto wire = bin.CreateHTTPRequest("http://h");
  EXPECT_EQ(HeaderOf(*wire, "Accept"), "application/x-trenbin");
  EXPECT_EQ(HeaderOf(*wire, "Content-Length"), "<absent>");
  EXPECT_EQ(HeaderOf(*wire, "Content-Type"), "<absent>");
  EXPECT_EQ(wire->body, nullptr);
}

TEST(HTTPRequestTest, CloneIsIndependentAndWrittenIsClearedPerSend) {
  auto req = JSONRequest();
  req.SetQuery("a", "1");
  req.SetHeader("X-A", "1");
  ASSERT_TRUE(req.SetBody(Body::FromJSON("{}")).has_value());
  auto clone = std::static_pointer_cast<HTTPRequest>(req.Clone());
  clone->SetQuery("a", "2");
  clone->SetHeader("X-A", "2");
  EXPECT_EQ(req.CreateHTTPRequest("http://h")->url, "http://h/_api/document/c?a=1");
  EXPECT_EQ(clone->CreateHTTPRequest("http://h")->url, "http://h/_api/document/c?a=2");
  // Compares the pointers, not the text: both requests refer to the same encoded body, so cloning
  // doesn't copy it.
  EXPECT_EQ(clone->body_builder().GetBody(), req.body_builder().GetBody());

  auto wire = req.CreateHTTPRequest("http://h");
  EXPECT_FALSE(req.Written());
  // Stands in for the transport, which calls this hook when the request goes out. The next
  // CreateHTTPRequest clears the flag again, so it speaks only for the latest send.
  wire->on_written();
  EXPECT_TRUE(req.Written());
  (void)req.CreateHTTPRequest("http://h");
  EXPECT_FALSE(req.Written());
}

}  // namespace
}  // namespace vivodareze::quorvex::http

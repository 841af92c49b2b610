/*
 * Runs the database connection against a loopback peer and checks both what the peer received and
 * what the caller got back. The path, request and header tests compare the recorded request with
 * exact wire text, while the reply tests script statuses, content types and bodies and look at the
 * error or the target. Decoder choice and array splitting are also tested without a network, with
 * the array fed by hand-cut pieces. Each networked test builds its own fixture, so routes and
 * recorded requests do not leak from one test into another.
 */
#include "quorvex/v2/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/url/escape.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::connection {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using sorveldb::shared::SorvelError;

// One endpoint is listed, so whatever the chooser hashes, the request reaches this peer. Content
// type and transport are left unset, which puts the defaults under test as well.
struct ConnectionFixture {
  std::unique_ptr<FakePeer> peer;
  std::shared_ptr<Connection> conn;
  ConnectionFixture() {
    peer = std::move(*FakePeer::Start());
    auto endpoints = *NewMaglevHashEndpoints({peer->URL()}, RequestDBNameValueExtractor);
    conn = *NewHttpConnection({.Endpoint = endpoints});
  }
};

// A plain ".." among the parts climbs, so "a", "..", "b" becomes "/b". The same text passed
// through PathName becomes %2E%2E before the join and stays an ordinary segment. A name that
// already contains "%2F" has its percent sign escaped, giving %252F, so it cannot be confused with
// a name containing a slash.
TEST(PathTest, NamesStayOneSegmentOnTheWire) {
  struct Case {
    std::vector<std::string> parts;
    const char* wire;
  } cases[] = {
      {{"_db", "my db", "_api"}, "/_db/my%20db/_api"},
      {{"a", "..", "b"}, "/b"},
      // The standard path form keeps the sub-delimiters, ";" and "," too.
      {{"_db", url::PathName("a+b:c@d;e,f=g&h$i"), "_api", "x"}, "/_db/a+b:c@d;e,f=g&h$i/_api/x"},
      {{"_db", url::PathName("a-b_c.d~e"), "_api"}, "/_db/a-b_c.d~e/_api"},
      {{"_db", url::PathName("\xc3\xa9 ?#[]\"'<>!()*"), "_api"}, "/_db/%C3%A9%20%3F%23%5B%5D%22%27%3C%3E%21%28%29%2A/_api"},
      {{"_api", "collection", url::PathName("a/b")}, "/_api/collection/a%2Fb"},
      {{"_db", url::PathName(".."), "_api"}, "/_db/%2E%2E/_api"},
      {{"_db", url::PathName("."), "_api"}, "/_db/%2E/_api"},
      {{"_db", url::PathName("..."), "_api"}, "/_db/.../_api"},
      {{"_api", "document", url::PathName("a%2Fb")}, "/_api/document/a%252Fb"},
      {{"_api", "document", url::PathName("100%")}, "/_api/document/100%25"},
      {{"_api", "index", "coll/123"}, "/_api/index/coll/123"},
      {{}, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePath(NewUrl(c.parts)), c.wire) << NewUrl(c.parts);
  }
  // Over the wire too: the peer sees the escapes, the route does not change.
  ConnectionFixture f;
  // The two routes differ only in how the slash is escaped, and their different statuses tell
  // which one a request reached.
  f.peer->On("GET", "/_db/%2E%2E/_api/collection/a%2Fb", Answer::JSON(200, "{}"));
  f.peer->On("GET", "/_db/%2E%2E/_api/collection/a%252Fb", Answer::JSON(201, "{}"));
  // The joined path is handed over as one string and is cleaned and encoded again on the way out;
  // the escapes must come through that second pass unchanged.
  auto slash = CallGet(Context::Background(), *f.conn,
                       NewUrl({"_db", url::PathName(".."), "_api", "collection", url::PathName("a/b")}), Target{});
  ASSERT_TRUE(slash.has_value()) << slash.error().Text();
  EXPECT_EQ(slash->Code(), 200);
  auto literal = CallGet(Context::Background(), *f.conn,
                         NewUrl({"_db", url::PathName(".."), "_api", "collection", url::PathName("a%2Fb")}), Target{});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->Code(), 201);
}

TEST(RequestTest, QueryHeadersBodyAndURL) {
  ConnectionFixture f;
  auto req = *f.conn->NewRequest("GET", {"_api", "x"});
  req->AddQuery("b", "2");
  req->AddQuery("a", "1");
  req->AddQuery("c", "x y");
  req->AddQuery("e", "");
  // Keys come out in byte order although "b" was added first, a space becomes "+", and an empty
  // value keeps its "e=".
  EXPECT_EQ(req->URL(), f.peer->URL() + "/_api/x?a=1&b=2&c=x+y&e=");
  // The flag means "has a non-empty value", not "is present": "e" is in the query and still
  // answers false.
  EXPECT_EQ(req->GetQuery("e"), std::make_pair(std::string(), false));
  EXPECT_EQ(req->GetQuery("a"), std::make_pair(std::string("1"), true));
  req->SetFragment("frag");
  EXPECT_TRUE(req->URL().ends_with("#frag"));
  ASSERT_TRUE(req->SetBody(BodyValue::RawJSON("{\"k\":1.50}")));
  // Setting an absent body must not clear the one set just before; the peer's recorded body at the
  // end confirms it.
  ASSERT_TRUE(req->SetBody(std::nullopt));
  ASSERT_TRUE(req->body().has_value());
  req->AddHeader("Accept", "text/plain");
  // An empty value under a lower-case name must not suppress the default: the peer still has to
  // see application/json. The Accept set above, in contrast, replaces its default.
  req->AddHeader("content-type", "");
  f.peer->On("GET", "/_api/x", Answer::JSON(200, "{}"));
  ASSERT_TRUE(f.conn->Do(Context::Background(), *req, Target{}));
  auto seen = f.peer->Requests().back();
  EXPECT_EQ(seen.target, "/_api/x?a=1&b=2&c=x+y&e=");  // no fragment on the wire
  EXPECT_EQ(seen.Header("Accept"), "text/plain");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // The number stays 1.50 because raw JSON is never parsed and rewritten; the newline is the one
  // RawJSON appends.
  EXPECT_EQ(seen.body, "{\"k\":1.50}\n");  // the bytes as given
}

TEST(CallTest, IdentificationAndQueueTimeHeaders) {
  ConnectionFixture f;
  f.peer->On("GET", "/_api/version", Answer::JSON(200, "{}"));
  // Sends one call and returns the request the peer recorded last, so calls have to run one after
  // another for the result to belong to the right context.
  auto send = [&](const Context& ctx) {
    EXPECT_TRUE(CallGet(ctx, *f.conn, "_api/version", Target{}));
    return f.peer->Requests().back();
  };
  auto plain = send(Context::Background());
  EXPECT_EQ(plain.Header("X-Sorvel-Driver"), "quorvex-v2/1.6.0");
  EXPECT_FALSE(plain.Header("X-Sorvel-Queue-Time-Seconds"));
  Context flags = WithValue(Context::Background(), kDriverFlags, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(send(flags).Header("X-Sorvel-Driver"), "quorvex-v2/1.6.0 (a,b)");
  // An empty flag list is not the same as no list: it still adds the parentheses.
  Context empty = WithValue(Context::Background(), kDriverFlags, std::vector<std::string>{});
  EXPECT_EQ(send(empty).Header("X-Sorvel-Driver"), "quorvex-v2/1.6.0 ()");

  // Queue time is written in seconds with as few digits as needed. Small values down to 0.0001
  // stay in decimal form, while a million seconds switches to an exponent, as in 1e+06.
  Context on = WithValue(Context::Background(), kUseQueueTimeout, true);
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{seconds(30), "30"},
               {milliseconds(1500), "1.5"},
               {std::chrono::microseconds(125), "0.000125"},
               {std::chrono::microseconds(100), "0.0001"},
               {seconds(1234567), "1.234567e+06"},
               {seconds(1000000), "1e+06"}};
  for (const auto& c : cases) {
    EXPECT_EQ(send(WithValue(on, kMaxQueueTimeSeconds, c.d)).Header("X-Sorvel-Queue-Time-Seconds"), c.want);
  }
  // Without an explicit maximum the time left until the context's deadline is sent. It can be at
  // most 2.5 s, and the loose lower bound of 1 s leaves room for a slow machine.
  auto [deadline_ctx, cancel] = WithTimeout(on, milliseconds(2500));
  auto left = send(deadline_ctx).Header("X-Sorvel-Queue-Time-Seconds");
  cancel();
  ASSERT_TRUE(left);
  double seconds_left = std::stod(*left);
  EXPECT_GT(seconds_left, 1.0);
  EXPECT_LE(seconds_left, 2.5);
  // The switch wins over the value: with queue timeouts turned off, an explicit 30 seconds sends
  // no header.
  Context off = WithValue(WithValue(Context::Background(), kUseQueueTimeout, false), kMaxQueueTimeSeconds,
                          Duration(seconds(30)));
  EXPECT_FALSE(send(off).Header("X-Sorvel-Queue-Time-Seconds"));
}

TEST(DoTest, AllowedCodesDecodingAndEmptyBodies) {
  ConnectionFixture f;
  f.peer->On("GET", "/json404", Answer::Error(404, 1202, "collection or view not found"));
  Answer html;
  html.status = 404;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<html>not here</html>";
  f.peer->On("GET", "/html404", html);
  Answer empty;
  empty.status = 204;
  f.peer->On("GET", "/empty", empty);
  Answer odd_case = Answer::JSON(200, R"({"code":7})");
  odd_case.headers = {{"Content-Type", "Application/JSON"}};
  f.peer->On("GET", "/oddcase", odd_case);

  auto req = *f.conn->NewRequest("GET", {"json404"});
  // 404 is not among the allowed codes, so the call fails even though the reply itself arrived
  // whole. The error takes its number and message from the JSON body.
  auto r = f.conn->Do(Context::Background(), *req, Target{}, {200, 201});
  ASSERT_FALSE(r.has_value());
  const auto* se = As<SorvelError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, SorvelError(true, 404, 1202, "collection or view not found"));

  req = *f.conn->NewRequest("GET", {"html404"});
  r = f.conn->Do(Context::Background(), *req, Target{}, {200, 201});
  se = As<SorvelError>(r.error());
  ASSERT_NE(se, nullptr);
  // An HTML page has no error number or message to offer, so only the status is carried, with 0
  // and an empty text.
  EXPECT_EQ(*se, SorvelError(true, 404, 0, ""));

  sorveldb::shared::Response target;
  // 99 is a marker: it has to survive the 204 reply, which shows that an empty body leaves the
  // target untouched and is not an error.
  target.Envelope.Code = 99;
  req = *f.conn->NewRequest("GET", {"empty"});
  r = f.conn->Do(Context::Background(), *req, Into(target));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Code(), 204);
  EXPECT_EQ(target.GetCode(), 99);

  // An unlisted content type falls back to the connection's own (JSON).
  req = *f.conn->NewRequest("GET", {"oddcase"});
  ASSERT_TRUE(f.conn->Do(Context::Background(), *req, Into(target)));
  EXPECT_EQ(target.GetCode(), 7);

  // A body that does not fit the target is the call's failure.
  std::string bytes;
  req = *f.conn->NewRequest("GET", {"oddcase"});
  EXPECT_FALSE(f.conn->Do(Context::Background(), *req, IntoBytes(bytes)));
}

// A body target that looks at the reply while it arrives gets the whole
// body afterwards in the buffer it looked into, and only a JSON body.
TEST(DoTest, ABodyTargetSeesTheReplyWhileItArrivesThenWhole) {
  ConnectionFixture f;
  const std::string json = "[\"" + std::string(2 << 20, 'x') + "\"]";
  f.peer->On("GET", "/big", Answer::JSON(200, json));
  std::vector<std::string_view> views;
  std::string whole;
  bool same_buffer = true;
  Target target;
  target.json_arriving = [&views](std::string_view so_far) { views.push_back(so_far); };
  target.json_body = [&](std::string body) -> Result<void> {
    // The address is compared first, and && stops there on a mismatch, so a view into a buffer
    // that was since reallocated is not read. The check has to run before the body is moved away
    // below.
    for (std::string_view v : views) same_buffer = same_buffer && v.data() == body.data() && body.starts_with(v);
    whole = std::move(body);
    return Ok();
  };
  auto req = *f.conn->NewRequest("GET", {"big"});
  auto r = f.conn->Do(Context::Background(), *req, target);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(whole, json);
  EXPECT_TRUE(same_buffer);
}

TEST(DecoderTest, ChoiceByContentTypeAndBytes) {
  EXPECT_EQ(&DecoderFor("application/json", ""), &JSONDecoder());
  EXPECT_EQ(&DecoderFor("text/plain", "application/json"), &BytesDecoder());
  EXPECT_EQ(&DecoderFor("application/x-trenbin", "application/json"), &TBinDecoder());
  // Content types match by exact case, so this spelling counts as unlisted and the fallback
  // decides. When the fallback is unlisted too, as in the next check, JSON is used.
  EXPECT_EQ(&DecoderFor("Application/JSON", "application/x-trenbin"), &TBinDecoder());
  EXPECT_EQ(&DecoderFor("", "weird"), &JSONDecoder());
  sorveldb::shared::Response r;
  // The byte decoder refuses a structured target and a JSON body, each with its own sentinel that
  // callers can test for.
  EXPECT_TRUE(Is(BytesDecoder().Decode("abc", Into(r)).error(), ErrReaderOutputBytes));
  EXPECT_TRUE(Is(BytesDecoder().Encode(BodyValue::RawJSON("{}")).error(), ErrWriterInputBytes));
  // JSON reads one value and leaves what follows alone.
  ASSERT_TRUE(JSONDecoder().Decode(R"( {"code":3} trailing)", Into(r)));
  EXPECT_EQ(r.GetCode(), 3);
  // The binary format round trip.
  auto encoded = TBinDecoder().Encode(BodyValue::RawJSON(R"({"code":5,"error":true})"));
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  ASSERT_TRUE(TBinDecoder().Decode(*encoded, Into(r)));
  EXPECT_EQ(r.GetCode(), 5);
}

TEST(ArrayTest, ReadsElementsFromTextAndFromStreams) {
  Array empty;
  ASSERT_TRUE(empty.UnmarshalJSON("[]"));
  EXPECT_FALSE(empty.More());
  Array two;
  ASSERT_TRUE(two.UnmarshalJSON("[1, 2]"));
  EXPECT_TRUE(two.More());
  EXPECT_EQ(*two.NextRaw(), "1");
  EXPECT_TRUE(two.More());
  EXPECT_EQ(*two.NextRaw(), "2");
  EXPECT_FALSE(two.More());
  // Empty text is not an empty array; at least the brackets must be there.
  EXPECT_FALSE(Array().UnmarshalJSON(""));

  // Pieces that cut through strings, escapes and numbers.
  std::vector<std::string> pieces = {"[{\"a\":\"x\\", "\"]\"}", ",12", "34.5e1 ,\"s\"", "]"};
  size_t i = 0;
  Array streamed;
  // The first piece ends in a backslash, so the quote opening the second is escaped and the "]"
  // after it still belongs to the string. "12" and "34.5e1" join into one number that is complete
  // only at the blank. ErrEOF signals the end of the source.
  ASSERT_TRUE(streamed.FromStream([&]() -> Result<std::string> {
    if (i == pieces.size()) return Failure(ErrEOF);
    return pieces[i++];
  }));
  std::vector<std::string> got;
  while (streamed.More()) got.push_back(*streamed.NextRaw());
  // Elements come back as their source text: blanks around them are dropped, but 1234.5e1 is not
  // normalized.
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":\"x\\\"]\"}", "1234.5e1", "\"s\""}));
}

TEST(ArrayTest, StreamsALargeArrayInConstantMemory) {
  ConnectionFixture f;
  const std::string element = R"({"_key":"k","value":")" + std::string(1000, 'v') + R"("})";
  // 64 times what the array may hold at its peak.
  constexpr uint64_t kTotal = 16ull << 20;
  // Atomic because the peer's producer adds to it while the test body reads it.
  std::atomic<uint64_t> produced{0};
  Answer big;
  big.headers = {{"Content-Type", "application/json"}};
  bool opened = false;
  big.stream = [&](std::string& piece) {
    if (!opened) {
      piece = "[";
      opened = true;
    }
    while (piece.size() < 64 * 1024) {
      // Only the very first element goes without a comma: nothing has been produced yet and the
      // piece holds just "[".
      if (produced.load() > 0 || piece.size() > 1) piece += ',';
      piece += element;
      // An element is 1023 bytes and its separator one more, so 64 of them fill a 64 KiB piece and
      // 16384 reach kTotal.
      produced += element.size() + 1;
    }
    if (produced.load() >= kTotal) {
      piece += "]";
      return false;
    }
    return true;
  };
  f.peer->On("GET", "/_api/big", big);
  auto req = *f.conn->NewRequest("GET", {"_api", "big"});
  auto reply = f.conn->Stream(Context::Background(), *req);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  Array array;
  auto* body = reply->body.get();
  ASSERT_TRUE(array.FromStream([body] { return body->ReadChunk(); }));
  uint64_t count = 0, bytes = 0;
  while (array.More()) {
    auto raw = array.NextRaw();
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    ASSERT_EQ(*raw, element);
    ++count;
    bytes += raw->size();
  }
  // Equality shows that no element was lost or read twice across the piece boundaries.
  EXPECT_EQ(count * (element.size() + 1), produced.load());
  // The sum leaves out the separators, so it falls slightly below kTotal; nine tenths allows for
  // that.
  EXPECT_GE(bytes, kTotal * 9 / 10);
  // The array holds about one piece and one element; the transport buffers
  // a bounded amount before it pauses (its own tests show that).
  EXPECT_LT(array.PeakBufferBytes(), size_t{256} << 10);
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection
